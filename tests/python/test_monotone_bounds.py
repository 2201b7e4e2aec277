"""Monotone constraints with tiny or no L2 regularisation: the weight bounds children inherit from their parent can
meet within one 32-bit rounding step of each other. Training must still succeed and the predictions must still
respect every constraint."""
from pathlib import Path

import numpy as np
import pytest

from lorvane import DMatrix, Params, train

FIXTURE = Path(__file__).parent / "data" / "monotone_bounds"

BUILDERS = [
    dict(grow_policy="depthwise"),
    dict(grow_policy="lossguide"),
    dict(grow_policy="symmetric"),
    dict(tree_method="exact"),
    dict(path_smooth=0.5),
    dict(multi_strategy="multi_output_tree"),
]
OBJECTIVES = ["reg:squarederror", "binary:logistic", "multi:softprob", "count:poisson"]


def matrix(features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = label
    return DMatrix.dense(features, np.nan, info)


def assert_monotone(model, features, constraints, held_rows):
    """Varies each constrained feature over a grid through its range while the others keep the values of one held
    row; the margins (every output) must move only in the constrained direction."""
    for feature, sign in enumerate(constraints):
        if sign == 0:
            continue
        column = features[:, feature]
        grid = np.unique(np.concatenate([np.linspace(column.min() - 1, column.max() + 1, 201), column]))
        grid = grid.astype(np.float32)
        for row in held_rows:
            points = np.tile(row, (grid.size, 1))
            points[:, feature] = grid
            margins = model.predict(matrix(points), "margin").reshape(grid.size, -1)
            steps = sign * np.diff(margins, axis=0)
            assert np.all(steps >= 0), (feature, sign, row, steps.min())


@pytest.mark.parametrize("grow_policy", ["depthwise", "lossguide"])
def test_bounds_one_rounding_step_apart_collapse(grow_policy):
    # A child's upper bound lies halfway between two adjacent floats and the split's weights, rounded to 32 bits,
    # land on the upper one: this set used to stop training with an internal error at every grow policy.
    features = np.load(FIXTURE / "features.npy")
    label = np.load(FIXTURE / "labels.npy")
    params = {"objective": "multi:softprob", "num_class": 5, "lambda": 0, "monotone_constraints": [-1, 0],
              "max_depth": 6, "grow_policy": grow_policy}
    for nthread in [1, 3]:
        model, _ = train({"params": Params(dict(params, nthread=nthread)), "dtrain": matrix(features, label),
                          "num_boost_round": 1})
        held = np.unique(features[:, 1])
        assert_monotone(model, features, [-1, 0], np.column_stack([np.zeros_like(held), held]))


def random_configuration(seed):
    rng = np.random.default_rng(seed)
    objective = OBJECTIVES[seed % len(OBJECTIVES)]
    builder = BUILDERS[(seed // len(OBJECTIVES)) % len(BUILDERS)]
    rows = int(rng.integers(30, 2000))
    columns = int(rng.integers(1, 4))
    features = rng.normal(size=(rows, columns)).astype(np.float32)
    constraints = [int(c) for c in rng.choice([-1, 0, 1], size=columns)]
    if not any(constraints):
        constraints[0] = 1
    # Partly against the constraints, so that many weights end on their bounds.
    signal = 2 * np.sin(2 * features[:, 0]) + features @ rng.normal(size=columns)
    noise = rng.normal(size=rows)
    params = dict(builder, objective=objective, monotone_constraints=constraints, min_child_weight=0,
                  max_depth=int(rng.integers(3, 9)))
    params["lambda"] = [0.0, 1e-8][int(rng.integers(2))]
    if objective == "reg:squarederror":
        label = signal + noise
    elif objective == "binary:logistic":
        label = (signal + noise > 0).astype(np.float32)
    elif objective == "count:poisson":
        label = rng.poisson(np.exp(0.5 * signal))
    else:
        params["num_class"] = 3
        label = np.digitize(signal + noise, [-0.5, 0.5])
    return features, label.astype(np.float32), params, int(rng.integers(1, 6)), rng


@pytest.mark.parametrize("seed", range(168))
def test_random_monotone_configurations_train_and_hold(seed):
    features, label, params, rounds, rng = random_configuration(seed)
    model, _ = train({"params": Params(params), "dtrain": matrix(features, label), "num_boost_round": rounds})
    held = features[rng.choice(len(features), size=3, replace=False)]
    assert_monotone(model, features, params["monotone_constraints"], held)
