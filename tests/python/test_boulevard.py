"""Boulevard training: `booster = boulevard` through `train`."""

import numpy as np
import pytest
import xgboost
from sklearn.metrics import mean_squared_error

from lorvane import DMatrix, Params, train


def matrix(features, **info):
    return DMatrix.dense(features, np.nan, dict({"categorical": None}, **info))


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(24)
    features = rng.integers(0, 32, size=(500, 5)).astype(np.float32)
    label = (features[:, 0] - 0.5 * features[:, 1] + 0.3 * features[:, 2] + rng.normal(size=500)).astype(np.float32)
    return features, label


BASE = {"tree_method": "hist", "max_bin": 64, "max_depth": 3, "base_score": 0.5}


def xgboost_margins(features, label, rounds):
    booster = xgboost.train(dict(BASE, eta=1.0, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), rounds)
    return booster.predict(xgboost.DMatrix(features), output_margin=True)


def test_two_rounds_at_eta_one_are_xgboosts_two_rounds(dataset):
    # Factor 2/2, and the second tree is fit at base + first tree: plain boosting.
    features, label = dataset
    model, _ = train({"params": Params(dict(BASE, booster="boulevard", eta=1.0)),
                      "dtrain": matrix(features, label=label), "num_boost_round": 2})
    np.testing.assert_allclose(model.predict(matrix(features), "margin"), xgboost_margins(features, label, 2),
                               rtol=0, atol=1e-6)


def test_one_round_scales_the_newton_tree_by_one_plus_eta(dataset):
    features, label = dataset
    model, _ = train({"params": Params(dict(BASE, booster="boulevard", eta=0.5)),
                      "dtrain": matrix(features, label=label), "num_boost_round": 1})
    np.testing.assert_allclose(model.predict(matrix(features), "margin") - 0.5,
                               1.5 * (xgboost_margins(features, label, 1) - 0.5), rtol=1e-5)


@pytest.mark.parametrize("extra, rounds, stop_after, trees", [
    ({"boulevard_dropout": 0.5}, 12, None, 12),
    ({"num_parallel_tree": 3, "eta": 1.0}, 3, None, 9),
    ({"boulevard_truncation": 0.5}, 6, None, 6),
    ({"eta": 0.5}, 4, None, 4),
    ({"eta": 0.5, "subsample": 0.6, "colsample_bynode": 0.6}, 5, None, 5),
    ({}, 5, 0, 1),
    ({"tree_method": "approx"}, 4, None, 4),
    ({"toad_penalty_feature": 0.5}, 3, None, 3),
])
def test_training_cases_report_the_finished_models_rmse(dataset, extra, rounds, stop_after, trees):
    features, label = dataset
    train_rows, valid_rows = slice(0, 400), slice(400, 500)
    valid = matrix(features[valid_rows], label=label[valid_rows])
    reports = []

    def on_round(iteration, report):
        reports.append(report)
        return stop_after is not None and iteration >= stop_after

    params = dict(dict(BASE, booster="boulevard", eta=0.3, seed=7), **extra)
    model, _ = train({"params": Params(params), "dtrain": matrix(features[train_rows], label=label[train_rows]),
                      "num_boost_round": rounds, "evals": [(valid, "valid")], "on_round": on_round})
    assert model.num_trees == trees
    assert len(reports) == trees // params.get("num_parallel_tree", 1)
    # The per-round margins track the model as it would be if training stopped then.
    predicted = model.predict(matrix(features[valid_rows]), "value")
    expected = np.sqrt(mean_squared_error(label[valid_rows], predicted))
    np.testing.assert_allclose(reports[-1][0][2], expected, rtol=1e-5)
    assert model.boulevard["intercept_from_labels"] is False
    assert model.boulevard["truncation"] == extra.get("boulevard_truncation")


def test_zero_rounds_gives_a_tree_less_model_with_its_record(dataset):
    features, label = dataset
    calls = []
    model, _ = train({"params": Params({"booster": "boulevard", "boulevard_dropout": 0.25, "lambda": 2.0}),
                      "dtrain": matrix(features, label=label), "num_boost_round": 0,
                      "on_round": lambda *args: calls.append(args)})
    assert model.num_trees == 0 and calls == []
    assert model.boulevard == {"dropout": 0.25, "learning_rate": 0.3, "subsample": 1.0, "reg_lambda": 2.0,
                               "truncation": None, "seed": 0, "intercept_from_labels": True}
    np.testing.assert_allclose(model.predict(matrix(features), "value"), np.mean(label), rtol=1e-6)


@pytest.mark.parametrize("extra", [
    {"boulevard_dropout": 0.4, "subsample": 0.7, "colsample_bytree": 0.8},
    {"num_parallel_tree": 4, "eta": 1.0, "subsample": 0.7, "colsample_bylevel": 0.7},
])
def test_models_are_byte_identical_at_one_and_eight_threads(dataset, extra):
    features, label = dataset
    saved = []
    for nthread in (1, 8):
        params = dict(BASE, booster="boulevard", seed=3, nthread=nthread, **extra)
        model, _ = train({"params": Params(params), "dtrain": matrix(features, label=label), "num_boost_round": 6})
        saved.append(model.save("binary"))
    assert saved[0] == saved[1]


def test_four_rounds_at_half_eta_scale_every_leaf_by_one_and_a_half_over_four(dataset):
    # The first tree is fit at the base margin, as XGBoost's first tree is.
    features, label = dataset
    model, _ = train({"params": Params(dict(BASE, booster="boulevard", eta=0.5)),
                      "dtrain": matrix(features, label=label), "num_boost_round": 4})
    first_tree = model.predict(matrix(features), "margin", iteration_range=(0, 1)) - np.float32(0.5)
    np.testing.assert_allclose(first_tree, np.float32(1.5 / 4) * (xgboost_margins(features, label, 1) - 0.5),
                               rtol=1e-5, atol=1e-6)
