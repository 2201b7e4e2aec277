"""The exact tree builder against XGBoost's `tree_method="exact"` and against lorvane's own hist builder."""
import json

import numpy as np
import pytest
import xgboost

from lorvane import DMatrix, Params, train

ROUNDS = 10


def matrix(features, label=None, categorical=None):
    info = {"categorical": categorical}
    if label is not None:
        info["label"] = label
    return DMatrix.dense(features, np.nan, info)


def our_trees(model):
    return json.loads(model.save("json"))["trees"]


def xgboost_trees(booster):
    return json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]


@pytest.fixture(scope="module")
def integer_data():
    rng = np.random.default_rng(3)
    n = 2000
    features = rng.integers(0, 30, size=(n, 6)).astype(np.float32)
    features[rng.random(features.shape) < 0.1] = np.nan
    filled = np.nan_to_num(features)
    label = (filled[:, 0] - 0.5 * filled[:, 1] + 0.3 * filled[:, 2] * (filled[:, 3] > 10)
             + rng.normal(size=n) * 3).astype(np.float32)
    return features, label


def labels_for(objective, label):
    return label if objective == "reg:squarederror" else (label > np.median(label)).astype(np.float32)


def fit_both(features, label, params, rounds):
    model, _ = train({"params": Params(params), "dtrain": matrix(features, label), "num_boost_round": rounds})
    reference = xgboost.train(dict(params, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), rounds)
    return model, reference


@pytest.mark.parametrize("objective", ["reg:squarederror", "binary:logistic"])
def test_trees_match_xgboost_node_by_node(integer_data, objective):
    features, label = integer_data
    label = labels_for(objective, label)
    params = dict(tree_method="exact", max_depth=5, base_score=0.5, gamma=0.0, objective=objective, eta=0.3)
    model, reference = fit_both(features, label, params, ROUNDS)
    ours, theirs = our_trees(model), xgboost_trees(reference)
    assert len(ours) == len(theirs) == ROUNDS
    for tree, other in zip(ours, theirs):
        nodes = tree["nodes"]
        assert [n["left"] for n in nodes] == other["left_children"]
        assert [n["right"] for n in nodes] == other["right_children"]
        root_gain = nodes[0]["split_gain"]
        for i, node in enumerate(nodes):
            assert node["sum_hess"] == pytest.approx(other["sum_hessian"][i], rel=1e-5)
            if node["left"] == -1:
                continue
            assert node["split_feature"] == other["split_indices"][i]
            assert node["split_cond"] == np.float32(other["split_conditions"][i])
            assert node["default_left"] == bool(other["default_left"][i])
            assert abs(node["split_gain"] - other["loss_changes"][i]) <= 1e-5 * root_gain
    data = matrix(features)
    np.testing.assert_array_equal(model.predict_leaf(data),
                                  reference.predict(xgboost.DMatrix(features), pred_leaf=True))
    np.testing.assert_allclose(model.predict(data, "margin"),
                               reference.predict(xgboost.DMatrix(features), output_margin=True), atol=1e-5)


def test_exact_and_hist_agree_on_integer_data(integer_data):
    # With fewer distinct values than bins every split point is a bin boundary:
    # the same partitions, thresholds at the midpoint instead of the cut.
    features, label = integer_data
    data = matrix(features)
    results = []
    for method in ["exact", "hist"]:
        params = Params(dict(tree_method=method, max_depth=5, base_score=0.5, max_bin=256))
        model, _ = train({"params": params, "dtrain": matrix(features, label), "num_boost_round": ROUNDS})
        results.append((model.predict(data, "margin"), model.predict_leaf(data)))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_continuous_data_with_missing_values():
    rng = np.random.default_rng(8)
    n = 3000
    features = rng.normal(size=(n, 5)).astype(np.float32)
    features[rng.random(features.shape) < 0.05] = np.nan
    filled = np.nan_to_num(features)
    label = (np.sin(2 * filled[:, 0]) + filled[:, 1] * filled[:, 2] + rng.normal(size=n) * 0.3).astype(np.float32)
    train_rows, test_rows = slice(0, 2400), slice(2400, None)
    params = dict(tree_method="exact", max_depth=5, base_score=0.5, eta=0.3)
    model, reference = fit_both(features[train_rows], label[train_rows], params, 20)
    first, other = our_trees(model)[0]["nodes"], xgboost_trees(reference)[0]
    for i, node in enumerate(first):
        if node["left"] != -1:
            assert node["split_feature"] == other["split_indices"][i]
            assert node["default_left"] == bool(other["default_left"][i])
            threshold = np.float32(other["split_conditions"][i])
            assert abs(np.float32(node["split_cond"]) - threshold) <= np.spacing(abs(threshold))

    def rmse(predicted):
        return float(np.sqrt(np.mean((predicted - label[test_rows]) ** 2)))

    ours = rmse(model.predict(matrix(features[test_rows]), "value"))
    theirs = rmse(reference.predict(xgboost.DMatrix(features[test_rows])))
    assert ours == pytest.approx(theirs, rel=0.005)


@pytest.mark.parametrize("levels", [3, 10])
def test_categorical_leaves_are_the_newton_values_of_their_rows(levels):
    # One-hot (3 categories) and sorted-partition (10 categories) sweeps; XGBoost's exact builder has neither.
    rng = np.random.default_rng(levels)
    n = 600
    codes = rng.integers(0, levels, size=n)
    effect = rng.normal(size=levels) * 3
    numeric = rng.normal(size=n)
    features = np.column_stack([codes, numeric]).astype(np.float32)
    features[rng.random(n) < 0.1, 0] = np.nan
    label = (effect[codes] + 0.5 * numeric + rng.normal(size=n) * 0.2).astype(np.float32)
    params = Params(dict(tree_method="exact", max_depth=3, base_score=0.5, eta=1.0, reg_lambda=1.0))
    model, _ = train({"params": params, "dtrain": matrix(features, label, categorical=[0]), "num_boost_round": 1})
    nodes = our_trees(model)[0]["nodes"]
    assert any(node["is_categorical"] for node in nodes)
    leaves = model.predict_leaf(matrix(features, categorical=[0]))[:, 0]
    gradient = 0.5 - label.astype(np.float64)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        newton = -gradient[rows].sum() / (rows.sum() + 1.0)
        assert nodes[leaf]["leaf_value"] == pytest.approx(newton, rel=1e-5, abs=1e-6)
