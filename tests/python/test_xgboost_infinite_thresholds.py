"""XGBoost models whose splits carry an infinite threshold load, predict and save again as XGBoost predicts."""

import functools
import json
import math

import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import Booster, CompactModel, DMatrix

ROWS = 200
ROUNDS = 4
LARGEST = float(np.finfo(np.float32).max)
LOWEST = float(np.finfo(np.float32).min)

# name: (the present values of column 0, cycled over every other row, the rest
# missing; XGBoost's parameters; the label's weight on that column's
# missingness; the sign of the infinite thresholds XGBoost writes).
# From 2^127 on, the cut above a column's largest value overflows, so the split
# of its present values from its missing ones gets +inf; the exact method's
# midpoint of two such values overflows alike, and its threshold below the
# lowest float is -inf. A heavy weight puts the split at the root, a light one
# below a split on column 1.
CASES = {
    "hist, largest float, root": ([LARGEST], {"tree_method": "hist"}, 6.0, 1),
    "hist, 3e38": ([3e38], {"tree_method": "hist"}, 1.0, 1),
    "approx": ([LARGEST], {"tree_method": "approx"}, 1.0, 1),
    "exact": ([LARGEST, 3e38], {"tree_method": "exact"}, 1.0, 1),
    "exact, lowest float": ([LOWEST], {"tree_method": "exact"}, 1.0, -1),
    "vector leaves": ([LARGEST], {"tree_method": "hist", "multi_strategy": "multi_output_tree"}, 1.0, 1),
}

# Rows beyond the training rows: column 0 at the ends of the float range and
# between, beside missing values, so every side of every split is taken.
PROBES = np.array([[x, y] for x in (LOWEST, -3e38, -1.0, 0.0, 1.0, 3e38, LARGEST, np.nan) for y in (-1.0, 0.5)],
                  np.float32)


@functools.cache
def case_model(name):
    """XGBoost's model for case `name`, the rows to predict, and its answers on them."""
    values, params, weight, _ = CASES[name]
    rng = np.random.default_rng(7)
    features = np.full((ROWS, 2), np.nan, np.float32)
    features[::2, 0] = np.resize(np.asarray(values, np.float32), ROWS // 2)
    features[:, 1] = rng.normal(size=ROWS)
    label = (weight * np.isnan(features[:, 0]) + 3 * (features[:, 1] > 0.3) + 0.5 * (features[:, 0] == LARGEST)
             + 0.1 * rng.normal(size=ROWS)).astype(np.float32)
    if "multi_strategy" in params:
        label = np.stack([label, features[:, 1]], axis=1)
    theirs = xgboost.train(dict(params, max_depth=3, eta=0.3, nthread=1, seed=1),
                           xgboost.DMatrix(features, label=label, nthread=1), ROUNDS)
    rows = np.concatenate([features, PROBES])
    return theirs, rows, answers(theirs, rows, shap="multi_strategy" not in params)


def answers(booster, rows, shap):
    data = xgboost.DMatrix(rows, nthread=1)
    out = {"margin": booster.predict(data, output_margin=True), "value": booster.predict(data),
           "leaf": booster.predict(data, pred_leaf=True)}
    if shap:
        out["contribs"] = booster.predict(data, pred_contribs=True)
        out["interactions"] = booster.predict(data, pred_interactions=True)
    return out


def xgboost_booster(raw):
    """XGBoost's model read from `raw`, predicting on one thread (all of them cost more on these few rows)."""
    booster = xgboost.Booster()
    booster.load_model(bytearray(raw))
    booster.set_param({"nthread": 1})
    return booster


def matrix(rows):
    return DMatrix.dense(rows, np.nan, {"categorical": None})


def as_rows(values):
    values = np.asarray(values)
    return values.reshape(values.shape[0], -1)


def assert_close(ours, theirs, tolerance):
    np.testing.assert_allclose(as_rows(ours), as_rows(theirs), rtol=tolerance, atol=tolerance)


def assert_same_partition(ours, theirs):
    """Per tree, rows share a leaf in `ours` exactly when they share one in `theirs`."""
    ours, theirs = as_rows(ours), as_rows(theirs)
    assert ours.shape == theirs.shape
    for tree in range(ours.shape[1]):
        pairs = set(zip(ours[:, tree].tolist(), theirs[:, tree].tolist()))
        assert len(pairs) == len(set(ours[:, tree].tolist())) == len(set(theirs[:, tree].tolist())), tree


def assert_predicts_as(ours, expected, rows, same_leaf_ids=True):
    data = matrix(rows)
    assert_close(ours.predict(data, "margin"), expected["margin"], 1e-6)
    assert_close(ours.predict(data, "value"), expected["value"], 1e-6)
    if same_leaf_ids:
        np.testing.assert_array_equal(as_rows(ours.predict_leaf(data)), as_rows(expected["leaf"]))
    else:
        assert_same_partition(ours.predict_leaf(data), expected["leaf"])
    if "contribs" in expected:
        assert_close(ours.predict(data, "contribs"), expected["contribs"], 1e-5)
        assert_close(ours.predict(data, "interactions"), expected["interactions"], 1e-5)


def infinite_splits(document):
    """(tree, node, threshold, default_left) of every numeric split of `document` with an infinite threshold."""
    trees = document["learner"]["gradient_booster"]["model"]["trees"]
    return [(t, i, tree["split_conditions"][i], tree["default_left"][i]) for t, tree in enumerate(trees)
            for i in range(len(tree["left_children"]))
            if tree["left_children"][i] != -1 and not tree["split_type"][i]
            and math.isinf(tree["split_conditions"][i])]


def xgboost_files(theirs, folder):
    """XGBoost's encodings of `theirs`: the raw bytes of both formats and the files `save_model` writes."""
    out = {"json": bytes(theirs.save_raw("json")), "ubj": bytes(theirs.save_raw("ubj"))}
    for suffix in ("json", "ubj"):
        path = folder / f"model.{suffix}"
        theirs.save_model(str(path))
        out[f"file .{suffix}"] = path.read_bytes()
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_infinite_thresholds_load_as_xgboost_predicts(tmp_path, name):
    theirs, rows, expected = case_model(name)
    document = json.loads(bytes(theirs.save_raw("json")))
    splits = infinite_splits(document)
    # The model really holds the thresholds under test, of the expected sign.
    assert splits and {math.copysign(1, split[2]) for split in splits} == {CASES[name][3]}
    for source, raw in xgboost_files(theirs, tmp_path).items():
        fmt = "xgboost-ubjson" if source.endswith("ubj") else "xgboost-json"
        for given in (fmt, "auto"):
            ours = Booster.load(raw, given)
            assert_predicts_as(ours, expected, rows)

    # Each such split is held with the lowest finite threshold, under the same
    # node number: at +inf its children swapped and its default side flipped.
    xgboost_trees = document["learner"]["gradient_booster"]["model"]["trees"]
    nodes = [tree["nodes"] for tree in json.loads(ours.save("json"))["trees"]]
    for t, i, threshold, default_left in splits:
        node, left, right = nodes[t][i], xgboost_trees[t]["left_children"][i], xgboost_trees[t]["right_children"][i]
        mirrored = threshold > 0
        assert np.float32(node["split_cond"]) == np.float32(LOWEST)
        assert (node["left"], node["right"]) == ((right, left) if mirrored else (left, right))
        assert node["default_left"] == (bool(default_left) != mirrored)


@pytest.mark.parametrize("name", list(CASES))
def test_infinite_thresholds_save_again(name):
    theirs, rows, expected = case_model(name)
    ours = Booster.load(bytes(theirs.save_raw("json")), "xgboost-json")
    for fmt in ("binary", "json"):
        assert_predicts_as(Booster.load(ours.save(fmt), fmt), expected, rows)
    data = matrix(rows)
    vector = "contribs" not in expected
    # The compact layout has no vector leaves.
    if not vector:
        compact = ours.to_compact()
        for form in (compact, CompactModel.load(compact.save())):
            assert_close(form.predict(data, True), expected["margin"], 1e-6)
            assert_close(form.predict(data, False), expected["value"], 1e-6)

    # XGBoost's formats get the finite thresholds.
    trees = json.loads(ours.save("xgboost-json"))["learner"]["gradient_booster"]["model"]["trees"]
    lowest = [np.float32(tree["split_conditions"][i]) == np.float32(LOWEST) for tree in trees
              for i in range(len(tree["left_children"])) if tree["left_children"][i] != -1]
    assert sum(lowest) == len(infinite_splits(json.loads(bytes(theirs.save_raw("json")))))
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        encoded = ours.save(fmt)
        # The writer numbers the nodes as XGBoost walks them, so leaf ids may
        # move; the same rows share a leaf.
        assert_predicts_as(Booster.load(encoded, fmt), expected, rows, same_leaf_ids=False)
        reread = answers(xgboost_booster(encoded), rows, shap=not vector)
        assert_close(reread["margin"], expected["margin"], 1e-6)
        assert_close(reread["value"], expected["value"], 1e-6)
        assert_same_partition(reread["leaf"], expected["leaf"])
        if not vector:
            assert_close(reread["contribs"], expected["contribs"], 1e-5)
            assert_close(reread["interactions"], expected["interactions"], 1e-5)


@pytest.mark.gpu
@pytest.mark.parametrize("name", ["hist, largest float, root", "exact, lowest float", "vector leaves"])
def test_infinite_thresholds_on_the_gpu(name):
    theirs, rows, expected = case_model(name)
    ours = Booster.load(bytes(theirs.save_raw("ubj")), "xgboost-ubjson")
    gpu = ours.to_gpu(None)
    data = matrix(rows)
    assert_close(gpu.predict(data, "margin", None), expected["margin"], 1e-6)
    assert_close(gpu.predict(data, "value", None), expected["value"], 1e-6)


# Every infinite threshold of the "hist, largest float, root" model rewritten
# (sign, default side), or made NaN. XGBoost predicts with the rewritten model
# as it stands; NaN is no threshold.
EDITS = {
    "+inf, missing left": (math.inf, 1),
    "+inf, missing right": (math.inf, 0),
    "-inf, missing left": (-math.inf, 1),
    "-inf, missing right": (-math.inf, 0),
    "NaN": (math.nan, 0),
}


@pytest.mark.parametrize("edit", list(EDITS))
def test_rewritten_infinite_thresholds_follow_xgboost(edit):
    threshold, default_left = EDITS[edit]
    theirs, rows, _ = case_model("hist, largest float, root")
    document = json.loads(bytes(theirs.save_raw("json")))
    trees = document["learner"]["gradient_booster"]["model"]["trees"]
    for t, i, _, _ in infinite_splits(document):
        trees[t]["split_conditions"][i] = threshold
        trees[t]["default_left"][i] = default_left
    text = json.dumps(document).encode()
    if math.isnan(threshold):
        with pytest.raises(lorvane.ModelFormatError, match="tree 0 contains invalid nodes"):
            Booster.load(text, "xgboost-json")
        return
    edited = xgboost_booster(text)
    expected = answers(edited, rows, shap=True)
    for raw, fmt in ((text, "xgboost-json"), (bytes(edited.save_raw("ubj")), "xgboost-ubjson")):
        assert_predicts_as(Booster.load(raw, fmt), expected, rows)
