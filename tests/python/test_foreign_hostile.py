"""Corrupt XGBoost and LightGBM files: every prefix and thousands of byte flips load or fail cleanly."""

import lightgbm
import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import Booster, DMatrix

# The longest fixed message text plus 64 quoted input bytes stays well below this.
MESSAGE_LIMIT = 400


@pytest.fixture(scope="module")
def files():
    rng = np.random.default_rng(17)
    features = rng.normal(size=(120, 3)).astype(np.float32)
    features[:, 2] = rng.integers(0, 5, size=120)
    features[rng.random(features.shape) < 0.1] = np.nan
    label = np.nan_to_num(features[:, 0]) + np.isin(features[:, 2], [1, 3])
    dmatrix = xgboost.DMatrix(features, label=label, feature_types=["q", "q", "c"], enable_categorical=True)
    theirs = xgboost.train({"max_depth": 2, "tree_method": "hist", "max_cat_to_onehot": 1, "nthread": 1}, dmatrix, 2)
    dataset = lightgbm.Dataset(features, label, categorical_feature=[2])
    light = lightgbm.train({"num_leaves": 4, "verbose": -1, "min_data_per_group": 5, "cat_smooth": 1,
                            "num_threads": 1}, dataset, 2)
    text = light.model_to_string()
    # The parameters block is long and read leniently; the trees and header matter.
    text = text[:text.index("parameters:")] + "parameters:\n[alpha: 0.9]\nend of parameters\n"
    return {"xgboost-json": bytes(theirs.save_raw("json")), "xgboost-ubjson": bytes(theirs.save_raw("ubj")),
            "lightgbm": text.encode()}, features


def load_or_refuse(data, fmt, features):
    try:
        model = Booster.load(data, fmt)
    except lorvane.ModelFormatError as error:
        assert len(str(error)) < MESSAGE_LIMIT, str(error)
        return False
    # An accepted model predicts.
    model.predict(DMatrix.dense(features[:, :model.num_features] if model.num_features <= 3 else
                                np.zeros((2, model.num_features), np.float32), np.nan, {"categorical": None}),
                  "margin")
    return True


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson", "lightgbm"])
def test_every_prefix(files, fmt):
    encoded, features = files
    data = encoded[fmt]
    assert load_or_refuse(data, fmt, features)
    step = max(1, len(data) // 3000)
    for end in range(0, len(data), step):
        load_or_refuse(data[:end], fmt, features)


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson", "lightgbm"])
def test_byte_flips(files, fmt):
    encoded, features = files
    data = encoded[fmt]
    rng = np.random.default_rng(5)
    for _ in range(3000):
        flipped = bytearray(data)
        for at in rng.integers(0, len(data), size=rng.integers(1, 4)):
            flipped[at] = rng.integers(0, 256)
        for name in (fmt, "auto"):
            try:
                load_or_refuse(bytes(flipped), name, features)
            except lorvane.ModelFormatError:
                pass


def test_huge_counts_are_refused_without_allocating():
    # Counts that claim far more than the bytes hold fail before anything is reserved.
    document = (b'{"learner":{"gradient_booster":{"model":{"trees":[],"tree_info":[]}},'
                b'"learner_model_param":{"num_feature":"3","num_class":"1000000000000","base_score":"[0]"},'
                b'"objective":{"name":"multi:softprob","softmax_multiclass_param":{"num_class":"1000000000000"}}}}')
    with pytest.raises(lorvane.ModelFormatError):
        Booster.load(document, "xgboost-json")
    text = ("tree\nversion=v4\nnum_class=1\nlabel_index=0\nmax_feature_idx=0\nobjective=regression\n"
            "feature_names=a\nfeature_infos=none\n\nTree=0\nnum_leaves=4000000000\nnum_cat=0\nleaf_value=1\n\n"
            "end of trees\n")
    with pytest.raises(lorvane.ModelFormatError, match="`leaf_value` has 1 entries, expected 4000000000"):
        Booster.load(text.encode(), "lightgbm")
