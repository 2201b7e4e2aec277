import time

import numpy as np
import pytest
import sklearn.model_selection
import xgboost

from lorvane import DMatrix, LorvaneError, OrderedTargetEncoder, Params, cv, forward_chaining, k_fold, purged_forward, train
from thread_helpers import interrupt_after


def matrix(features, **info):
    return DMatrix.dense(features, np.nan, dict({"categorical": None}, **info))


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(5)
    features = rng.integers(0, 20, size=(300, 4)).astype(np.float32)
    label = (features[:, 0] - 0.5 * features[:, 1] + rng.normal(size=300)).astype(np.float32)
    return features, label


# --- fold schemes ------------------------------------------------------------------


@pytest.mark.parametrize("n", [2, 3, 7, 10, 31])
def test_forward_chaining_equals_time_series_split(n):
    for k in range(1, 6):
        for gap in range(0, 5):
            try:
                expected = [(tr, te) for tr, te in
                             sklearn.model_selection.TimeSeriesSplit(n_splits=k, gap=gap).split(np.zeros(n))]
            except ValueError:
                expected = None
            if k < 2:
                expected = None  # scikit-learn refuses a single split; checked below
            try:
                got = forward_chaining(n, k, gap)
            except LorvaneError:
                got = None
            if k < 2:
                continue
            assert (got is None) == (expected is None), (n, k, gap)
            if got is None:
                continue
            assert len(got) == len(expected)
            for (train_rows, test_rows), (tr, te) in zip(got, expected):
                assert train_rows.dtype == np.int64 and test_rows.dtype == np.int64
                np.testing.assert_array_equal(train_rows, tr)
                np.testing.assert_array_equal(test_rows, te)


def test_k_fold_sizes_equal_kfold_and_partition_rows():
    for n, k in [(5, 2), (10, 3), (31, 4), (8, 8)]:
        folds = k_fold(n, k, 11)
        expected = [len(te) for _, te in sklearn.model_selection.KFold(n_splits=k).split(np.zeros(n))]
        assert [len(te) for _, te in folds] == expected
        assert sorted(np.concatenate([te for _, te in folds]).tolist()) == list(range(n))
        for tr, te in folds:
            assert sorted(np.concatenate([tr, te]).tolist()) == list(range(n))
        assert all(np.array_equal(a[1], b[1]) for a, b in zip(folds, k_fold(n, k, 11)))


def test_purged_forward_keeps_only_rows_decided_and_labelled_before_the_block():
    rng = np.random.default_rng(3)
    decision = np.sort(rng.integers(0, 60, size=200)).astype(np.int64)
    label_end = decision + rng.integers(0, 6, size=200)
    folds = purged_forward(decision, label_end, 0.4, 3, 20)
    assert len(folds) == 3
    for tr, te in folds:
        start = decision[te].min()
        assert np.all(decision[tr] < start) and np.all(label_end[tr] <= start)
        kept = np.flatnonzero((decision < start) & (label_end <= start))
        np.testing.assert_array_equal(tr, kept)
    assert len(folds[0][0]) >= 20
    tests = np.concatenate([te for _, te in folds])
    np.testing.assert_array_equal(tests, np.arange(200 - len(tests), 200))  # decisions are sorted


@pytest.mark.parametrize("call, text", [
    (lambda: k_fold(5, 1, 0), "invalid parameter `nfold`: must be >= 2"),
    (lambda: forward_chaining(3, 3, 0), "invalid parameter `n_splits`: 3 rows do not fill 3 + 1 blocks"),
    (lambda: forward_chaining(10, 3, 4),
     "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"),
    (lambda: purged_forward(np.arange(10), np.arange(10), 1.0, 2, 0),
     "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 1 and 2"),
])
def test_fold_refusals(call, text):
    with pytest.raises(LorvaneError) as raised:
        call()
    assert str(raised.value) == text


def test_purged_forward_needs_contiguous_int64():
    times = np.arange(20, dtype=np.int64)
    with pytest.raises(TypeError, match="decision_at must be a C-contiguous array"):
        purged_forward(times[::2], times[:10], 0.3, 1, 0)
    with pytest.raises(TypeError):
        purged_forward(times.astype(np.int32), times, 0.3, 1, 0)


# --- cross-validation ----------------------------------------------------------------

PARAMS = {"max_depth": 3, "eta": 0.3, "tree_method": "hist", "max_bin": 64, "base_score": 0.5,
          "eval_metric": ["mae", "rmse"]}


def xgboost_cv(features, label, folds, rounds, early=None):
    return xgboost.cv(dict(PARAMS, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), rounds,
                      folds=[(tr, te) for tr, te in folds], early_stopping_rounds=early, as_pandas=False)


@pytest.mark.parametrize("scheme", ["k_fold", "forward"])
def test_cv_equals_xgboost_cv(dataset, scheme):
    features, label = dataset
    folds = k_fold(300, 3, 1) if scheme == "k_fold" else forward_chaining(300, 3, 5)
    results = cv(Params(PARAMS), matrix(features, label=label), 12, folds)
    reference = xgboost_cv(features, label, folds, 12)
    assert [name for name, _, _ in results] == ["mae", "rmse"]
    for name, means, stds in results:
        np.testing.assert_allclose(means, reference[f"test-{name}-mean"], rtol=1e-5)
        np.testing.assert_allclose(stds, reference[f"test-{name}-std"], rtol=1e-5, atol=1e-7)


def test_cv_equals_per_fold_training(dataset):
    features, label = dataset
    folds = k_fold(300, 4, 9)
    results = cv(Params(PARAMS), matrix(features, label=label), 6, folds)
    per_fold = []
    for tr, te in folds:
        scores = []
        train({"params": Params(PARAMS), "dtrain": matrix(features[tr], label=label[tr]), "num_boost_round": 6,
               "evals": [(matrix(features[te], label=label[te]), "test")],
               "on_round": lambda i, s: scores.append([v for _, _, v in s])})
        per_fold.append(scores)
    per_fold = np.array(per_fold)  # folds x rounds x metrics
    for m, (_, means, stds) in enumerate(results):
        np.testing.assert_allclose(means, per_fold[:, :, m].mean(axis=0), rtol=1e-12)
        np.testing.assert_allclose(stds, per_fold[:, :, m].std(axis=0), rtol=1e-12, atol=1e-15)


def test_cv_early_stopping_cuts_every_metric_at_the_best_round(dataset):
    features, label = dataset
    noisy = label + np.random.default_rng(1).normal(scale=8, size=300).astype(np.float32)
    folds = k_fold(300, 3, 2)
    params = dict(PARAMS, eta=0.9, max_depth=6)
    results = cv(Params(params), matrix(features, label=noisy), 40, folds, early_stopping_rounds=3)
    reference = xgboost.cv(dict(params, nthread=1), xgboost.DMatrix(features, label=noisy, nthread=1), 40,
                           folds=folds, early_stopping_rounds=3, as_pandas=False)
    assert len(results[0][1]) == len(results[1][1]) == len(reference["test-rmse-mean"]) < 40
    np.testing.assert_allclose(results[1][1], reference["test-rmse-mean"], rtol=1e-5)
    # Patience never used up: still cut at the best round; XGBoost keeps every round.
    results = cv(Params(PARAMS), matrix(features, label=label), 10, folds, early_stopping_rounds=100)
    full = xgboost_cv(features, label, folds, 10)["test-rmse-mean"]
    best = int(np.argmin(full))
    assert len(results[1][1]) == best + 1
    np.testing.assert_allclose(results[1][1], full[:best + 1], rtol=1e-5)


def test_cv_target_stats_are_fitted_inside_each_fold(dataset):
    features, label = dataset
    encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=4, target="regression")
    folds = k_fold(300, 3, 6)
    params = {"max_depth": 3, "base_score": 0.5}
    results = cv(Params(params), matrix(features, label=label, categorical=[1]), 4, folds,
                 target_stats=(encoder, [1]))
    by_hand = []
    for tr, te in folds:
        encoded, fitted = encoder.fit_transform(matrix(features[tr], label=label[tr], categorical=[1]), [1])
        scores = []
        train({"params": Params(params), "dtrain": encoded, "num_boost_round": 4,
               "evals": [(fitted.transform(matrix(features[te], label=label[te], categorical=[1])), "test")],
               "on_round": lambda i, s: scores.append(s[0][2])})
        by_hand.append(scores)
    np.testing.assert_allclose(results[0][1], np.mean(by_hand, axis=0), rtol=1e-12)


def test_cv_refusals(dataset):
    features, label = dataset
    data = matrix(features, label=label)
    with pytest.raises(LorvaneError, match="^invalid parameter `early_stopping_rounds`: must be greater than zero$"):
        cv(Params(PARAMS), data, 3, k_fold(300, 2, 0), early_stopping_rounds=0)
    with pytest.raises(LorvaneError, match="^invalid parameter `folds`: fold 1 has no test rows$"):
        cv(Params(PARAMS), data, 3, [([0, 1], [2]), ([0, 1], [])])
    with pytest.raises(LorvaneError, match="^invalid parameter `folds`: no folds$"):
        cv(Params(PARAMS), data, 3, [])
    with pytest.raises(TypeError):
        cv(Params(PARAMS), data, 3, "folds")
    with pytest.raises(TypeError):
        cv(Params(PARAMS), data, 3, [([0], [1], [2])])
    with pytest.raises(TypeError):
        cv(Params(PARAMS), data, 3, k_fold(300, 2, 0), target_stats=(None, [0]))
    assert all(len(means) == 3 for _, means, _ in cv(Params(PARAMS), data, 3, [([0, 1, 2], (3, 4))]))


def test_cv_refuses_gblinear_with_its_own_message(dataset):
    features, label = dataset
    with pytest.raises(LorvaneError) as raised:
        cv(Params({"booster": "gblinear"}), matrix(features, label=label), 3, k_fold(300, 3, 0))
    assert str(raised.value) == ("invalid parameter `booster`: cross-validation does not support `gblinear`: it "
                                 "scores every fold's test rows after each round, and the linear booster scores no "
                                 "evaluation sets")


@pytest.mark.usefixtures("default_sigint")
def test_ctrl_c_stops_cv_within_a_round():
    # Uninterrupted, these folds train for seconds; a SIGINT at 0.5 s must end
    # the call within a round, not after the last fold.
    rng = np.random.default_rng(2)
    features = rng.normal(size=(4000, 8)).astype(np.float32)
    label = (features[:, 0] * features[:, 1] + rng.normal(size=4000)).astype(np.float32)
    data = matrix(features, label=label)
    params = Params({"max_depth": 8, "eta": 0.01, "nthread": 1})
    with interrupt_after(0.5) as sent:
        with pytest.raises(KeyboardInterrupt):
            cv(params, data, 2_000, k_fold(4000, 5, 0))
        stopped = time.monotonic()
    assert stopped - sent[0] < 1
    # Nothing is left behind: the next call runs normally.
    assert len(cv(params, data, 2, k_fold(4000, 2, 0))[0][1]) == 2


def test_signatures_and_registration_order():
    import inspect

    import lorvane
    assert str(inspect.signature(cv)) == \
        "(params, data, num_boost_round, folds, early_stopping_rounds=None, target_stats=None)"
    assert str(inspect.signature(purged_forward)) == \
        "(decision_at, label_end, validation_fraction, blocks, min_train)"
    assert k_fold.__doc__ == "Shuffled k-fold splits of `n_rows` rows."
    assert cv.__doc__.endswith("Ctrl-C stops\nit within a round and raises `KeyboardInterrupt`; nothing is returned.")
    names = lorvane._lorvane.__all__
    assert names[names.index("train"):][:6] == ["train", "train_with_budget", "cv", "k_fold", "forward_chaining",
                                                 "purged_forward"]
    assert names.index("Booster") < names.index("OnlineModel") == names.index("OnlineParams") - 1
    assert names.index("OnlineParams") < names.index("OrderedTargetEncoder")
    assert set(names) <= set(lorvane.__all__) | {"__version__"}
