"""`max_leaves` bounds the trees of depthwise growth as it does loss-guided
ones, and as XGBoost bounds both: a level's nodes split in order until the
tree has that many leaves."""
import json

import numpy as np
import pytest
import xgboost

import lorvane

TABLE = [(6, 8), (10, 4), (3, 5), (2, 2), (0, 7), (4, 100)]


@pytest.fixture(scope="module")
def noisy():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(3000, 6)).astype(np.float32)
    y = (3 * np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=3, size=3000)).astype(np.float32)
    return X[:2000], y[:2000], X[2000:], y[2000:]


def dense(X, y):
    return lorvane.DMatrix.dense(X, np.nan, {"label": y, "categorical": None})


def leaves_per_tree(document):
    trees = document["learner"]["gradient_booster"]["model"]["trees"]
    return [sum(1 for child in tree["left_children"] if child == -1) for tree in trees]


def rmse(predictions, label):
    return float(np.sqrt(np.mean((predictions - label) ** 2)))


@pytest.mark.parametrize("tree_method", ["hist", "approx"])
@pytest.mark.parametrize("max_depth, max_leaves", TABLE)
def test_depthwise_trees_stop_at_max_leaves_as_xgboosts_do(noisy, tree_method, max_depth, max_leaves):
    train_X, train_y, test_X, test_y = noisy
    params = {"max_depth": max_depth, "max_leaves": max_leaves, "eta": 0.3, "tree_method": tree_method}
    theirs = xgboost.train(params, xgboost.DMatrix(train_X, label=train_y), 30)
    ours, _ = lorvane.train({"params": lorvane.Params(params), "dtrain": dense(train_X, train_y),
                             "num_boost_round": 30})
    our_leaves = leaves_per_tree(json.loads(ours.save("xgboost-json")))
    their_leaves = leaves_per_tree(json.loads(theirs.save_raw("json")))
    assert max(our_leaves) <= max_leaves
    if max_leaves <= 8:  # the bound holds every tree to exactly that many leaves, in both
        assert our_leaves == their_leaves
    their_rmse = rmse(theirs.predict(xgboost.DMatrix(test_X)), test_y)
    our_rmse = rmse(ours.predict(dense(test_X, test_y), "value"), test_y)
    assert our_rmse < 1.02 * their_rmse


def test_depthwise_splits_a_levels_nodes_in_order_as_xgboost_does(noisy):
    """The first trees' structure, node by node: which nodes split and on
    which feature."""
    train_X, train_y, _, _ = noisy
    params = {"max_depth": 6, "max_leaves": 8, "eta": 0.3}
    theirs = xgboost.train(dict(params, tree_method="hist"), xgboost.DMatrix(train_X, label=train_y), 3)
    ours, _ = lorvane.train({"params": lorvane.Params(params), "dtrain": dense(train_X, train_y),
                             "num_boost_round": 3})

    def shapes(document):
        trees = document["learner"]["gradient_booster"]["model"]["trees"]
        return [list(zip(tree["left_children"], tree["split_indices"])) for tree in trees]

    assert shapes(json.loads(ours.save("xgboost-json"))) == shapes(json.loads(theirs.save_raw("json")))


@pytest.mark.gpu
def test_the_gpu_builder_stops_at_max_leaves_as_the_processor_does(noisy):
    train_X, train_y, _, _ = noisy
    data = dense(train_X, train_y)
    params = {"max_depth": 6, "max_leaves": 8}
    on_cpu, _ = lorvane.train({"params": lorvane.Params(params), "dtrain": data, "num_boost_round": 10})
    on_gpu, _ = lorvane.train({"params": lorvane.Params(dict(params, device="webgpu")), "dtrain": data,
                               "num_boost_round": 10})
    assert on_gpu.save("binary") == on_cpu.save("binary")
    assert max(leaves_per_tree(json.loads(on_cpu.save("xgboost-json")))) == 8
