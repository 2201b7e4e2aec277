import json

import numpy as np
import pytest

import lorvane
from lorvane import Booster, DMatrix, Params, train

NO_INFO = {"categorical": None}


def matrix(features, label=None):
    info = dict(NO_INFO)
    if label is not None:
        info["label"] = label
    return DMatrix.dense(features, np.nan, info)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    features = rng.normal(size=(200, 4)).astype(np.float32)
    label = (features[:, 0] + 0.5 * features[:, 1] ** 2 + rng.normal(size=200) * 0.1).astype(np.float32)
    return features, label


@pytest.fixture(scope="module")
def booster(data):
    features, label = data
    model, _ = train({"params": Params({"max_depth": 3}), "dtrain": matrix(features, label), "num_boost_round": 6})
    return model


def margins(model, features):
    return model.predict(matrix(features), "margin")


# --- load and save -------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["binary", "json"])
def test_save_load_round_trip(booster, data, fmt):
    encoded = booster.save(fmt)
    assert isinstance(encoded, bytes)
    for name in (fmt, "auto"):
        loaded = Booster.load(encoded, name)
        assert loaded.save(fmt) == encoded
        np.testing.assert_array_equal(margins(loaded, data[0]), margins(booster, data[0]))
    # Arguments by keyword, and a subclass of bytes.
    class Payload(bytes):
        pass

    assert Booster.load(format=fmt, data=Payload(encoded)).save(fmt) == encoded


@pytest.mark.parametrize("payload", [b"", b" \t\r\n", b"not a model"])
def test_load_auto_refuses_unrecognised_bytes(payload):
    message = (
        "unrecognized model format: the bytes match none of lorvane's binary and JSON formats, XGBoost's JSON "
        "and UBJSON, and LightGBM's text format; pass an explicit format to decode them as one"
    )
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(payload, "auto")
    assert str(raised.value) == message


@pytest.mark.parametrize("call", [lambda b: b.save("auto"), lambda b: Booster.load(b"{}", "Binary"),
                                  lambda b: Booster.load(b"{}", " json")])
def test_unknown_format_names(booster, call):
    with pytest.raises(ValueError) as raised:
        call(booster)
    text = str(raised.value)
    assert text.startswith("unknown model format \"")
    assert text.endswith('; expected "binary", "json", "xgboost-json", "xgboost-ubjson" or (to load) "lightgbm"')


def test_format_name_is_escaped_in_the_message():
    with pytest.raises(ValueError, match=r'^unknown model format "a\\"b\\n";'):
        Booster.load(b"", 'a"b\n')


@pytest.mark.parametrize("payload", [bytearray(b"{}"), memoryview(b"{}"), "{}"])
def test_load_takes_only_bytes(payload):
    with pytest.raises(TypeError) as raised:
        Booster.load(payload, "json")
    assert "while processing 'data'" in raised.value.__notes__


def test_json_document_may_only_be_followed_by_white_space(booster):
    document = booster.save("json")
    assert Booster.load(document + b"\n \t\r\n", "json").num_trees == booster.num_trees
    with pytest.raises(lorvane.ModelFormatError, match="trailing characters"):
        Booster.load(document + b"x", "json")


def test_save_lightgbm_is_refused(booster):
    with pytest.raises(lorvane.LorvaneError) as raised:
        booster.save("lightgbm")
    assert type(raised.value) is lorvane.LorvaneError
    assert str(raised.value) == (
        "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, but do not save"
    )


@pytest.mark.parametrize("fmt, variant", [("xgboost-json", "XgboostJson"), ("lightgbm", "LightgbmText")])
def test_text_formats_must_be_utf8(fmt, variant):
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(b'{"learner": "\xff"}', fmt)
    assert str(raised.value).startswith(f"model format error: {variant} model is not UTF-8: ")


def test_decoding_errors_are_model_format_errors():
    with pytest.raises(lorvane.ModelFormatError):
        Booster.load(b"LVM\x00garbage", "binary")
    with pytest.raises(lorvane.ModelFormatError):
        Booster.load(b'{"trees": 3}', "json")


# --- slice ---------------------------------------------------------------------------


def iteration_margin(model, features, i):
    """Iteration i's own addition to the margins."""
    return margins(model.slice(i, i + 1, 1), features) - model.base_margins[0]


def test_slice_keeps_every_step_th_iteration(booster, data):
    features = data[0]
    sliced = booster.slice(1, 6, 2)
    assert (sliced.num_trees, sliced.num_boosted_rounds) == (3, 3)
    expected = booster.base_margins[0] + sum(iteration_margin(booster, features, i) for i in (1, 3, 5))
    np.testing.assert_allclose(margins(sliced, features), expected, rtol=0, atol=1e-5)
    np.testing.assert_array_equal(margins(booster.slice(0, 6, 2**64 - 1), features),
                                  margins(booster.slice(0, 1, 1), features))
    # Slicing makes a new model; the sliced one keeps its trees.
    assert booster.num_trees == 6
    assert booster.slice(begin=0, end=6, step=1).save("json") == booster.save("json")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((2, 2, 1), lorvane.LorvaneError, "invalid parameter `slice`: empty slice 2..2 is not allowed"),
        ((5, 100, 0), lorvane.LorvaneError, "invalid parameter `slice`: step must be at least 1"),
        ((0, 7, 1), lorvane.IncompatibleModelError,
         "incompatible model for `slice`: 0..7 is out of range for a model with 6 iterations"),
        ((4, 2, 1), lorvane.LorvaneError, "invalid parameter `slice`: 4..2 is an inverted range"),
    ],
)
def test_slice_errors(booster, args, error, message):
    with pytest.raises(error) as raised:
        booster.slice(*args)
    assert str(raised.value) == message


@pytest.mark.parametrize("args", [(-1, 2, 1), (0, 2.0, 1), (0, 2, None)])
def test_slice_arguments_are_non_negative_integers(booster, args):
    with pytest.raises((TypeError, OverflowError)):
        booster.slice(*args)


def test_slice_drops_the_best_iteration(data):
    features, label = data
    train_set = matrix(features, label)
    model, best = train({"params": Params({"max_depth": 2, "eta": 1.0}), "dtrain": train_set, "num_boost_round": 40,
                         "evals": [(train_set, "train")], "early_stopping_rounds": 1})
    assert model.best_iteration is not None and best is not None
    whole = model.slice(0, model.num_boosted_rounds, 1)
    assert whole.best_iteration is None and whole.num_trees == model.num_trees


def test_linear_model(data):
    features, label = data
    model, _ = train({"params": Params({"booster": "gblinear"}), "dtrain": matrix(features, label),
                      "num_boost_round": 3})
    assert (model.num_trees, model.num_boosted_rounds, model.vector_leaves) == (0, 0, False)
    with pytest.raises(lorvane.IncompatibleModelError) as raised:
        model.slice(0, 1, 0)
    assert str(raised.value) == "incompatible model for `slice`: gblinear models have no boosting iterations to slice"


def test_shrinkage_model_slices_to_prefixes_only(data):
    features, label = data
    model, _ = train({"params": Params({"max_depth": 2, "model_shrink_rate": 0.1}),
                      "dtrain": matrix(features, label), "num_boost_round": 5})
    prefix = model.slice(0, 3, 1)
    assert prefix.num_boosted_rounds == 3
    # The prefix is the model of the first three iterations, shrinkage folded in.
    np.testing.assert_allclose(margins(prefix, features),
                               model.predict(matrix(features), "margin", iteration_range=(0, 3)), rtol=1e-6)
    for args in [(1, 3, 1), (0, 4, 2)]:
        with pytest.raises(lorvane.IncompatibleModelError) as raised:
            model.slice(*args)
        assert str(raised.value) == ("incompatible model for `slice`: a model trained with model shrinkage slices "
                                     "to prefixes only (`..k`, step 1)")


# --- properties ----------------------------------------------------------------------


def test_properties(booster):
    assert booster.objective == "reg:squarederror"
    assert (booster.num_features, booster.num_outputs, booster.num_targets) == (4, 1, 1)
    assert (booster.num_boosted_rounds, booster.num_trees, booster.num_parallel_tree) == (6, 6, 1)
    assert booster.best_iteration is None and booster.vector_leaves is False
    assert isinstance(booster.base_margins, list) and len(booster.base_margins) == 1
    assert type(booster.base_margins[0]) is float


@pytest.mark.parametrize("strategy, trees", [("one_output_per_tree", 60), ("multi_output_tree", 20)])
def test_rounds_count_parallel_trees_and_outputs(strategy, trees):
    rng = np.random.default_rng(1)
    features = rng.normal(size=(90, 3)).astype(np.float32)
    label = rng.integers(0, 3, size=90).astype(np.float32)
    params = Params({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "max_depth": 2,
                     "multi_strategy": strategy, "tree_method": "hist"})
    try:
        model, _ = train({"params": params, "dtrain": matrix(features, label), "num_boost_round": 10})
    except lorvane.LorvaneError as error:
        if "not available in this build" not in str(error):
            raise
        pytest.skip(str(error))
    assert (model.num_trees, model.num_boosted_rounds, model.num_outputs) == (trees, 10, 3)
    assert model.vector_leaves is (strategy == "multi_output_tree")
    assert model.objective == "multi:softprob"


def test_booster_cannot_be_built_or_changed(booster):
    with pytest.raises(TypeError):
        Booster()
    with pytest.raises(AttributeError):
        booster.num_trees = 3
    with pytest.raises(AttributeError):
        booster.extra = 1
    assert Booster.__module__ == "lorvane._lorvane"
    assert Booster.__doc__ == "A trained model, shared read-only."


# --- Boulevard and EBM records -------------------------------------------------------


@pytest.fixture(scope="module")
def one_feature_document():
    features = np.linspace(0, 1, 50, dtype=np.float32).reshape(50, 1)
    label = (features[:, 0] ** 2).astype(np.float32)
    model, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(features, label), "num_boost_round": 3})
    return json.loads(model.save("json"))


def with_records(document, **records):
    changed = dict(document, **records)
    return Booster.load(json.dumps(changed).encode(), "json")


BOULEVARD = {"dropout": 0.25, "learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.5, "truncation": None,
             "seed": 2**63 + 5, "intercept_from_labels": True}


def test_plain_models_have_no_records(booster):
    assert booster.boulevard is None and booster.ebm is None


def test_boulevard_view(one_feature_document):
    model = with_records(one_feature_document, boulevard=BOULEVARD)
    view = model.boulevard
    assert view == BOULEVARD and list(view) == list(BOULEVARD)
    assert model.ebm is None
    # Every read builds new containers.
    assert model.boulevard is not view and model.boulevard == view
    view["dropout"] = 3.0
    assert model.boulevard["dropout"] == 0.25
    truncated = with_records(one_feature_document, boulevard=dict(BOULEVARD, truncation=2.5))
    assert truncated.boulevard["truncation"] == 2.5
    assert model.slice(0, 2, 1).boulevard is None


@pytest.mark.parametrize("boulevard", [None, {"learning_rate": 0.5, "subsample": 1.0, "reg_lambda": 0.0}])
def test_ebm_view(one_feature_document, boulevard):
    record = {"terms": [[0]], "tree_terms": [0, 0, 0], "term_means": [0.125], "boulevard": boulevard}
    model = with_records(one_feature_document, ebm=record)
    view = model.ebm
    assert list(view) == ["terms", "tree_terms", "term_means", "boulevard"]
    assert view == record
    assert len(view["tree_terms"]) == model.num_trees
    assert all(0 <= term < len(view["terms"]) for term in view["tree_terms"])
    assert model.boulevard is None
    view["terms"][0].append(7)
    assert model.ebm["terms"] == [[0]]
    assert model.slice(0, 1, 1).ebm is None
