import re

import numpy as np
import pytest
from mapie.regression import ConformalizedQuantileRegressor, SplitConformalRegressor
from sklearn.base import BaseEstimator, RegressorMixin

import lorvane
from lorvane import ConformalizedQuantile, DMatrix, Params, SplitConformal, train

from thread_helpers import in_threads

NO_INFO = {"categorical": None}
F32_INF = np.float32(np.inf)


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, dict(NO_INFO, **info))


def fit(features, label, rounds=15, **params):
    booster, _ = train({
        "params": Params(dict(params, max_depth=3, eta=0.3)),
        "dtrain": matrix(features, label=label),
        "num_boost_round": rounds,
    })
    return booster


@pytest.fixture(scope="module")
def data():
    """Training rows and a pool of 1,000 held-out rows, heteroscedastic noise."""
    rng = np.random.default_rng(23)
    features = rng.normal(size=(2000, 4)).astype(np.float32)
    noise = rng.normal(size=2000) * (0.3 + np.abs(features[:, 2]))
    label = (features[:, 0] + 0.5 * features[:, 1] ** 2 + noise).astype(np.float32)
    return features[:1000], label[:1000], features[1000:], label[1000:]


@pytest.fixture(scope="module")
def models(data):
    features, label, _, _ = data
    return {
        "mean": fit(features, label, objective="reg:squarederror"),
        "lower": fit(features, label, objective="reg:quantileerror", quantile_alpha=0.05),
        "upper": fit(features, label, objective="reg:quantileerror", quantile_alpha=0.95),
        "both": fit(features, label, objective="reg:quantileerror", quantile_alpha=[0.05, 0.95]),
        "normal": fit(features, label, objective="dist:normal"),
        "softprob": fit(features, (label > 0).astype(np.float32) + (label > 1), objective="multi:softprob",
                        num_class=3, rounds=3),
    }


def predictions(booster, features):
    return booster.predict(matrix(features), "value").astype(np.float64)


class Prefit(RegressorMixin, BaseEstimator):
    """A fitted scikit-learn regressor over one output of a booster."""

    def __init__(self, booster=None, output=None):
        self.booster = booster
        self.output = output
        self.fitted_ = True

    def fit(self, features, label):
        return self

    def predict(self, features):
        values = predictions(self.booster, features)
        return values if self.output is None else values[:, self.output]


def order_statistic(scores, alpha):
    """The rank-ceil((1 - alpha)(n + 1)) score, or inf."""
    n = len(scores)
    k = int(np.floor(alpha * (n + 1)))
    return np.inf if k < 1 else np.sort(scores)[n - k]


def assert_score(calibrated, scores, alpha):
    expected = order_statistic(scores, alpha)
    assert calibrated in (expected, np.nextafter(expected, np.inf))


def assert_outward(intervals, lower64, upper64):
    """Each end is the nearest float32 at or outside the float64 end."""
    assert intervals.dtype == np.float32 and intervals.shape == (len(lower64), 2)
    lower, upper = intervals[:, 0], intervals[:, 1]
    assert np.all(lower.astype(np.float64) <= lower64)
    assert np.all(np.nextafter(lower, F32_INF).astype(np.float64) > lower64)
    assert np.all(upper.astype(np.float64) >= upper64)
    assert np.all(np.nextafter(upper, -F32_INF).astype(np.float64) < upper64)


def assert_encloses_within_a_step(ours, theirs):
    """Our float32 ends enclose MAPIE's float64 ends, at most one float32 step outside them."""
    lower, upper = ours[:, 0].astype(np.float64), ours[:, 1].astype(np.float64)
    step = np.spacing(np.abs(theirs).astype(np.float32)).astype(np.float64)
    assert np.all(lower <= theirs[:, 0]) and np.all(upper >= theirs[:, 1])
    assert np.all(theirs[:, 0] - lower <= step[:, 0]) and np.all(upper - theirs[:, 1] <= step[:, 1])


CALIBRATION = slice(0, 500)
TEST = slice(500, 1000)


@pytest.mark.parametrize("alpha", [0.1, 0.2])
def test_split_conformal_matches_mapie(data, models, alpha):
    _, _, pool, pool_label = data
    booster = models["mean"]
    split = SplitConformal.calibrate(booster, matrix(pool[CALIBRATION], label=pool_label[CALIBRATION]), alpha)
    assert (split.alpha, split.n_calibration) == (alpha, 500)
    scores = np.abs(pool_label[CALIBRATION].astype(np.float64) - predictions(booster, pool[CALIBRATION]))
    assert_score(split.half_width, scores, alpha)
    ours = split.predict_interval(matrix(pool[TEST]))
    centre = predictions(booster, pool[TEST])
    assert_outward(ours, centre - split.half_width, centre + split.half_width)

    mapie = SplitConformalRegressor(Prefit(booster), confidence_level=1 - alpha, prefit=True)
    mapie.conformalize(pool[CALIBRATION], pool_label[CALIBRATION].astype(np.float64))
    _, theirs = mapie.predict_interval(pool[TEST])
    assert_encloses_within_a_step(ours, theirs[:, :, 0])


@pytest.mark.parametrize("alpha", [0.1, 0.2])
def test_conformalized_quantile_matches_mapie(data, models, alpha):
    _, _, pool, pool_label = data
    calibration = matrix(pool[CALIBRATION], label=pool_label[CALIBRATION])
    from_pair = ConformalizedQuantile.calibrate((models["lower"], models["upper"]), calibration, alpha)
    from_outputs = ConformalizedQuantile.calibrate_outputs(models["both"], (0, 1), calibration, alpha)
    label = pool_label[CALIBRATION].astype(np.float64)
    for record, lower_model, upper_model in [
        (from_pair, Prefit(models["lower"]), Prefit(models["upper"])),
        (from_outputs, Prefit(models["both"], 0), Prefit(models["both"], 1)),
    ]:
        assert (record.alpha, record.n_calibration) == (alpha, 500)
        lower, upper = lower_model.predict(pool[CALIBRATION]), upper_model.predict(pool[CALIBRATION])
        assert_score(record.correction, np.maximum(lower - label, label - upper), alpha)
        ours = record.predict_interval(matrix(pool[TEST]))
        assert_outward(ours, lower_model.predict(pool[TEST]) - record.correction,
                       upper_model.predict(pool[TEST]) + record.correction)

        mapie = ConformalizedQuantileRegressor([lower_model, upper_model, Prefit(models["mean"])],
                                               confidence_level=1 - alpha, prefit=True)
        mapie.conformalize(pool[CALIBRATION], label)
        _, theirs = mapie.predict_interval(pool[TEST], symmetric_correction=True)
        assert_encloses_within_a_step(ours, theirs[:, :, 0])


def outward_float32(values, direction):
    """Each float64 value rounded to the nearest float32 at or beyond it in `direction` (+1 or -1)."""
    nearest = values.astype(np.float32)
    wrong_side = (nearest.astype(np.float64) - values) * direction < 0
    return np.where(wrong_side, np.nextafter(nearest, np.float32(direction * np.inf)), nearest)


def test_distribution_band(data, models):
    _, _, pool, pool_label = data
    alpha = 0.1
    booster = models["normal"]
    record = ConformalizedQuantile.calibrate_distribution(
        booster, matrix(pool[CALIBRATION], label=pool_label[CALIBRATION]), alpha)

    def band(rows):
        distributions = booster.predict_distribution(matrix(rows))
        return (outward_float32(distributions.quantile(alpha / 2), -1).astype(np.float64),
                outward_float32(distributions.quantile(1 - alpha / 2), +1).astype(np.float64))

    lower, upper = band(pool[CALIBRATION])
    label = pool_label[CALIBRATION].astype(np.float64)
    assert_score(record.correction, np.maximum(lower - label, label - upper), alpha)
    lower, upper = band(pool[TEST])
    assert_outward(record.predict_interval(matrix(pool[TEST])), lower - record.correction,
                   upper + record.correction)


def test_coverage_over_random_splits(data, models):
    _, _, pool, pool_label = data
    rng = np.random.default_rng(7)
    whole = matrix(pool, label=pool_label)
    coverage = {"split": [], "cqr": []}
    for _ in range(100):
        order = rng.permutation(len(pool))
        calibration, test = whole.select_rows(order[:500]), whole.select_rows(order[500:])
        truth = pool_label[order[500:]]
        for name, record in [
            ("split", SplitConformal.calibrate(models["mean"], calibration, 0.1)),
            ("cqr", ConformalizedQuantile.calibrate((models["lower"], models["upper"]), calibration, 0.1)),
        ]:
            interval = record.predict_interval(test)
            coverage[name].append(np.mean((interval[:, 0] <= truth) & (truth <= interval[:, 1])))
    for name, values in coverage.items():
        assert 0.89 <= np.mean(values) <= 0.912, name


def test_too_few_rows_give_unbounded_intervals(data, models):
    _, _, pool, pool_label = data
    nine = matrix(pool[:9], label=pool_label[:9])
    unbounded = np.array([[-np.inf, np.inf]] * 4, dtype=np.float32)
    split = SplitConformal.calibrate(models["mean"], nine, 0.05)
    assert split.half_width == np.inf
    np.testing.assert_array_equal(split.predict_interval(matrix(pool[:4])), unbounded)
    for record in [
        ConformalizedQuantile.calibrate((models["lower"], models["upper"]), nine, 0.05),
        ConformalizedQuantile.calibrate_distribution(models["normal"], nine, 0.05),
    ]:
        assert record.correction == np.inf
        np.testing.assert_array_equal(record.predict_interval(matrix(pool[:4])), unbounded)
        with pytest.raises(lorvane.LorvaneError, match="prediction feature count"):
            record.predict_interval(matrix(pool[:4, :3]))
    # The band is still checked against the calibration rows.
    with pytest.raises(lorvane.IncompatibleModelError, match="`reg:squarederror` does not predict distributions"):
        ConformalizedQuantile.calibrate_distribution(models["mean"], nine, 0.05)


def test_refusals(data, models):
    _, _, pool, pool_label = data
    features, label = pool[:20], pool_label[:20]
    good = matrix(features, label=label)
    mean, both = models["mean"], models["both"]
    pair = (models["lower"], models["upper"])
    unequal = np.r_[1.0, [2.0] * 19].astype(np.float32)
    cases = [
        (lambda: SplitConformal.calibrate(mean, matrix(features), 0), lorvane.LorvaneError,
         "^" + re.escape("invalid parameter `alpha`: miscoverage level must be in (0, 1), got 0") + "$"),
        (lambda: SplitConformal.calibrate(mean, matrix(features), 1.0), lorvane.LorvaneError, "got 1$"),
        (lambda: ConformalizedQuantile.calibrate(pair, matrix(features), float("nan")), lorvane.LorvaneError,
         "got NaN$"),
        (lambda: SplitConformal.calibrate(mean, matrix(features), 0.1), lorvane.LorvaneError,
         "^empty dataset: conformal calibration set has no labels$"),
        (lambda: SplitConformal.calibrate(mean, matrix(features, label=np.stack([label, label], 1)), 0.1),
         lorvane.InvalidDataError, "got a 2-column label matrix"),
        (lambda: SplitConformal.calibrate(mean, matrix(features, label=label, weight=unequal), 0.1),
         lorvane.InvalidDataError, "does not support non-uniform instance weights"),
        (lambda: SplitConformal.calibrate(models["softprob"], good, 0.1), lorvane.IncompatibleModelError,
         r"^incompatible model for `model`: expected a single-output model, got 3 outputs$"),
        (lambda: ConformalizedQuantile.calibrate_outputs(both, (1, 1), good, 0.1), lorvane.LorvaneError,
         "^invalid parameter `upper_output`: must differ from lower_output$"),
        (lambda: ConformalizedQuantile.calibrate_outputs(both, (0, 5), good, 0.1), lorvane.IncompatibleModelError,
         "for `upper_output`: output index 5 is out of range for a model with 2 outputs"),
        (lambda: ConformalizedQuantile.calibrate_outputs(mean, (1, 1), good, 0.1), lorvane.IncompatibleModelError,
         "for `lower_output`: output index 1 is out of range for a model with 1 outputs"),
        (lambda: ConformalizedQuantile.calibrate(list(pair), good, 0.1), TypeError, None),
        (lambda: ConformalizedQuantile.calibrate(pair + (mean,), good, 0.1), TypeError, None),
        (lambda: ConformalizedQuantile.calibrate((mean, good), good, 0.1), TypeError, None),
        (lambda: ConformalizedQuantile.calibrate_outputs(both, [0, 1], good, 0.1), TypeError, None),
        (lambda: SplitConformal.calibrate(good, good, 0.1), TypeError, None),
        (lambda: SplitConformal.calibrate(mean, good, "0.1"), TypeError, None),
        (lambda: ConformalizedQuantile.calibrate((mean, fit(features[:, :3], label, rounds=1)), good, 0.1),
         lorvane.LorvaneError, r"^dimension mismatch: upper quantile model feature count \(expected 4, got 3\)$"),
        (lambda: ConformalizedQuantile.calibrate_distribution(mean, good, 0.1), lorvane.IncompatibleModelError,
         "for `objective`: `reg:squarederror` does not predict distributions"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    # Equal weights of any value are accepted, as is one booster twice.
    equal = matrix(features, label=label, weight=np.full(20, 2.0, dtype=np.float32))
    assert SplitConformal.calibrate(mean, equal, 0.5).half_width == SplitConformal.calibrate(mean, good, 0.5).half_width
    assert ConformalizedQuantile.calibrate((mean, mean), good, 0.5).n_calibration == 20


def test_threads_share_one_calibrator(data, models):
    _, _, pool, pool_label = data
    record = ConformalizedQuantile.calibrate((models["lower"], models["upper"]),
                                             matrix(pool[:500], label=pool_label[:500]), 0.1)
    test = matrix(np.tile(pool, (4, 1)))
    expected = record.predict_interval(test)

    def work(slot):
        for _ in range(4):
            record.predict_interval(test)
        return record.predict_interval(test)

    for result in in_threads(4, work):
        np.testing.assert_array_equal(result, expected)


def test_surface():
    assert SplitConformal.__doc__ == ("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\n"
                                      "model.")
    assert ConformalizedQuantile.__doc__ == ("Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` "
                                             "adjusted\nto `[q_lo(x) - Q, q_hi(x) + Q]`.")
    signatures = {
        SplitConformal.calibrate: "(booster, calibration, alpha)",
        SplitConformal.predict_interval: "($self, data)",
        ConformalizedQuantile.calibrate: "(models, calibration, alpha)",
        ConformalizedQuantile.calibrate_outputs: "(booster, outputs, calibration, alpha)",
        ConformalizedQuantile.calibrate_distribution: "(booster, calibration, alpha)",
        ConformalizedQuantile.predict_interval: "($self, data)",
    }
    for method, signature in signatures.items():
        assert method.__text_signature__ == signature
    assert ConformalizedQuantile.calibrate_distribution.__doc__ == (
        "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\nquantiles.")
    assert SplitConformal.calibrate.__doc__ == (
        "Calibrates `booster` on the labelled rows of `calibration` at\nmiscoverage `alpha`.")
    for cls in (SplitConformal, ConformalizedQuantile):
        assert cls.__module__ == "lorvane._lorvane"
        with pytest.raises(TypeError):
            cls()
