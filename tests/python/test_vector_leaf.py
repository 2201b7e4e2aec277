"""Vector-leaf trees (`multi_strategy="multi_output_tree"`) against XGBoost's multi-output trees."""
import json

import numpy as np
import pytest
import xgboost

from lorvane import DMatrix, Params, train

BASE = dict(tree_method="hist", multi_strategy="multi_output_tree", base_score=0.5, objective="reg:squarederror")


def matrix(features, label=None, categorical=None):
    info = {"categorical": categorical}
    if label is not None:
        info["label"] = label
    return DMatrix.dense(features, np.nan, info)


def fit(features, label, params, rounds, categorical=None):
    model, _ = train({"params": Params(params), "dtrain": matrix(features, label, categorical),
                      "num_boost_round": rounds})
    return model


def three_targets(features, rng):
    return (np.column_stack([features[:, 0] - features[:, 1], np.sin(features[:, 2]),
                             features[:, 3] * (features[:, 4] > features[:, 4].mean())])
            + rng.normal(size=(len(features), 3))).astype(np.float32)


@pytest.fixture(scope="module")
def integer_data():
    rng = np.random.default_rng(3)
    features = rng.integers(0, 20, size=(1500, 5)).astype(np.float32)
    return features, three_targets(features, rng)


@pytest.mark.parametrize("shape", [dict(max_depth=4), dict(grow_policy="lossguide", max_leaves=8, max_depth=0)])
def test_partitions_and_margins_match_xgboost(integer_data, shape):
    features, label = integer_data
    params = dict(BASE, **shape)
    model = fit(features, label, params, 10)
    reference = xgboost.train(dict(params, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), 10)
    data, theirs = matrix(features), xgboost.DMatrix(features)
    assert model.vector_leaves and model.num_trees == 10
    np.testing.assert_array_equal(model.predict_leaf(data), reference.predict(theirs, pred_leaf=True))
    np.testing.assert_allclose(model.predict(data, "margin"), reference.predict(theirs, output_margin=True), atol=1e-5)


def test_continuous_data_test_error_matches_xgboost():
    rng = np.random.default_rng(11)
    features = rng.normal(size=(3000, 5)).astype(np.float32)
    label = three_targets(features, rng)
    train_rows, test_rows = slice(0, 2400), slice(2400, None)
    params = dict(BASE, max_depth=4, eta=0.1)
    model = fit(features[train_rows], label[train_rows], params, 100)
    reference = xgboost.train(dict(params, nthread=1),
                              xgboost.DMatrix(features[train_rows], label=label[train_rows], nthread=1), 100)

    def rmse(predicted):
        return float(np.sqrt(np.mean((predicted - label[test_rows]) ** 2)))

    ours = rmse(model.predict(matrix(features[test_rows]), "value"))
    theirs = rmse(reference.predict(xgboost.DMatrix(features[test_rows])))
    assert ours == pytest.approx(theirs, rel=0.01)


def tree_of(model, index=0):
    return json.loads(model.save("json"))["trees"][index]


@pytest.mark.parametrize("levels", [3, 10])
def test_categorical_leaf_vectors_are_the_newton_values_of_their_rows(levels):
    # One-hot below 4 categories, sorted partitions from 4: the listed categories reach the tree's left child
    # together with the candidate's right-side sums, so leaf vectors checked against the rows routed to them
    # catch a mix-up of sides.
    rng = np.random.default_rng(levels)
    n = 800
    codes = rng.integers(0, levels, size=n)
    effects = rng.normal(size=(levels, 3)) * 3
    numeric = rng.normal(size=n)
    features = np.column_stack([codes, numeric]).astype(np.float32)
    features[rng.random(n) < 0.1, 0] = np.nan
    label = (effects[codes] + 0.3 * numeric[:, None] + rng.normal(size=(n, 3)) * 0.2).astype(np.float32)
    model = fit(features, label, dict(BASE, max_depth=3, eta=1.0, reg_lambda=1.0), 1, categorical=[0])
    tree = tree_of(model)
    nodes, width = tree["nodes"], tree["size_leaf_vector"]
    assert width == 3
    assert any(node["is_categorical"] for node in nodes)
    left_sets = [len(tree["categories"][node["cat_begin"]:node["cat_end"]]) for node in nodes if node["is_categorical"]]
    assert (levels < 4) == all(size == 1 for size in left_sets)
    leaves = model.predict_leaf(matrix(features, categorical=[0]))[:, 0]
    gradient = 0.5 - label.astype(np.float64)
    vectors = np.asarray(tree["leaf_vectors"]).reshape(-1, width)
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        newton = -gradient[rows].sum(axis=0) / (rows.sum() + 1.0)
        np.testing.assert_allclose(vectors[leaf], newton, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("direction, sampling", [("cyclic", {}), ("all", {}),
                                                 ("all", dict(sampling_method="gradient_based", subsample=0.5))])
def test_distribution_objective_grows_two_wide_leaves_from_reduced_split_pairs(direction, sampling):
    rng = np.random.default_rng(5)
    features = rng.normal(size=(600, 3)).astype(np.float32)
    label = (features[:, 0] + np.exp(features[:, 1] / 2) * rng.normal(size=600)).astype(np.float32)
    params = dict(tree_method="hist", multi_strategy="multi_output_tree", objective="dist:normal",
                  dist_split_direction=direction, max_depth=3, **sampling)
    model = fit(features, label, params, 5)
    tree = tree_of(model, 4)
    assert tree["size_leaf_vector"] == 2 and len(tree["nodes"]) > 1
    vectors = np.asarray(tree["leaf_vectors"]).reshape(-1, 2)
    leaves = [i for i, node in enumerate(tree["nodes"]) if node["left"] == -1]
    assert np.all(vectors[leaves, 1] != 0)  # the scale output gets its own Newton step
    assert model.predict(matrix(features), "margin").shape == (600, 2)


def test_monotone_constraints_with_reduced_split_pairs_are_refused():
    features = np.random.default_rng(1).normal(size=(50, 2)).astype(np.float32)
    params = dict(tree_method="hist", multi_strategy="multi_output_tree", objective="dist:normal",
                  dist_split_direction="cyclic", monotone_constraints=[1, 0])
    with pytest.raises(Exception, match="monotone constraints are not supported with reduced split gradients"):
        fit(features, features[:, 0].copy(), params, 1)


def test_wide_levels_split_in_batches_like_xgboost():
    # Depth 11 over 40,000 noisy rows: levels with more than 256 splittable nodes are split over several batches.
    rng = np.random.default_rng(3)
    features = rng.integers(0, 100, size=(40000, 6)).astype(np.float32)
    label = (three_targets(features, rng) + 20 * rng.normal(size=(40000, 3))).astype(np.float32)
    params = dict(BASE, max_depth=11)
    model = fit(features, label, params, 1)
    reference = xgboost.train(dict(params, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), 1)
    nodes = tree_of(model)["nodes"]
    depth = [0] * len(nodes)
    for i, node in enumerate(nodes):
        if node["left"] != -1:
            depth[node["left"]] = depth[node["right"]] = depth[i] + 1
    splits_per_depth = np.bincount([depth[i] for i, node in enumerate(nodes) if node["left"] != -1])
    assert splits_per_depth.max() > 256
    data, theirs = matrix(features), xgboost.DMatrix(features)
    np.testing.assert_array_equal(model.predict_leaf(data).ravel(), reference.predict(theirs, pred_leaf=True).ravel())
    np.testing.assert_allclose(model.predict(data, "margin"), reference.predict(theirs, output_margin=True), atol=1e-5)
