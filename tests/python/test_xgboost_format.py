"""XGBoost model documents: import of XGBoost's own files and export of lorvane models, checked against xgboost."""

import json
import subprocess
import sys

import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import Booster, DMatrix, Params, train

ROWS = 200
ROUNDS = 4
# Objectives whose intercept needs no link: margins are bit-equal.
IDENTITY = {"reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
            "reg:quantileerror", "binary:logitraw", "binary:hinge", "multi:softmax", "multi:softprob",
            "rank:pairwise", "rank:ndcg", "rank:map"}


def matrix(features, categorical=None, **info):
    return DMatrix.dense(features, np.nan, dict({"categorical": categorical}, **info))


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(3)
    values = rng.normal(size=(ROWS, 5)).astype(np.float32)
    values[:, 4] = rng.integers(0, 6, size=ROWS)
    values[rng.random(values.shape) < 0.08] = np.nan
    return values


def label_for(objective, features):
    rng = np.random.default_rng(9)
    signal = (np.nan_to_num(features[:, 0]) + 0.5 * np.nan_to_num(features[:, 1]) ** 2
              + np.isin(features[:, 4], [1, 4]) - 0.5 * (features[:, 4] == 2))
    if objective.startswith("multi:"):
        return np.digitize(signal, [0.0, 1.0]).astype(np.float32)
    if objective.startswith(("binary:", "reg:logistic")):
        return (signal + rng.normal(size=ROWS) > 0.7).astype(np.float32)
    if objective == "rank:map":
        return (signal > 0.5).astype(np.float32)
    if objective.startswith("rank:"):
        return np.clip(np.round(signal + 1), 0, 3).astype(np.float32)
    if objective in ("count:poisson", "reg:gamma", "reg:tweedie", "reg:squaredlogerror", "survival:aft"):
        return np.exp(signal * 0.3).astype(np.float32)
    if objective == "survival:cox":
        return (np.exp(signal * 0.3) * np.where(rng.random(ROWS) < 0.2, -1, 1)).astype(np.float32)
    return (signal + rng.normal(size=ROWS) * 0.1).astype(np.float32)


CASES = {
    "reg:squarederror": {},
    "reg:squaredlogerror": {},
    "reg:pseudohubererror": {"huber_slope": 1.5},
    "reg:absoluteerror": {},
    "reg:quantileerror": {"quantile_alpha": [0.2, 0.8]},
    "reg:logistic": {},
    "binary:logistic": {"scale_pos_weight": 2.0},
    "binary:logitraw": {},
    "binary:hinge": {},
    "multi:softmax": {"num_class": 3},
    "multi:softprob": {"num_class": 3, "num_parallel_tree": 2, "subsample": 0.8},
    "count:poisson": {"max_delta_step": 0.5},
    "reg:gamma": {},
    "reg:tweedie": {"tweedie_variance_power": 1.3},
    "rank:pairwise": {},
    "rank:ndcg": {"lambdarank_num_pair_per_sample": 4},
    "rank:map": {},
    "survival:cox": {},
    "survival:aft": {"aft_loss_distribution": "logistic", "aft_loss_distribution_scale": 1.2},
}


def xgboost_matrix(features, objective, categorical=False, label=None):
    types = ["q", "q", "q", "q", "c" if categorical else "q"]
    if label is None:
        return xgboost.DMatrix(features, feature_types=types, enable_categorical=categorical, nthread=1)
    dmatrix = xgboost.DMatrix(features, label=label, feature_types=types, enable_categorical=categorical, nthread=1)
    if objective.startswith("rank:"):
        dmatrix.set_group([50] * (ROWS // 50))
    if objective == "survival:aft":
        dmatrix.set_float_info("label_lower_bound", label)
        dmatrix.set_float_info("label_upper_bound", np.where(np.arange(ROWS) % 3 == 0, np.inf, label * 1.5))
    return dmatrix


def train_xgboost(objective, features, extra=None, rounds=ROUNDS, categorical=False):
    params = dict(CASES.get(objective, {}), objective=objective, max_depth=3, eta=0.3, tree_method="hist", nthread=1,
                  seed=1, **(extra or {}))
    label = label_for(objective, features)
    return xgboost.train(params, xgboost_matrix(features, objective, categorical, label), rounds)


def as_rows(values):
    values = np.asarray(values)
    return values.reshape(values.shape[0], -1)


def check_import(theirs, features, objective, categorical=False, exact=None, declare=True):
    dm = xgboost_matrix(features, objective, categorical)
    margin = as_rows(theirs.predict(dm, output_margin=True))
    # The splits know their kind: the matrix need not declare the column.
    data = matrix(features, [4] if categorical and declare else None)
    exact = objective in IDENTITY if exact is None else exact
    for raw, fmt in ((theirs.save_raw("json"), "xgboost-json"), (theirs.save_raw("ubj"), "xgboost-ubjson")):
        for name in (fmt, "auto"):
            ours = Booster.load(bytes(raw), name)
            mine = as_rows(ours.predict(data, "margin"))
            if exact:
                np.testing.assert_array_equal(mine, margin)
            else:
                np.testing.assert_allclose(mine, margin, rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(as_rows(ours.predict_leaf(data)), as_rows(theirs.predict(dm, pred_leaf=True)))
        np.testing.assert_allclose(as_rows(ours.predict(data, "value")), as_rows(theirs.predict(dm)), rtol=1e-5,
                                   atol=1e-6)
    return ours


@pytest.mark.parametrize("objective", list(CASES))
def test_import_matches_xgboost(features, objective):
    ours = check_import(train_xgboost(objective, features), features, objective)
    assert ours.objective == objective


@pytest.mark.parametrize("onehot", [True, False])
def test_import_categorical_splits(features, onehot):
    theirs = train_xgboost("reg:squarederror", features, {"max_cat_to_onehot": 16 if onehot else 1}, categorical=True)
    trees = json.loads(theirs.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    assert any(tree["categories"] for tree in trees)
    check_import(theirs, features, "reg:squarederror", categorical=True)


@pytest.mark.parametrize("onehot", [True, False])
def test_negative_categories_go_right_as_in_xgboost(features, onehot):
    theirs = train_xgboost("reg:squarederror", features, {"max_cat_to_onehot": 16 if onehot else 1}, categorical=True)
    probe = features.copy()
    # Below zero is no category (XGBoost sends it with the categories outside
    # the split's set); -0.0 is category 0 and 2.9 category 2.
    probe[::4, 4] = -1.0
    probe[1::8, 4] = -0.5
    probe[2::8, 4] = -0.0
    probe[3::8, 4] = 2.9
    check_import(theirs, probe, "reg:squarederror", categorical=True, declare=False)


def test_import_vector_leaves(features):
    rng = np.random.default_rng(4)
    label = np.stack([label_for("reg:squarederror", features), rng.normal(size=ROWS), features[:, 2]], axis=1)
    params = {"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": 3, "nthread": 1}
    theirs = xgboost.train(params, xgboost.DMatrix(features, label=np.nan_to_num(label), nthread=1), ROUNDS)
    ours = check_import(theirs, features, "reg:squarederror", exact=False)
    assert ours.vector_leaves and ours.num_outputs == 3
    # Written back, XGBoost reads the same vector-leaf model.
    again = xgboost.Booster()
    again.load_model(bytearray(ours.save("xgboost-ubjson")))
    dm = xgboost.DMatrix(features, nthread=1)
    np.testing.assert_array_equal(again.predict(dm, output_margin=True), theirs.predict(dm, output_margin=True))


# --- export -------------------------------------------------------------------------


def repeat_member(raw, fmt, key, value):
    """XGBoost's document `raw` with the first member `key` given again right after it, holding `value`."""
    if fmt == "xgboost-json":
        text = raw.decode()
        start = text.index(f'"{key}":') + len(key) + 3
        _, end = json.JSONDecoder().raw_decode(text, start)
        return (text[:end] + f',"{key}":' + json.dumps(value, separators=(",", ":")) + text[end:]).encode()
    # UBJSON as XGBoost writes it: keys and string lengths as "L" and 8 bytes,
    # number arrays typed; a string value or a float array is repeated here.
    length = len(key).to_bytes(8, "big")
    at = raw.index(b"L" + length + key.encode()) + 9 + len(key)
    if raw[at:at + 1] == b"S":
        end = at + 10 + int.from_bytes(raw[at + 2:at + 10], "big")
        encoded = b"SL" + len(value).to_bytes(8, "big") + value.encode()
    else:
        assert raw[at:at + 5] == b"[$d#L"
        end = at + 13 + 4 * int.from_bytes(raw[at + 5:at + 13], "big")
        encoded = b"[$d#L" + len(value).to_bytes(8, "big") + np.asarray(value, ">f4").tobytes()
    return raw[:end] + b"L" + length + key.encode() + encoded + raw[end:]


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson"])
def test_repeated_keys_are_refused_in_both_encodings(features, fmt):
    # JSON text would keep the last value and UBJSON the first: one document,
    # two models (an intercept of 100 against the real one). XGBoost never
    # repeats a key, at any depth.
    theirs = train_xgboost("reg:squarederror", features)
    raw = bytes(theirs.save_raw("json" if fmt == "xgboost-json" else "ubj"))
    Booster.load(raw, fmt)
    n_nodes = len(json.loads(bytes(theirs.save_raw("json")))["learner"]["gradient_booster"]["model"]["trees"][0]
                  ["split_conditions"])
    for key, value in (("base_score", "[1E2]"), ("split_conditions", [100.0] * n_nodes)):
        with pytest.raises(lorvane.ModelFormatError) as raised:
            Booster.load(repeat_member(raw, fmt, key, value), fmt)
        assert str(raised.value) == f"model format error: duplicate field `{key}`"


def test_first_broken_tree_is_named(features):
    # Tree 0 splits on a feature the model does not have (the model's check
    # refuses it) and tree 3 lacks a column (the tree reader refuses it): tree 0
    # is named, once prefixed.
    theirs = train_xgboost("reg:squarederror", features)
    document = json.loads(bytes(theirs.save_raw("json")))
    trees = document["learner"]["gradient_booster"]["model"]["trees"]
    trees[0]["split_indices"][0] = 1000
    del trees[3]["left_children"]
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(json.dumps(document).encode(), "xgboost-json")
    assert str(raised.value) == "model format error: tree 0 contains invalid nodes"
    trees[0]["split_indices"][0] = 0
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(json.dumps(document).encode(), "xgboost-json")
    assert str(raised.value) == "model format error: tree 3: missing `left_children`"


def train_ours(objective, features, extra=None, rounds=ROUNDS, categorical=False, **request):
    params = dict(CASES.get(objective, {}), objective=objective, max_depth=3, eta=0.3, **(extra or {}))
    params.pop("subsample", None)
    label = label_for(objective, features)
    info = {"label": label}
    if objective.startswith("rank:"):
        info["group"] = [50] * (ROWS // 50)
    if objective == "survival:aft":
        info["label_bounds"] = (label, np.where(np.arange(ROWS) % 3 == 0, np.inf, label * 1.5).astype(np.float32))
        del info["label"]
    data = matrix(features, [4] if categorical else None, **info)
    model, _ = train(dict({"params": Params(params), "dtrain": data, "num_boost_round": rounds}, **request))
    return model, data


def check_export(ours, data, features, objective, categorical=False, exact=None):
    dm = xgboost_matrix(features, objective, categorical)
    mine = as_rows(ours.predict(data, "margin"))
    # Every exported intercept reads back exactly, links included.
    exact = True if exact is None else exact
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        encoded = ours.save(fmt)
        theirs = xgboost.Booster()
        theirs.load_model(bytearray(encoded))
        margin = as_rows(theirs.predict(dm, output_margin=True))
        if exact:
            np.testing.assert_array_equal(margin, mine)
            np.testing.assert_array_equal(as_rows(Booster.load(encoded, fmt).predict(data, "margin")), mine)
        else:
            np.testing.assert_allclose(margin, mine, rtol=1e-5, atol=1e-5)
    return theirs


@pytest.mark.parametrize("objective", list(CASES))
def test_export_loads_in_xgboost(features, objective):
    ours, data = train_ours(objective, features)
    check_export(ours, data, features, objective)


def test_export_categorical_dart_and_shrinkage(features):
    for extra in ({"booster": "dart", "rate_drop": 0.5, "one_drop": True}, {}):
        ours, data = train_ours("reg:squarederror", features, extra, rounds=6, categorical=True)
        check_export(ours, data, features, "reg:squarederror", categorical=True)
        document = json.loads(ours.save("xgboost-json"))
        assert "weight_drop" not in document["learner"]["gradient_booster"]["model"]
    ours, data = train_ours("reg:squarederror", features, {"model_shrink_rate": 0.1}, rounds=5)
    check_export(ours, data, features, "reg:squarederror", exact=False)


def test_export_writes_the_best_iterations(features):
    label = label_for("reg:squarederror", features)
    half = matrix(features[:100], label=label[:100])
    valid = matrix(features[100:], label=label[100:])
    ours, _ = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": half, "num_boost_round": 40,
                     "evals": [(valid, "valid")], "early_stopping_rounds": 2})
    assert ours.best_iteration + 1 < ours.num_boosted_rounds
    theirs = check_export(ours, matrix(features), features, "reg:squarederror")
    assert theirs.num_boosted_rounds() == ours.best_iteration + 1


def test_export_of_logistic_with_zero_intercept(features):
    ours, data = train_ours("binary:logistic", features, {"base_score": 0.5})
    document = json.loads(ours.save("xgboost-json"))
    assert document["learner"]["learner_model_param"]["base_score"] == "[0.5]"
    check_export(ours, data, features, "binary:logistic")


# Label means from near each end to the middle; 52 of 200 positives is a mean
# of 0.26, whose intercept's sigmoid reads back 1 ulp away.
SHARES = [1, 2, 9, 29, 52, 61, 77, 100, 123, 150, 171, 191, 198, 199]
MEANS = [1e-4, 0.003, 0.07, 0.31, 0.5, 1.3, 2.9, 17.0, 240.0, 5e4]


def linked_labels(objective, grid_value, targets):
    """Label info whose mean is set by `grid_value`: a share of ROWS positives, or a scale of positive labels."""
    rows = np.arange(ROWS)
    if objective.endswith("logistic"):
        shares = [grid_value, ROWS - grid_value, (grid_value * 7) % ROWS + 1][:targets]
        label = np.stack([(rows * 37 % ROWS < share) for share in shares], axis=1).astype(np.float32)
        return {"label": label[:, 0] if targets == 1 else label}
    spread = np.exp(np.sin(rows * 0.7)).astype(np.float32)
    label = (grid_value * spread / spread.mean()).astype(np.float32)
    if objective == "survival:cox":
        return {"label": np.where(rows % 4 == 1, -label, label)}
    if objective == "survival:aft":
        return {"label_bounds": (label, np.where(rows % 3 == 0, np.inf, label * 1.5).astype(np.float32))}
    return {"label": label}


@pytest.mark.parametrize("objective, targets, extra", [
    ("binary:logistic", 1, {}),
    ("binary:logistic", 1, {"scale_pos_weight": 2.0}),
    ("binary:logistic", 2, {}),
    ("reg:logistic", 1, {}),
    ("count:poisson", 1, {"max_delta_step": 0.5}),
    ("reg:gamma", 1, {}),
    ("reg:tweedie", 1, {"tweedie_variance_power": 1.3}),
    ("survival:cox", 1, {}),
    ("survival:aft", 1, CASES["survival:aft"]),
])
def test_exported_intercepts_give_xgboost_our_margins(features, objective, targets, extra):
    # The export writes each intercept on the objective's output scale; XGBoost
    # maps it back on load, and every row's margin starts from what it reads.
    dm = xgboost_matrix(features, objective)
    params = Params(dict(extra, objective=objective, max_depth=2))
    grid = SHARES if objective.endswith("logistic") else MEANS
    differing = []
    for grid_value in grid:
        data = matrix(features, **linked_labels(objective, grid_value, targets))
        ours, _ = train({"params": params, "dtrain": data, "num_boost_round": 2})
        mine = as_rows(ours.predict(data, "margin"))
        for fmt in ("xgboost-json", "xgboost-ubjson"):
            theirs = xgboost.Booster(model_file=bytearray(ours.save(fmt)))
            theirs.set_param({"nthread": 1})
            margin = as_rows(theirs.predict(dm, output_margin=True))
            if not np.array_equal(margin.view(np.uint32), mine.view(np.uint32)):
                differing.append((grid_value, fmt, int(np.sum(margin != mine))))
    assert differing == []


@pytest.mark.parametrize("extra, message", [
    ({"booster": "gblinear"}, "model format error: XGBoost model export does not support gblinear models"),
    ({"linear_tree": True}, "model format error: XGBoost model export cannot represent linear-leaf trees "
                            "(`linear_tree`); save the model in the native binary or JSON format"),
    ({"objective": "dist:normal"}, "model format error: objective `dist:normal` is a lorvane extension that XGBoost "
                                   "models cannot carry; save the model in the native binary or JSON format"),
])
def test_export_refusals(features, extra, message):
    objective = extra.pop("objective", "reg:squarederror")
    ours, _ = train_ours(objective, features, extra, rounds=2)
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        with pytest.raises(lorvane.ModelFormatError) as raised:
            ours.save(fmt)
        assert str(raised.value) == message


# XGBoost reads a category id through a 32-bit float and takes 2^24 and above
# as no category at all; 2^24 - 1 is the largest id it holds.
XGBOOST_CATEGORY_LIMIT = 2**24


def category_model(large):
    """A model trained on a categorical column of small ids and the id `large`
    (exact as a 32-bit float), with its data and features."""
    rng = np.random.default_rng(7)
    ids = np.array([0, 1, 2, 5, 9, large], dtype=np.float32)
    features = np.stack([rng.normal(size=ROWS), ids[rng.integers(0, len(ids), size=ROWS)]], axis=1).astype(np.float32)
    assert features[:, 1].max() == large
    label = (features[:, 0] - 2.0 * np.isin(features[:, 1], [2, large])).astype(np.float32)
    data = matrix(features, [1], label=label)
    model, _ = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": data, "num_boost_round": 4})
    return model, data, features


def first_split_listing(model, category):
    """(tree, node) of the first split whose category set lists `category`, in
    the native document's numbering."""
    for t, tree in enumerate(json.loads(model.save("json"))["trees"]):
        for i, node in enumerate(tree["nodes"]):
            if node["is_categorical"] and category in tree["categories"][node["cat_begin"]:node["cat_end"]]:
                return t, i
    return None


def test_export_of_the_largest_category_xgboost_holds():
    model, data, features = category_model(XGBOOST_CATEGORY_LIMIT - 1)
    assert first_split_listing(model, XGBOOST_CATEGORY_LIMIT - 1) is not None
    mine = model.predict(data, "margin")
    dm = xgboost.DMatrix(features, feature_types=["q", "c"], enable_categorical=True, nthread=1)
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        theirs = xgboost.Booster()
        theirs.load_model(bytearray(model.save(fmt)))
        np.testing.assert_array_equal(theirs.predict(dm, output_margin=True), mine)


# Past 2^31 XGBoost's loader crashes; from 2^24 on it loads and predicts other
# margins. Both exports refuse, naming where the id sits; the native formats
# keep every 32-bit id.
@pytest.mark.parametrize("category", [XGBOOST_CATEGORY_LIMIT, 4294967040])
def test_export_refuses_categories_xgboost_cannot_hold(category):
    model, data, _ = category_model(category)
    where = first_split_listing(model, category)
    assert where is not None
    message = (f"model format error: XGBoost model export cannot represent category {category} at tree {where[0]}, "
               f"node {where[1]}: XGBoost holds category ids below 16777216 only; save the model in the native "
               "binary or JSON format")
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        with pytest.raises(lorvane.ModelFormatError) as raised:
            model.save(fmt)
        assert str(raised.value) == message
    mine = model.predict(data, "margin")
    for fmt in ("binary", "json"):
        back = Booster.load(model.save(fmt), fmt)
        assert first_split_listing(back, category) == where
        np.testing.assert_array_equal(back.predict(data, "margin"), mine)


def test_export_refuses_custom_objectives(features):
    label = label_for("reg:squarederror", features)

    def squared(margins):
        return margins - label, np.ones_like(margins)

    ours, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(features, label=label),
                     "num_boost_round": 2, "obj": squared})
    with pytest.raises(lorvane.ModelFormatError, match="has no XGBoost equivalent; cannot export"):
        ours.save("xgboost-json")


def test_expectile_export_reads_back(features):
    # XGBoost itself lacks this objective: the reader checks the document.
    ours, data = train_ours("reg:expectileerror", features, {"expectile_alpha": [0.3, 0.7]})
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        back = Booster.load(ours.save(fmt), fmt)
        assert back.objective == "reg:expectileerror"
        np.testing.assert_array_equal(back.predict(data, "margin"), ours.predict(data, "margin"))


# --- exports checked by XGBoost in a child process ----------------------------------

# XGBoost walks from a split to its right child as left child plus one, whatever
# the document says; a document that breaks this can crash XGBoost, so it only
# ever runs in a child process. The child writes XGBoost's answers for the
# parent to compare.
XGBOOST_CHILD = """
import json, sys
import numpy as np
import xgboost

folder = sys.argv[1]
with open(folder + "/case.json") as file:
    case = json.load(file)
inputs = np.load(folder + "/inputs.npz")
types = case["feature_types"] or None


def dmatrix(**info):
    return xgboost.DMatrix(inputs["features"], feature_types=types, enable_categorical=bool(types and "c" in types),
                           nthread=1, **info)


out = {}
for fmt in ("xgboost-json", "xgboost-ubjson"):
    booster = xgboost.Booster()
    with open(folder + "/" + fmt, "rb") as file:
        booster.load_model(bytearray(file.read()))
    data = dmatrix()
    out[fmt + " value"] = booster.predict(data)
    out[fmt + " margin"] = booster.predict(data, output_margin=True)
    out[fmt + " leaf"] = booster.predict(data, pred_leaf=True)
    out[fmt + " dump"] = len(booster.get_dump())
    if case["shap"]:
        out[fmt + " contribs"] = booster.predict(data, pred_contribs=True)
        out[fmt + " interactions"] = booster.predict(data, pred_interactions=True)
        out[fmt + " frame"] = len(booster.trees_to_dataframe())
    if case["grow"] is not None:
        grown = xgboost.train(case["grow"], dmatrix(label=inputs["label"]), 2, xgb_model=booster)
        out[fmt + " rounds"] = grown.num_boosted_rounds()
np.savez(folder + "/outputs.npz", **out)
"""


def run_xgboost_child(folder, model, features, label, grow, shap):
    """XGBoost's answers for `model` exported in both forms, from a child process."""
    document = json.loads(model.save("xgboost-json"))
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        (folder / fmt).write_bytes(model.save(fmt))
    case = {"feature_types": document["learner"]["feature_types"], "grow": grow, "shap": shap}
    (folder / "case.json").write_text(json.dumps(case))
    np.savez(folder / "inputs.npz", features=features, label=label)
    result = subprocess.run([sys.executable, "-c", XGBOOST_CHILD, str(folder)], capture_output=True, text=True)
    assert result.returncode == 0, f"XGBoost exited with {result.returncode}:\n{result.stderr}"
    with np.load(folder / "outputs.npz") as outputs:
        return document, dict(outputs)


def assert_same_partition(ours, theirs):
    """Per tree, rows share a leaf in `ours` exactly when they share one in `theirs` (the ids may differ)."""
    assert ours.shape == theirs.shape
    for tree in range(ours.shape[1]):
        pairs = set(zip(ours[:, tree].tolist(), theirs[:, tree].tolist()))
        assert len(pairs) == len(set(ours[:, tree].tolist())) == len(set(theirs[:, tree].tolist())), tree


EXPORT_ROUNDS = 8
# name: (levels of the categorical column 4, or None for a numeric one; vector leaves).
# Below 4 levels a categorical split is one-hot; from 4 on it partitions the set.
# Past the six categories of the fixture, each category spreads over its own
# block of ids, which gives sets of many ids, dense and sparse, up to the
# largest levels.
EXPORT_KINDS = {
    "numeric": (None, False),
    "one-hot": (3, False),
    "partition": (6, False),
    "high-cardinality": (3000, False),
    "vector-leaf": (None, True),
    "vector-leaf-categorical": (6, True),
}


@pytest.mark.parametrize("kind", list(EXPORT_KINDS))
def test_exported_trees_run_everywhere_in_xgboost(features, tmp_path, kind):
    levels, vector = EXPORT_KINDS[kind]
    features = features.copy()
    if levels is not None:
        features[:, 4] = np.fmod(features[:, 4], levels)
    label = label_for("reg:squarederror", features)
    grow = {"max_depth": 2, "nthread": 1}
    if levels is not None and levels > 6:
        block = levels // 6
        features[:, 4] = features[:, 4] * block + np.random.default_rng(5).integers(0, block, size=ROWS)
        data = matrix(features, [4], label=label)
        ours, _ = train({"params": Params({"objective": "reg:squarederror", "max_depth": 3, "eta": 0.3}),
                         "dtrain": data, "num_boost_round": EXPORT_ROUNDS})
    elif vector:
        label = np.stack([label, np.random.default_rng(4).normal(size=ROWS), np.nan_to_num(features[:, 2])],
                         axis=1).astype(np.float32)
        vector_params = {"multi_strategy": "multi_output_tree", "tree_method": "hist"}
        data = matrix(features, [4] if levels else None, label=label)
        ours, _ = train({"params": Params(dict(vector_params, max_depth=3, eta=0.3)), "dtrain": data,
                         "num_boost_round": EXPORT_ROUNDS})
        assert ours.vector_leaves
        # XGBoost grows no categorical vector-leaf trees.
        grow = dict(grow, **vector_params) if levels is None else None
    else:
        ours, data = train_ours("reg:squarederror", features, rounds=EXPORT_ROUNDS, categorical=levels is not None)
    # XGBoost has no SHAP values and no statistics dump for vector-leaf trees.
    document, theirs = run_xgboost_child(tmp_path, ours, features, label, grow, shap=not vector)

    trees = document["learner"]["gradient_booster"]["model"]["trees"]
    segments = [size for tree in trees for size in tree["categories_sizes"]]
    if levels is None:
        assert document["learner"]["feature_types"] == [] and not segments
    else:
        assert document["learner"]["feature_types"] == ["q", "q", "q", "q", "c"] and segments
        assert (max(segments) == 1) == (levels < 4)
        if levels > 6:
            assert max(segments) >= 32 and max(max(tree["categories"], default=0) for tree in trees) >= 2900
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        np.testing.assert_array_equal(as_rows(theirs[fmt + " value"]), as_rows(ours.predict(data, "value")))
        np.testing.assert_array_equal(as_rows(theirs[fmt + " margin"]), as_rows(ours.predict(data, "margin")))
        assert_same_partition(as_rows(ours.predict_leaf(data)), as_rows(theirs[fmt + " leaf"]))
        assert theirs[fmt + " dump"] == EXPORT_ROUNDS
        if not vector:
            contribs = ours.predict(data, "contribs")
            np.testing.assert_allclose(theirs[fmt + " contribs"], contribs, rtol=1e-5, atol=1e-5)
            np.testing.assert_allclose(contribs.sum(axis=-1), ours.predict(data, "margin"), rtol=1e-5, atol=1e-5)
            np.testing.assert_allclose(theirs[fmt + " interactions"], ours.predict(data, "interactions"), rtol=1e-5,
                                       atol=1e-5)
            assert theirs[fmt + " frame"] == sum(len(tree["left_children"]) for tree in trees)
        if grow is not None:
            assert theirs[fmt + " rounds"] == EXPORT_ROUNDS + 2
