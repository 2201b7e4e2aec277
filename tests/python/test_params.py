import types

import numpy as np
import pytest

import lorvane
from lorvane._lorvane import Params


def test_defaults_and_to_dict():
    settings = Params({}).to_dict()
    assert list(settings) == sorted(settings, key=lambda key: key.encode())
    assert settings["booster"] == "gbtree"
    assert settings["eta"] == 0.3
    assert settings["max_depth"] == 6
    # Alias and canonical name land on the same setting; any mapping will do.
    assert Params(types.MappingProxyType({"learning_rate": 0.5})).to_dict()["eta"] == 0.5
    assert Params(params={"reg_lambda": 2}).to_dict()["lambda"] == 2


def test_values_convert_through_tolist():
    settings = Params({"eta": np.float32(0.1), "monotone_constraints": np.array([1, 0, -1])}).to_dict()
    assert settings["eta"] == float(np.float32(0.1))
    assert settings["monotone_constraints"] == [1, 0, -1]


@pytest.mark.parametrize(
    "params, message",
    [
        ({"learning_rate": 0.1, "eta": 0.2}, "invalid parameter `eta`: is set twice (through an alias)"),
        ({"max_cat_to_onehot": 4.0}, "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"),
        ({"updater": "shotgun", "booster": "gblinear"},
         'invalid parameter `updater`: is only implemented as "coord_descent", got "shotgun"'),
        ({"updater": "coord_descent"},
         "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"),
        ({"feature_selector": "cyclic"}, "invalid parameter `feature_selector`: is gblinear's coordinate selection; "
                                         "tree boosters take no `feature_selector`"),
        ({"lambdarank_pair_method": "topk", "objective": "rank:xendcg"},
         "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART `rank:*` objectives"),
        ({"eta": float("nan")}, "parameter `eta` must be finite, got NaN"),
        ({"gamma": float("-inf")}, "parameter `gamma` must be finite, got -inf"),
        ({"seed": 2**64}, "parameter `seed`: 18446744073709551616 does not fit in 64 bits"),
        ({"etaa": 1, "missing": 0}, "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
        ({"missing": 0, "etaa": 1}, "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
        ({"etaa": 1}, "unknown parameter `etaa` (did you mean `eta`?)"),
        # Two adjacent letters swapped are one edit, not two.
        ({"aplha": 1}, "unknown parameter `aplha` (did you mean `alpha`?)"),
        # Keys of the train request: no parameter is suggested in their place.
        ({"num_boost_round": 10}, "unknown parameter `num_boost_round`: belongs to the train request, not the "
                                  "training parameters: pass it as a key of lorvane.train({...})"),
        ({"early_stopping_rounds": 10}, "unknown parameter `early_stopping_rounds`: belongs to the train request, "
                                        "not the training parameters: pass it as a key of lorvane.train({...})"),
    ],
)
def test_refusals_are_lorvane_errors(params, message):
    with pytest.raises(lorvane.LorvaneError) as error:
        Params(params)
    assert str(error.value) == message


def test_fixed_value_keys_accepted_at_their_value():
    Params({"max_cat_to_onehot": 4, "max_cat_threshold": 64})
    Params({"updater": "coord_descent", "feature_selector": "cyclic", "booster": "gblinear"})
    Params({"lambdarank_pair_method": "topk", "objective": "rank:ndcg"})


def test_integer_range():
    assert Params({"seed": 2**64 - 1}).to_dict()["seed"] == 2**64 - 1
    # -2**63 converts (as a negative integer); the seed's own check refuses it.
    with pytest.raises(lorvane.LorvaneError, match="invalid value: integer `-9223372036854775808`"):
        Params({"seed": -(2**63)})


@pytest.mark.parametrize(
    "params, error, message",
    [
        ([("eta", 0.1)], TypeError, "params must be a mapping, got list"),
        ({1: 0.1}, TypeError, "parameter names must be str, got 1"),
        # Values are converted before any name is interpreted.
        ({"etaa": 1, "eta": {}}, TypeError, "parameter `eta` has unsupported type dict"),
        ({"eta": b"0.1"}, TypeError, "parameter `eta` has unsupported type bytes"),
    ],
)
def test_conversion_errors(params, error, message):
    with pytest.raises(error) as raised:
        Params(params)
    assert str(raised.value) == message


def test_self_containing_list_is_refused_not_a_crash():
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        Params({"eta": looped})


def test_mapping_items_must_be_pairs():
    class Triples(dict):
        def items(self):
            return [("eta", 0.1, 0)]

    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        Params(Triples())
