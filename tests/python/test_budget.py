import numpy as np
import pytest
import xgboost

from lorvane import Booster, DMatrix, LorvaneError, Params, train_with_budget


def matrix(features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = np.ascontiguousarray(label, dtype=np.float32)
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, info)


def smooth(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, 4)).astype(np.float32)
    y = (np.sin(x[:, 0]) + 0.5 * x[:, 1] ** 2 + 0.3 * x[:, 2] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


def test_budget_mode_stays_near_xgboost_on_a_smooth_problem():
    x, y = smooth(3000, 1)
    x_test, y_test = smooth(2000, 2)
    model = train_with_budget(Params({"base_score": 0.0}), matrix(x, y), 1.0)
    assert isinstance(model, Booster)
    rmse = np.sqrt(np.mean((model.predict(matrix(x_test), "value") - y_test) ** 2))
    reference = xgboost.train({"eta": 0.1, "max_depth": 4, "tree_method": "hist", "nthread": 1},
                              xgboost.DMatrix(x, label=y), 300)
    peer = np.sqrt(np.mean((reference.predict(xgboost.DMatrix(x_test)) - y_test) ** 2))
    assert rmse <= 1.5 * peer


def test_signature():
    import inspect
    assert str(inspect.signature(train_with_budget)) == \
        "(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)"
    assert train_with_budget.__doc__ == ("Trains in budget mode (`lorvane::training::budget`). There is no\n"
                                         "round hook, so it is not interruptible.")


def test_budget_mode_limits_and_refusals():
    x, y = smooth(500, 3)
    data = matrix(x, y)
    assert train_with_budget(Params({}), data, 2.0, iteration_limit=4).num_trees <= 4
    for budget, shown in [(0.0, "0"), (5.0, "5"), (float("nan"), "NaN")]:
        with pytest.raises(LorvaneError) as raised:
            train_with_budget(Params({}), data, budget)
        assert str(raised.value) == f"invalid parameter `budget`: must be in (0, 5), got {shown}"
    with pytest.raises(LorvaneError, match="^invalid parameter `iteration_limit`: must be at least 1$"):
        train_with_budget(Params({}), data, 1.0, iteration_limit=0)
    with pytest.raises(LorvaneError, match="budget mode derives the learning rate, tree shape, and round count"):
        train_with_budget(Params({"eta": 0.2}), data, 1.0)
