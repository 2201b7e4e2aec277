"""Coverage of Boulevard standard errors and intervals, by simulation with fixed seeds."""

import numpy as np
import pytest

from lorvane import BoulevardInference, DMatrix, Params, honest_refit, train


def matrix(features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = np.ascontiguousarray(label, dtype=np.float32)
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, info)


def signal(features):
    return np.sin(2 * features[:, 0]) + features[:, 1] - 0.5 * features[:, 2] ** 2


def test_refits_on_fixed_trees_match_their_standard_errors_and_intervals():
    rng = np.random.default_rng(16)
    noise_sd = 0.5  # variance 0.25
    grow = rng.uniform(-1, 1, size=(400, 3))
    model, _ = train({"params": Params({"booster": "boulevard", "max_depth": 3, "eta": 1.0, "seed": 1}),
                      "dtrain": matrix(grow, signal(grow) + rng.normal(scale=noise_sd, size=400)),
                      "num_boost_round": 100})
    rows = rng.uniform(-1, 1, size=(400, 3))
    query_features = rng.uniform(-1, 1, size=(60, 3))
    query = matrix(query_features)
    truth = honest_refit(model, matrix(rows, signal(rows))).predict(query, "value").astype(np.float64)

    replicates = 500
    predictions, standard_errors, intervals = [], [], {"confidence": [], "reproduction": [], "prediction": []}
    for _ in range(replicates):
        refit = honest_refit(model, matrix(rows, signal(rows) + rng.normal(scale=noise_sd, size=400)))
        inference = BoulevardInference.fit(refit, matrix(rows), None, 0.25, None, 0)
        predictions.append(refit.predict(query, "value").astype(np.float64))
        standard_errors.append(inference.standard_errors(query))
        intervals["confidence"].append(inference.confidence_intervals(query, 0.05))
        intervals["reproduction"].append(inference.reproduction_intervals(query, 0.05))
        intervals["prediction"].append(inference.prediction_intervals(query, 0.05))
    predictions = np.array(predictions)
    ratio = np.mean(standard_errors) / np.mean(predictions.std(axis=0, ddof=1))
    assert 0.93 <= ratio <= 1.07

    def covered(bounds, target):
        return np.mean((bounds[..., 0] <= target) & (target <= bounds[..., 1]))

    confidence = covered(np.array(intervals["confidence"]), truth)
    # Each replicate's reproduction interval against the next replicate's prediction.
    reproduction = covered(np.array(intervals["reproduction"])[:-1], predictions[1:])
    fresh = truth + rng.normal(scale=noise_sd, size=predictions.shape)
    prediction = covered(np.array(intervals["prediction"]), fresh)
    for coverage in (confidence, reproduction, prediction):
        assert 0.93 <= coverage <= 0.97, (confidence, reproduction, prediction)


def test_calibrated_prediction_intervals_cover_at_the_nominal_level():
    rng = np.random.default_rng(9)
    coverages = []
    for _ in range(10):
        features = rng.uniform(-1, 1, size=(3500, 3))
        # Heavier-tailed noise than the Gaussian intervals assume.
        label = signal(features) + 0.4 * rng.standard_t(4, size=3500)
        fit_rows, holdout_rows, test_rows = slice(0, 1000), slice(1000, 1500), slice(1500, 3500)
        model, _ = train({"params": Params({"booster": "boulevard", "max_depth": 3, "eta": 0.8,
                                            "subsample": 0.8, "seed": 2}),
                          "dtrain": matrix(features[fit_rows], label[fit_rows]), "num_boost_round": 30})
        inference = BoulevardInference.fit(model, matrix(features[fit_rows]),
                                           matrix(features[holdout_rows], label[holdout_rows]), None, 300, 4)
        bounds = inference.calibrated_prediction_intervals(matrix(features[test_rows]), 0.1)
        coverages.append(np.mean((bounds[:, 0] <= label[test_rows]) & (label[test_rows] <= bounds[:, 1])))
    assert 0.88 <= np.mean(coverages) <= 0.93, coverages


def test_parallel_tree_refits_match_their_standard_errors_and_intervals():
    # Three tree slots (BRAT-P) fit different partitions: the smoother is that
    # of the refit's recursion, not a ridge smoother of the pooled leaf kernel.
    rng = np.random.default_rng(34)
    noise_sd = 0.5
    grow = rng.uniform(-1, 1, size=(300, 3))
    model, _ = train({"params": Params({"booster": "boulevard", "num_parallel_tree": 3, "eta": 1.0,
                                        "max_depth": 3, "seed": 5}),
                      "dtrain": matrix(grow, signal(grow) + rng.normal(scale=noise_sd, size=300)),
                      "num_boost_round": 30})
    rows = rng.uniform(-1, 1, size=(200, 3))
    query = matrix(rng.uniform(-1, 1, size=(60, 3)))
    truth = honest_refit(model, matrix(rows, signal(rows))).predict(query, "value").astype(np.float64)

    predictions, standard_errors, confidence, reproduction = [], [], [], []
    for _ in range(200):
        refit = honest_refit(model, matrix(rows, signal(rows) + rng.normal(scale=noise_sd, size=200)))
        inference = BoulevardInference.fit(refit, matrix(rows), None, noise_sd ** 2, None, 0)
        predictions.append(refit.predict(query, "value").astype(np.float64))
        standard_errors.append(inference.standard_errors(query))
        confidence.append(inference.confidence_intervals(query, 0.1))
        reproduction.append(inference.reproduction_intervals(query, 0.1))
    predictions = np.array(predictions)
    ratio = np.mean(standard_errors) / np.mean(predictions.std(axis=0, ddof=1))
    confidence, reproduction = np.array(confidence), np.array(reproduction)[:-1]
    covered = [np.mean((confidence[..., 0] <= truth) & (truth <= confidence[..., 1])),
               np.mean((reproduction[..., 0] <= predictions[1:]) & (predictions[1:] <= reproduction[..., 1]))]
    assert 0.93 <= ratio <= 1.07, ratio
    for coverage in covered:
        assert 0.87 <= coverage <= 0.93, covered
