"""Properties shared by the exact and the vector-leaf builders: cached training margins, constraints, and
independence from the thread count."""
import json

import numpy as np
import pytest

from lorvane import DMatrix, Params, train

BUILDERS = {
    "exact": dict(tree_method="exact"),
    "vector_leaf": dict(tree_method="hist", multi_strategy="multi_output_tree"),
}


def matrix(features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = label
    return DMatrix.dense(features, np.nan, info)


def targets_for(builder, features, rng):
    features = np.nan_to_num(features)
    first = features[:, 0] - features[:, 1] + 0.3 * features[:, 2] * features[:, 3]
    if builder == "exact":
        return (first + 0.2 * rng.normal(size=len(features))).astype(np.float32)
    second = np.sin(2 * features[:, 0]) + 0.5 * features[:, 1]
    return (np.column_stack([first, second, -first]) + 0.2 * rng.normal(size=(len(features), 3))).astype(np.float32)


@pytest.mark.parametrize("subsample", [1.0, 0.7])
@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_cached_training_margins_equal_predictions_every_round(builder, subsample):
    # With all rows the caches take each tree's output from its leaf rows; with a subsample from a walk.
    rng = np.random.default_rng(2)
    features = rng.normal(size=(400, 4)).astype(np.float32)
    features[rng.random(features.shape) < 0.1] = np.nan
    label = targets_for(builder, features, rng)
    seen = []

    def squared_error(margins):
        seen.append(margins.copy())
        residual = (margins - label).ravel()
        return residual.astype(np.float32), np.ones(residual.size, np.float32)

    params = Params(dict(BUILDERS[builder], max_depth=4, eta=0.3, subsample=subsample, base_score=0.0))
    request = {"params": params, "dtrain": matrix(features, label), "num_boost_round": 6, "obj": squared_error}
    if label.ndim == 2:
        request["outputs"] = label.shape[1]
    model, _ = train(request)
    data = matrix(features)
    for rounds in range(1, 6):
        predicted = model.predict(data, "margin", iteration_range=(0, rounds)).reshape(seen[rounds].shape)
        np.testing.assert_array_equal(seen[rounds], predicted)


@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_monotone_constraints_hold_on_a_grid(builder):
    rng = np.random.default_rng(4)
    features = rng.uniform(-2, 2, size=(1000, 3)).astype(np.float32)
    label = targets_for(builder, np.column_stack([features, np.zeros(1000)]).astype(np.float32), rng)
    label = label + (3 * np.sin(3 * features[:, 0]))[:, None] if label.ndim == 2 else label + 3 * np.sin(3 * features[:, 0])
    params = Params(dict(BUILDERS[builder], max_depth=5, monotone_constraints=[1, -1, 0]))
    model, _ = train({"params": params, "dtrain": matrix(features, label.astype(np.float32)), "num_boost_round": 20})
    grid = np.linspace(-2.5, 2.5, 101, dtype=np.float32)
    for other in rng.uniform(-2, 2, size=(10, 3)).astype(np.float32):
        for feature, sign in [(0, 1), (1, -1)]:
            points = np.tile(other, (grid.size, 1))
            points[:, feature] = grid
            predicted = model.predict(matrix(points), "margin").reshape(grid.size, -1)
            assert np.all(sign * np.diff(predicted, axis=0) >= 0)


@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_interaction_constraints_hold_on_every_path(builder):
    rng = np.random.default_rng(6)
    features = rng.normal(size=(800, 4)).astype(np.float32)
    label = targets_for(builder, features, rng)
    groups = [[0, 1], [2, 3]]
    params = Params(dict(BUILDERS[builder], max_depth=5, interaction_constraints=groups))
    model, _ = train({"params": params, "dtrain": matrix(features, label), "num_boost_round": 5})
    for tree in json.loads(model.save("json"))["trees"]:
        nodes = tree["nodes"]
        stack = [(0, frozenset())]
        while stack:
            node, path = stack.pop()
            if nodes[node]["left"] == -1:
                assert any(path <= set(group) for group in groups), path
                continue
            path = path | {nodes[node]["split_feature"]}
            stack += [(nodes[node]["left"], path), (nodes[node]["right"], path)]


@pytest.mark.parametrize("builder, rows, columns", [("exact", 5000, 16), ("vector_leaf", 17000, 5)])
def test_models_do_not_depend_on_the_thread_count(builder, rows, columns):
    # Above every parallel threshold: rows and cells of the exact builder's scans, sorts and row moves; rows of
    # the vector-leaf builder's per-feature search and cells of its per-feature histograms.
    rng = np.random.default_rng(9)
    features = rng.normal(size=(rows, columns)).astype(np.float32)
    features[rng.random(features.shape) < 0.05] = np.nan
    label = targets_for(builder, features, rng)
    models = []
    for nthread in [1, 8]:
        params = Params(dict(BUILDERS[builder], max_depth=6, subsample=0.9, colsample_bynode=0.8, nthread=nthread))
        model, _ = train({"params": params, "dtrain": matrix(features, label), "num_boost_round": 4})
        models.append(model.save("json"))
    assert models[0] == models[1]
