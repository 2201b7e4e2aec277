"""Boulevard inference and honest refit, checked against numpy and scipy."""

import inspect
import json
import subprocess
import sys

import numpy as np
import pytest
import scipy.linalg
import scipy.stats

import lorvane
from lorvane import (BoulevardInference, DMatrix, IncompatibleModelError, InvalidDataError, LorvaneError, Params,
                     honest_refit, train)

from thread_helpers import in_threads


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features), np.nan, dict({"categorical": None}, **info))


def labelled(features, label):
    return matrix(features, label=np.ascontiguousarray(label, dtype=np.float32))


PARAMS = {"booster": "boulevard", "tree_method": "hist", "max_depth": 3, "eta": 0.6, "boulevard_dropout": 0.2,
          "subsample": 0.8, "lambda": 1.5, "seed": 4}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2024)
    features = rng.uniform(0, 10, size=(700, 4)).astype(np.float32)
    label = (np.sin(features[:, 0]) + 0.3 * features[:, 1] + rng.normal(scale=0.5, size=700)).astype(np.float32)
    return features, label


@pytest.fixture(scope="module")
def fitted(data):
    features, label = data
    model, _ = train({"params": Params(PARAMS), "dtrain": labelled(features[:300], label[:300]),
                      "num_boost_round": 15})
    return model


def reference_norms(model, train_features, query_features):
    """|w_x|² from the leaf kernel rebuilt with numpy and solved with scipy."""
    record = model.boulevard
    train_leaves = model.predict_leaf(matrix(train_features))
    query_leaves = model.predict_leaf(matrix(query_features))
    n, trees = train_leaves.shape
    s = record["reg_lambda"] / record["subsample"]
    kernel = np.zeros((n, n))
    cross = np.zeros((len(query_features), n))
    for t in range(trees):
        nodes, counts = np.unique(train_leaves[:, t], return_counts=True)
        weight = dict(zip(nodes, 1.0 / ((counts + s) * trees)))
        same = train_leaves[:, t][:, None] == train_leaves[:, t][None, :]
        kernel += same * np.array([weight[v] for v in train_leaves[:, t]])[:, None]
        hits = query_leaves[:, t][:, None] == train_leaves[:, t][None, :]
        cross += hits * np.array([weight.get(v, 0.0) for v in query_leaves[:, t]])[:, None]
    lam = (1 - record["dropout"]) * record["learning_rate"]
    d, scale = 1 / lam, (1 + lam) / lam
    a = scipy.linalg.cho_solve(scipy.linalg.cho_factor(kernel + d * np.eye(n), lower=True), cross.T).T
    u = (1 - scale * a.sum(axis=1)) / n if record["intercept_from_labels"] else 0.0
    weights = scale * a + np.asarray(u).reshape(-1, 1)
    return np.sum(weights * weights, axis=1)


@pytest.mark.parametrize("landmarks, rtol", [(None, 1e-8), (300, 1e-6), (1000, 1e-6)])
def test_standard_errors_are_the_smoother_norms(data, fitted, landmarks, rtol):
    features, label = data
    inference = BoulevardInference.fit(fitted, matrix(features[:300]), None, 0.25, landmarks, 3)
    query = features[250:450]
    expected = np.sqrt(reference_norms(fitted, features[:300], query)) * np.sqrt(0.25)
    np.testing.assert_allclose(inference.standard_errors(matrix(query)), expected, rtol=rtol)
    assert inference.noise_variance == 0.25


@pytest.mark.parametrize("slots, base_score", [(2, 0.0), (3, 0.0), (3, None)])
def test_parallel_tree_norms_are_those_of_unit_label_refits(data, slots, base_score):
    """With tree slots the refit is linear in the labels: refits on the unit
    vectors give every training row's smoother weight at each query row."""
    features, label = data
    params = {"booster": "boulevard", "num_parallel_tree": slots, "eta": 1.0, "max_depth": 3, "seed": 7}
    if base_score is not None:
        params["base_score"] = base_score
    model, _ = train({"params": Params(params), "dtrain": labelled(features[:300], label[:300]),
                      "num_boost_round": 12})
    rows, query = features[300:360], matrix(features[500:540])
    n = len(rows)
    at_zero = honest_refit(model, labelled(rows, np.zeros(n))).predict(query, "value").astype(np.float64)
    weights = np.stack([honest_refit(model, labelled(rows, np.eye(n)[i])).predict(query, "value") - at_zero
                        for i in range(n)], axis=1)
    inference = BoulevardInference.fit(honest_refit(model, labelled(rows, label[300:360])), matrix(rows), None, 1.0,
                                       None, 0)
    np.testing.assert_allclose(inference.standard_errors(query) ** 2, np.sum(weights ** 2, axis=1), rtol=1e-5)
    # Any block split gives the same bits.
    alone = [inference.standard_errors(matrix(features[i:i + 1]))[0] for i in range(500, 540)]
    assert inference.standard_errors(query).tobytes() == np.array(alone).tobytes()


def test_a_block_of_33_rows_equals_the_rows_one_at_a_time(data, fitted):
    features, _ = data
    for landmarks in (None, 120):
        inference = BoulevardInference.fit(fitted, matrix(features[:300]), None, 1.0, landmarks, 0)
        together = inference.standard_errors(matrix(features[300:333]))
        alone = [inference.standard_errors(matrix(features[i:i + 1]))[0] for i in range(300, 333)]
        assert together.tobytes() == np.array(alone).tobytes()


def test_noise_sources(data, fitted):
    features, label = data
    train_rows = labelled(features[:300], label[:300])
    holdout = labelled(features[300:500], label[300:500])
    residual = np.mean((label[:300] - fitted.predict(matrix(features[:300]), "value").astype(np.float64)) ** 2)
    held = np.mean((label[300:500] - fitted.predict(matrix(features[300:500]), "value").astype(np.float64)) ** 2)
    assert BoulevardInference.fit(fitted, train_rows, None, None, None, 0).noise_variance == pytest.approx(residual)
    # Holdout and known noise need no training labels.
    assert BoulevardInference.fit(fitted, matrix(features[:300]), holdout, None, None, 0).noise_variance == \
        pytest.approx(held)


def test_intervals_from_the_norms(data, fitted):
    features, label = data
    inference = BoulevardInference.fit(fitted, matrix(features[:300]), None, 0.5, None, 0)
    query = matrix(features[500:560])
    prediction = fitted.predict(query, "value").astype(np.float64)
    norms = inference.standard_errors(query) ** 2 / 0.5
    z = scipy.stats.norm.ppf(0.95)
    for method, half in [(inference.confidence_intervals, np.sqrt(norms * 0.5) * z),
                         (inference.prediction_intervals, np.sqrt((norms + 1) * 0.5) * z),
                         (inference.reproduction_intervals, np.sqrt(norms * 1.0) * z)]:
        intervals = method(query, 0.1)
        assert intervals.shape == (60, 2) and intervals.dtype == np.float64
        np.testing.assert_allclose(intervals, np.stack([prediction - half, prediction + half], axis=1), rtol=1e-12)


def test_calibrated_intervals_rescale_by_the_conformal_quantile(data, fitted):
    features, label = data
    holdout_features, holdout_label = features[300:500], label[300:500]
    inference = BoulevardInference.fit(fitted, matrix(features[:300]), labelled(holdout_features, holdout_label),
                                       None, None, 0)
    alpha = 0.1
    lo, hi = inference.prediction_intervals(matrix(holdout_features), alpha).T
    scores = np.abs(holdout_label.astype(np.float64) - (lo + hi) / 2) / ((hi - lo) / 2)
    n = len(scores)
    q = np.sort(scores)[n - int(np.floor(alpha * (n + 1)))]
    query = matrix(features[500:520])
    plo, phi = inference.prediction_intervals(query, alpha).T
    mid, half = (plo + phi) / 2, (phi - plo) / 2 * q
    np.testing.assert_allclose(inference.calibrated_prediction_intervals(query, alpha),
                               np.stack([mid - half, mid + half], axis=1), rtol=1e-12)
    # Too few holdout rows for the level: every interval is unbounded.
    few = BoulevardInference.fit(fitted, matrix(features[:300]), labelled(features[300:305], label[300:305]),
                                 None, None, 0)
    assert np.all(few.calibrated_prediction_intervals(query, alpha) == [-np.inf, np.inf])


def test_refusals(data, fitted):
    features, label = data
    train_rows = matrix(features[:300])
    gbtree, _ = train({"params": Params({"max_depth": 2}), "dtrain": labelled(features[:50], label[:50]),
                       "num_boost_round": 1})
    empty_model, _ = train({"params": Params({"booster": "boulevard"}), "dtrain": labelled(features[:50], label[:50]),
                            "num_boost_round": 0})
    inference = BoulevardInference.fit(fitted, train_rows, None, 1.0, None, 0)
    weighted = matrix(features[:300], weight=np.r_[np.ones(299), 2.0].astype(np.float32))
    with_margin = matrix(features[:300], base_margin=np.zeros(300, dtype=np.float32))
    cases = [
        (lambda: BoulevardInference.fit(gbtree, train_rows, None, 1.0, None, 0), IncompatibleModelError,
         "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`"),
        (lambda: BoulevardInference.fit(empty_model, train_rows, None, 1.0, None, 0), IncompatibleModelError,
         "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows"),
        (lambda: BoulevardInference.fit(fitted, train_rows, None, None, None, 0), InvalidDataError,
         "invalid train: needs labels"),
        (lambda: BoulevardInference.fit(fitted, train_rows, None, 0.0, None, 0), LorvaneError,
         "invalid parameter `noise`: the noise variance must be finite and > 0, got 0"),
        (lambda: BoulevardInference.fit(fitted, train_rows, None, float("nan"), None, 0), LorvaneError,
         "invalid parameter `noise`: the noise variance must be finite and > 0, got NaN"),
        (lambda: BoulevardInference.fit(fitted, train_rows, None, -2.5, None, 0), LorvaneError,
         "invalid parameter `noise`: the noise variance must be finite and > 0, got -2.5"),
        (lambda: BoulevardInference.fit(fitted, train_rows, matrix(features[:10]), None, None, 0), InvalidDataError,
         "invalid holdout: needs labels"),
        (lambda: BoulevardInference.fit(fitted, weighted, None, 1.0, None, 0), InvalidDataError,
         "invalid train: row weights other than 1 are not supported: Boulevard inference assumes equal noise per "
         "row"),
        (lambda: BoulevardInference.fit(fitted, matrix(features[:200]), None, 1.0, None, 0), InvalidDataError,
         None),
        (lambda: BoulevardInference.fit(fitted, train_rows, labelled(features[:9], label[:9]), 1.0, None, 0),
         LorvaneError, "pass either holdout rows or a known noise_variance, not both"),
        (lambda: BoulevardInference.fit(fitted, train_rows, None, 1.0, 0, 0), LorvaneError,
         "landmarks must be at least 1, got 0"),
        (lambda: inference.standard_errors(matrix(features[:5, :3])), LorvaneError,
         "dimension mismatch: data (expected 4, got 3)"),
        (lambda: inference.standard_errors(with_margin), InvalidDataError,
         "invalid data: base margins are not supported by Boulevard inference"),
        (lambda: inference.confidence_intervals(train_rows, 1.0), LorvaneError,
         "invalid parameter `alpha`: must be in (0, 1), got 1"),
        (lambda: inference.prediction_intervals(train_rows, float("nan")), LorvaneError,
         "invalid parameter `alpha`: must be in (0, 1), got NaN"),
        (lambda: inference.calibrated_prediction_intervals(train_rows, 0.1), LorvaneError,
         "invalid parameter `noise`: calibrated intervals need `holdout` rows"),
        (lambda: honest_refit(gbtree, labelled(features[:50], label[:50])), IncompatibleModelError,
         "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or "
         "`booster = ebm` with `ebm_boulevard`)"),
        (lambda: honest_refit(fitted, matrix(features[:50])), InvalidDataError, "invalid values: needs labels"),
    ]
    for action, cls, text in cases:
        with pytest.raises(cls) as caught:
            action()
        if text is None:
            assert "was grown on" in str(caught.value) and "(or refit on)" in str(caught.value)
        else:
            assert str(caught.value) == text
    for action in [lambda: BoulevardInference.fit(fitted, train_rows, None, 1.0, None, None),
                   lambda: BoulevardInference.fit(fitted, "rows", None, 1.0, None, 0),
                   lambda: honest_refit(object(), train_rows)]:
        with pytest.raises(TypeError):
            action()


def test_exact_solver_refuses_8193_rows():
    rng = np.random.default_rng(5)
    features = rng.uniform(size=(8193, 2)).astype(np.float32)
    model, _ = train({"params": Params({"booster": "boulevard", "max_depth": 1}),
                      "dtrain": labelled(features, features[:, 0]), "num_boost_round": 1})
    with pytest.raises(LorvaneError) as caught:
        BoulevardInference.fit(model, matrix(features), None, 1.0, None, 0)
    assert str(caught.value) == ("invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; "
                                 "pass `landmarks` to use the Nyström solver")


NYSTROM_UNDER_BUDGET = """
import resource, sys
import numpy as np
from lorvane import BoulevardInference, DMatrix, LorvaneError, Params, train

features = np.random.default_rng(5).uniform(size=(8193, 2)).astype(np.float32)
rows = DMatrix.dense(features, np.nan, {"categorical": None, "label": features[:, 0].copy()})
model, _ = train({"params": Params({"booster": "boulevard", "max_depth": 1}), "dtrain": rows, "num_boost_round": 1})
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
# Room for the refusal, not for 8193 x 8193 landmark values (537 MB).
resource.setrlimit(resource.RLIMIT_AS, (mapped + 256 * 2**20, resource.RLIM_INFINITY))
try:
    BoulevardInference.fit(model, rows, None, 1.0, int(sys.argv[1]), 0)
except LorvaneError as error:
    print(type(error).__name__, error)
"""


@pytest.mark.parametrize("landmarks", [8193, 10**6])
def test_nystrom_refuses_more_than_8192_landmarks_within_a_small_allocation_budget(landmarks):
    done = subprocess.run([sys.executable, "-c", NYSTROM_UNDER_BUDGET, str(landmarks)], capture_output=True,
                          text=True, timeout=120)
    assert done.stdout.strip() == (
        f"LorvaneError invalid parameter `solver`: the Nyström solver factors at most 8192 landmarks, got "
        f"{landmarks}; pass at most 8192 `landmarks`"), done.stderr[-2000:]


def tree_nodes(model):
    return [tree["nodes"] for tree in json.loads(model.save("json"))["trees"]]


def test_honest_refit(data, fitted):
    features, label = data
    values = labelled(features[300:500], label[300:500])
    before = fitted.save("binary")
    first = honest_refit(fitted, values)
    assert honest_refit(fitted, values).save("binary") == first.save("binary")
    assert fitted.save("binary") == before
    assert isinstance(first, lorvane.Booster)
    old, new = tree_nodes(fitted), tree_nodes(first)
    for old_nodes, new_nodes in zip(old, new):
        assert new_nodes[0]["sum_hess"] == 200.0
        for a, b in zip(old_nodes, new_nodes):
            assert (a["left"], a["right"], a["split_feature"], a["split_cond"]) == \
                (b["left"], b["right"], b["split_feature"], b["split_cond"])
            if b["left"] != -1:
                assert b["sum_hess"] == new_nodes[b["left"]]["sum_hess"] + new_nodes[b["right"]]["sum_hess"]
    assert first.base_margins == pytest.approx([np.mean(label[300:500])], rel=1e-6)
    # The refit model is accepted with its refit rows as training rows.
    inference = BoulevardInference.fit(first, matrix(features[300:500]), None, 1.0, None, 0)
    assert np.all(np.isfinite(inference.standard_errors(matrix(features[:50]))))


def test_refit_on_the_training_rows_reproduces_the_predictions(data):
    features, label = data
    train_rows = labelled(features[:300], label[:300])
    model, _ = train({"params": Params({"booster": "boulevard", "max_depth": 3, "eta": 0.7, "lambda": 2.0}),
                      "dtrain": train_rows, "num_boost_round": 12})
    refit = honest_refit(model, train_rows)
    np.testing.assert_allclose(refit.predict(matrix(features), "value"), model.predict(matrix(features), "value"),
                               rtol=1e-5, atol=1e-5)


def test_python_surface(data, fitted):
    names = lorvane._lorvane.__all__
    assert names.index("honest_refit") == names.index("BoulevardInference") + 1
    assert lorvane.BoulevardInference is BoulevardInference and "honest_refit" in lorvane.__all__
    assert BoulevardInference.__module__ == "lorvane._lorvane"
    assert BoulevardInference.__doc__ == "The leaf-kernel variance machinery of one Boulevard model."
    assert str(inspect.signature(BoulevardInference.fit)) == \
        "(booster, train, holdout, noise_variance, landmarks, seed)"
    assert str(inspect.signature(honest_refit)) == "(booster, values)"
    assert BoulevardInference.calibrated_prediction_intervals.__text_signature__ == "($self, data, alpha)"
    assert honest_refit.__doc__.startswith("Refits every leaf of the Boulevard model `booster`")
    with pytest.raises(TypeError):
        BoulevardInference()

    features, _ = data
    inference = BoulevardInference.fit(fitted, matrix(features[:300]), None, 1.0, None, 0)
    query = matrix(features[:400])
    expected = inference.standard_errors(query)
    results = in_threads(4, lambda slot: inference.standard_errors(query))
    assert all(result.tobytes() == expected.tobytes() for result in results)
