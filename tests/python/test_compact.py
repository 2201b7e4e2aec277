import json

import numpy as np
import pytest

import lorvane
from lorvane import Booster, CompactModel, DMatrix, Params, train

from thread_helpers import in_threads

NO_INFO = {"categorical": None}


def dense(features, missing=np.nan, **info):
    return DMatrix.dense(features, missing, dict(NO_INFO, **info))


def csr(features, **info):
    """The present cells of `features` (NaN is absent) as a CSR matrix."""
    present = ~np.isnan(features)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    return DMatrix.csr((indptr, indices, features[present].astype(np.float32)), features.shape[1],
                       dict(NO_INFO, **info))


def fit(features, label, params, rounds, categorical=None, **request):
    dtrain = DMatrix.dense(features, np.nan, {"label": label, "categorical": categorical})
    booster, _ = train(dict({"params": Params(params), "dtrain": dtrain, "num_boost_round": rounds}, **request))
    return booster


def bits(array):
    return np.ascontiguousarray(array).view(np.uint32)


def assert_bit_equal(mine, expected):
    assert mine.dtype == np.float32 and mine.shape == expected.shape
    np.testing.assert_array_equal(bits(mine), bits(expected))


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(3)
    values = rng.normal(size=(400, 6)).astype(np.float32)
    values[:, 3] = rng.integers(-3, 40, size=400)  # integer thresholds
    values[:, 4] = rng.integers(0, 64, size=400) * 0.25  # thresholds exact in binary16
    values[rng.random(values.shape) < 0.08] = np.nan
    return values


def signal(features):
    x = np.nan_to_num(features)
    return x[:, 0] + 0.5 * x[:, 1] ** 2 - 0.05 * x[:, 3] + np.sin(x[:, 4])


def categorical_data():
    rng = np.random.default_rng(8)
    values = rng.normal(size=(400, 4)).astype(np.float32)
    values[:, 1] = rng.integers(0, 12, size=400)
    values[:, 2] = rng.integers(0, 300, size=400)
    values[rng.random(values.shape) < 0.05] = np.nan
    effect = np.where(np.isin(np.nan_to_num(values[:, 1], nan=-1), [1, 4, 7, 9]), 2.0, -1.0)
    label = (effect + np.nan_to_num(values[:, 0]) + (np.nan_to_num(values[:, 2]) % 7 == 3)).astype(np.float32)
    return values, label


def deep_chain_data():
    """Labels growing by a factor 3 make loss-guided growth isolate one row per split: a chain of depth 39."""
    x = np.arange(40, dtype=np.float32).reshape(-1, 1)
    return x, (3.0 ** np.arange(40)).astype(np.float32)


def build_models(features):
    label = signal(features).astype(np.float32)
    binary = (label > np.median(label)).astype(np.float32)
    classes = np.digitize(label, np.quantile(label, [0.33, 0.66])).astype(np.float32)
    base = {"max_depth": 4, "eta": 0.3, "max_bin": 64}
    models = {
        "squared_error": fit(features, label, base, 8),
        "binary": fit(features, binary, dict(base, objective="binary:logistic"), 6),
        "softprob_parallel": fit(features, classes, dict(base, objective="multi:softprob", num_class=3,
                                                         num_parallel_tree=2, subsample=0.8), 3),
        "softmax": fit(features, classes, dict(base, objective="multi:softmax", num_class=3), 4),
        "dart": fit(features, label, dict(base, booster="dart", rate_drop=0.4, skip_drop=0.0), 6),
        "shrinkage": fit(features, label, dict(base, model_shrink_rate=0.2), 6),
        "single_leaves": fit(features, label, dict(base, gamma=1e12), 3),
        "no_trees": fit(features, label, base, 0),
    }
    # Early stopping on a validation set whose labels are noise: the best
    # iteration comes early, and only the trees up to it are encoded.
    noise = np.random.default_rng(1).normal(size=len(label)).astype(np.float32)
    valid = DMatrix.dense(features, np.nan, {"label": noise, "categorical": None})
    models["early_stopping"] = fit(features, label, dict(base, eta=0.8), 12, evals=[(valid, "valid")],
                                   early_stopping_rounds=2)
    cat_values, cat_label = categorical_data()
    models["categorical"] = fit(cat_values, cat_label, base, 5, categorical=[1, 2])
    chain_x, chain_y = deep_chain_data()
    models["deep_lossguide"] = fit(chain_x, chain_y, {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 64,
                                                      "max_bin": 256, "min_child_weight": 0, "eta": 1.0,
                                                      "lambda": 0.0, "base_score": 0.0}, 2)
    return models


@pytest.fixture(scope="module")
def models(features):
    return build_models(features)


def data_for(name, features, rows):
    """Prediction rows for model `name`: its own kind of columns, `rows` of them."""
    rng = np.random.default_rng(rows)
    if name == "categorical":
        values, _ = categorical_data()
        picked = values[rng.integers(0, len(values), size=rows)].copy()
        # Negative, fractional and huge values in the categorical columns.
        odd = np.array([-1.0, -0.0, 2.9, -3.5, 7.999, 1e9, 4e9, 5e9, np.nan], np.float32)
        picked[:, 1] = np.where(rng.random(rows) < 0.5, picked[:, 1], rng.choice(odd, size=rows))
        picked[:, 2] = np.where(rng.random(rows) < 0.3, rng.choice(odd, size=rows), picked[:, 2])
        return picked
    if name == "deep_lossguide":
        return (rng.random((rows, 1)) * 45 - 2).astype(np.float32)
    picked = features[rng.integers(0, len(features), size=rows)].copy()
    # Values equal to thresholds, and -0.0 against a threshold of 0.
    picked[: rows // 3, 3] = np.round(picked[: rows // 3, 3])
    picked[rows // 3: rows // 2, 0] = -0.0
    return picked


MODEL_NAMES = ["squared_error", "binary", "softprob_parallel", "softmax", "dart", "shrinkage", "single_leaves",
               "no_trees", "early_stopping", "categorical", "deep_lossguide"]


def test_the_fixtures_have_the_shapes_they_stand_for(models):
    doc = json.loads(models["deep_lossguide"].save("json"))
    assert max(tree_depth(tree) for tree in doc["trees"]) >= 25
    assert models["early_stopping"].best_iteration is not None
    assert models["early_stopping"].best_iteration + 1 < models["early_stopping"].num_boosted_rounds
    assert models["no_trees"].num_trees == 0
    assert all(len(tree["nodes"]) == 1 for tree in json.loads(models["single_leaves"].save("json"))["trees"])
    weights = json.loads(models["dart"].save("json"))["tree_weights"]
    assert any(w != 1.0 for w in weights)


def tree_depth(tree):
    nodes, deepest, stack = tree["nodes"], 0, [(0, 0)]
    while stack:
        node, depth = stack.pop()
        if nodes[node]["left"] == -1:
            deepest = max(deepest, depth)
        else:
            stack += [(nodes[node]["left"], depth + 1), (nodes[node]["right"], depth + 1)]
    return deepest


FORMS = ["dense_nan", "dense_marker", "csr"]


def matrix_of(values, form, **info):
    if form == "dense_nan":
        return dense(values, **info)
    if form == "dense_marker":
        return dense(np.where(np.isnan(values), np.float32(-999.0), values).astype(np.float32), -999.0, **info)
    return csr(values, **info)


@pytest.mark.parametrize("name", MODEL_NAMES)
@pytest.mark.parametrize("rows", [1, 17, 3000])
@pytest.mark.parametrize("form", FORMS)
def test_predictions_are_bit_equal_to_the_full_model(models, features, name, rows, form):
    booster = models[name]
    compact = booster.to_compact()
    data = matrix_of(data_for(name, features, rows), form)
    assert_bit_equal(compact.predict(data, True), booster.predict(data, "margin"))
    assert_bit_equal(compact.predict(data, False), booster.predict(data, "value"))


@pytest.mark.parametrize("name", ["squared_error", "softprob_parallel", "shrinkage", "no_trees"])
@pytest.mark.parametrize("per_output", [False, True])
def test_base_margins_are_used_as_the_full_model_uses_them(models, features, name, per_output):
    booster = models[name]
    rows = 300
    values = data_for(name, features, rows)
    width = booster.num_outputs
    rng = np.random.default_rng(4)
    margin = rng.normal(size=(rows, width) if per_output else rows).astype(np.float32)
    for form in FORMS:
        data = matrix_of(values, form, base_margin=margin)
        assert_bit_equal(booster.to_compact().predict(data, True), booster.predict(data, "margin"))
        assert_bit_equal(booster.to_compact().predict(data, False), booster.predict(data, "value"))


def test_shapes_follow_the_objective(models, features):
    data = dense(features[:5])
    assert models["softprob_parallel"].to_compact().predict(data, True).shape == (5, 3)
    assert models["softprob_parallel"].to_compact().predict(data, False).shape == (5, 3)
    assert models["softmax"].to_compact().predict(data, False).shape == (5,)


@pytest.mark.parametrize("name", MODEL_NAMES)
def test_round_trip_keeps_bytes_properties_and_predictions(models, features, name):
    booster = models[name]
    compact = booster.to_compact()
    saved = compact.save()
    assert isinstance(saved, bytes) and compact.size_bytes == len(saved)
    loaded = CompactModel.load(saved)
    assert loaded.save() == saved
    for prop in ["objective", "num_trees", "num_features", "num_outputs", "size_bytes", "used_features",
                 "num_thresholds", "num_leaf_values"]:
        assert getattr(loaded, prop) == getattr(compact, prop)
    data = dense(data_for(name, features, 50))
    assert_bit_equal(loaded.predict(data, True), compact.predict(data, True))
    # A model and its reloaded native save encode alike.
    assert Booster.load(booster.save("binary"), "binary").to_compact().save() == saved


def json_statistics(booster, n_trees):
    """Used features, distinct thresholds (sets for categorical splits) and distinct leaf values of the first trees."""
    doc = json.loads(booster.save("json"))
    thresholds, leaves = {}, set()
    for tree in doc["trees"][:n_trees]:
        for node in tree["nodes"]:
            if node["left"] == -1:
                leaves.add(np.float32(node["leaf_value"]).view(np.uint32).item())
            elif node["is_categorical"]:
                ids = tuple(sorted(set(tree["categories"][node["cat_begin"]:node["cat_end"]])))
                thresholds.setdefault(node["split_feature"], set()).add(ids)
            else:
                pattern = np.float32(node["split_cond"]).view(np.uint32).item()
                thresholds.setdefault(node["split_feature"], set()).add(pattern)
    return sorted(thresholds), sum(len(s) for s in thresholds.values()), len(leaves)


@pytest.mark.parametrize("name", ["squared_error", "softprob_parallel", "early_stopping", "categorical", "dart"])
def test_properties_and_size_report_agree_with_the_model_document(models, name):
    booster = models[name]
    compact = booster.to_compact()
    used, thresholds, leaf_values = json_statistics(booster, compact.num_trees)
    assert (compact.used_features, compact.num_thresholds, compact.num_leaf_values) == (used, thresholds,
                                                                                       leaf_values)
    assert all(type(feature) is int for feature in compact.used_features)
    assert compact.objective == booster.objective
    assert (compact.num_features, compact.num_outputs) == (booster.num_features, booster.num_outputs)
    per_iteration = booster.num_trees // max(booster.num_boosted_rounds, 1)
    if booster.best_iteration is not None:
        assert compact.num_trees == (booster.best_iteration + 1) * per_iteration
    else:
        assert compact.num_trees == booster.num_trees

    report = booster.size_report()
    assert list(report) == ["native_bytes", "compact_bytes", "trees", "splits", "leaves", "used_features",
                            "thresholds", "leaf_values"]
    assert all(type(value) is int for value in report.values())
    assert report["native_bytes"] == len(booster.save("binary"))
    assert report["compact_bytes"] == compact.size_bytes
    assert report["trees"] == compact.num_trees
    doc = json.loads(booster.save("json"))
    assert report["splits"] + report["leaves"] == sum(len(t["nodes"]) for t in doc["trees"][:compact.num_trees])
    assert report["splits"] == sum(n["left"] != -1 for t in doc["trees"][:compact.num_trees] for n in t["nodes"])
    assert (report["used_features"], report["thresholds"], report["leaf_values"]) == (len(used), thresholds,
                                                                                      leaf_values)


def test_the_python_surface(models):
    assert lorvane.CompactModel is lorvane._lorvane.CompactModel
    names = list(lorvane._lorvane.__all__)
    assert names.index("CompactModel") == names.index("Booster") + 1
    assert CompactModel.__module__ == "lorvane._lorvane"
    assert CompactModel.__doc__ == "A tree ensemble in the bit-packed compact layout."
    assert CompactModel.load.__text_signature__ == "(data)"
    assert CompactModel.save.__text_signature__ == "($self)"
    assert CompactModel.predict.__text_signature__ == "($self, data, margin)"
    assert Booster.to_compact.__doc__ == ("This model in the bit-packed compact layout (the trees prediction\n"
                                          "uses by default).")
    assert Booster.size_report.__doc__ == "Native versus compact size and the compact dictionary statistics."
    methods = [name for name in Booster.__dict__ if not name.startswith("_")]
    assert methods.index("slice") < methods.index("to_compact")
    assert methods.index("size_report") == methods.index("to_compact") + 1
    with pytest.raises(TypeError):
        CompactModel()
    compact = models["squared_error"].to_compact()
    with pytest.raises(AttributeError):
        compact.num_trees = 3
    with pytest.raises(AttributeError):
        compact.extra = 1


# --- Bad input -------------------------------------------------------------------

PREFIX = "model format error: compact model: "


@pytest.fixture(scope="module")
def saved(models):
    return models["categorical"].to_compact().save()


def test_bad_frames_give_the_format_messages(saved):
    cases = [
        (b"", "invalid header"),
        (saved[:8], "invalid header"),
        (b"LVTX" + saved[4:], "invalid header"),
        (saved[:4] + b"\x02" + saved[5:], "unsupported version 2"),
        (saved[:5] + bytes(4), "metadata: model format error: truncated data"),
        (saved[:5] + (len(saved)).to_bytes(4, "little") + saved[9:], "truncated metadata"),
        (saved + b"\x00", "trailing data after the last tree"),
    ]
    for data, message in cases:
        with pytest.raises(lorvane.ModelFormatError) as raised:
            CompactModel.load(data)
        assert str(raised.value) == PREFIX + message


def test_only_bytes_are_loaded(saved):
    for data in [bytearray(saved), memoryview(saved), saved.decode("latin-1")]:
        with pytest.raises(TypeError):
            CompactModel.load(data)


def survives(data, rows):
    try:
        model = CompactModel.load(data)
    except lorvane.ModelFormatError:
        return
    columns = np.resize(rows, (3, model.num_features)) if model.num_features < 10_000 else rows[:, :1]
    if columns.shape[1] == model.num_features:
        model.predict(dense(np.ascontiguousarray(columns)), True)


def test_truncations_and_bit_flips_are_refused_or_harmless(models, saved):
    rows = np.array([[np.nan, 0.0, -0.0, 3.4e38, -1.0, 2.9, 1e-45, 5e9]] * 3, np.float32)
    for cut in range(len(saved)):
        with pytest.raises(lorvane.ModelFormatError):
            CompactModel.load(saved[:cut])
    rng = np.random.default_rng(9)
    for source in [saved, models["deep_lossguide"].to_compact().save(), models["shrinkage"].to_compact().save()]:
        for _ in range(1500):
            flipped = bytearray(source)
            for position in rng.integers(0, len(source) * 8, size=rng.integers(1, 4)):
                flipped[position // 8] ^= 1 << (position % 8)
            survives(bytes(flipped), rows)


def test_models_without_a_compact_form_are_refused_by_both_methods(features):
    label = signal(features).astype(np.float32)
    cases = [
        ({"booster": "gblinear"}, "gblinear models have no trees to store; use the native format"),
        ({"linear_tree": True, "max_depth": 2},
         "linear-leaf trees (`linear_tree`) have no compact encoding; use the native format"),
    ]
    for params, message in cases:
        booster = fit(np.nan_to_num(features), label, params, 2)
        for method in [booster.to_compact, booster.size_report]:
            with pytest.raises(lorvane.ModelFormatError) as raised:
                method()
            assert str(raised.value) == PREFIX + message


def test_shape_mismatches_raise_the_cores_dimension_error(models, features):
    compact = models["softprob_parallel"].to_compact()
    for columns in [5, 7]:
        with pytest.raises(lorvane.LorvaneError) as raised:
            compact.predict(dense(np.zeros((4, columns), np.float32)), True)
        assert "prediction feature count" in str(raised.value)
        assert str(raised.value) == str(pytest.raises(
            lorvane.LorvaneError, models["softprob_parallel"].predict,
            dense(np.zeros((4, columns), np.float32)), "margin").value)
    wrong = dense(features[:4], base_margin=np.zeros(4 * 2, np.float32))
    with pytest.raises(lorvane.LorvaneError) as raised:
        compact.predict(wrong, True)
    assert "prediction base_margin length" in str(raised.value)
    for margin in [1, "yes", None]:
        with pytest.raises(TypeError):
            compact.predict(dense(features[:4]), margin)
    with pytest.raises(TypeError):
        compact.predict(features[:4], True)


def test_threads_predicting_from_one_model_agree(models, features):
    compact = models["softprob_parallel"].to_compact()
    data = dense(data_for("softprob_parallel", features, 2000))
    expected = compact.predict(data, False)
    for result in in_threads(6, lambda slot: [compact.predict(data, False) for _ in range(3)]):
        for array in result:
            assert_bit_equal(array, expected)


# --- Imported models --------------------------------------------------------------


@pytest.fixture(scope="module")
def imported(features):
    """XGBoost and LightGBM models, read in through their own formats."""
    import lightgbm
    import xgboost

    label = signal(features).astype(np.float32)
    classes = np.digitize(label, np.quantile(label, [0.33, 0.66])).astype(np.float32)
    cat_values, cat_label = categorical_data()
    out = {}
    xgboost_cases = {
        "xgboost_regression": (features, label, {"max_depth": 4}, ["q"] * 6),
        "xgboost_softprob": (features, classes, {"objective": "multi:softprob", "num_class": 3,
                                                 "num_parallel_tree": 2, "subsample": 0.8, "max_depth": 3},
                             ["q"] * 6),
        "xgboost_categorical": (cat_values, cat_label, {"max_depth": 3, "max_cat_to_onehot": 1},
                                ["q", "c", "c", "q"]),
    }
    for name, (values, target, params, types) in xgboost_cases.items():
        dmatrix = xgboost.DMatrix(values, label=target, feature_types=types, enable_categorical="c" in types)
        theirs = xgboost.train(dict(params, tree_method="hist", nthread=1), dmatrix, num_boost_round=4)
        out[name + "_json"] = Booster.load(bytes(theirs.save_raw("json")), "xgboost-json")
        out[name + "_ubjson"] = Booster.load(bytes(theirs.save_raw("ubj")), "xgboost-ubjson")
    lightgbm_cases = {
        "lightgbm_regression": (features, label, {"objective": "regression", "num_leaves": 15}, "auto"),
        "lightgbm_multiclass": (features, classes, {"objective": "multiclass", "num_class": 3, "num_leaves": 7},
                                "auto"),
        "lightgbm_categorical": (cat_values, cat_label, {"objective": "regression", "num_leaves": 15,
                                                         "min_data_per_group": 5, "cat_smooth": 1}, [1, 2]),
    }
    for name, (values, target, params, categorical) in lightgbm_cases.items():
        dataset = lightgbm.Dataset(values, target, categorical_feature=categorical, free_raw_data=False)
        theirs = lightgbm.train(dict(params, verbose=-1, num_threads=1), dataset, num_boost_round=4)
        out[name] = Booster.load(theirs.model_to_string().encode(), "lightgbm")
    return out


IMPORTED = [f"xgboost_{kind}_{form}" for kind in ["regression", "softprob", "categorical"]
            for form in ["json", "ubjson"]]
IMPORTED += ["lightgbm_regression", "lightgbm_multiclass", "lightgbm_categorical"]


@pytest.mark.parametrize("name", IMPORTED)
@pytest.mark.parametrize("form", FORMS)
def test_imported_models_predict_bit_equal(imported, features, name, form):
    booster = imported[name]
    compact = booster.to_compact()
    source = "categorical" if "categorical" in name else "squared_error"
    for rows in [1, 17, 600]:
        data = matrix_of(data_for(source, features, rows), form)
        assert_bit_equal(compact.predict(data, True), booster.predict(data, "margin"))
        assert_bit_equal(compact.predict(data, False), booster.predict(data, "value"))
    assert CompactModel.load(compact.save()).save() == compact.save()


def test_imported_vector_leaf_model_is_refused(features):
    import xgboost

    label = signal(features).astype(np.float32)
    theirs = xgboost.train({"multi_strategy": "multi_output_tree", "tree_method": "hist", "max_depth": 2,
                            "nthread": 1}, xgboost.DMatrix(features, label=np.stack([label, -label], axis=1)), 2)
    booster = Booster.load(bytes(theirs.save_raw("json")), "xgboost-json")
    for method in [booster.to_compact, booster.size_report]:
        with pytest.raises(lorvane.ModelFormatError) as raised:
            method()
        assert str(raised.value) == PREFIX + ("vector-leaf trees (`multi_output_tree`) have no compact encoding; "
                                              "use the native format")
