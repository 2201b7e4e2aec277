import numpy as np
import pytest
import xgboost
from scipy import integrate, stats

import lorvane
from lorvane import DMatrix, Distributions, Params, train

NO_INFO = {"categorical": None}
ROWS = 25
COUNTS = ("dist:poisson", "dist:negbinomial")


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, dict(NO_INFO, **info))


@pytest.fixture(scope="module")
def features():
    return np.random.default_rng(3).normal(size=(400, 3)).astype(np.float32)


def labels_for(family, features):
    rng = np.random.default_rng(4)
    signal = 0.6 * features[:, 0] - 0.3 * features[:, 1]
    n = len(features)
    draws = {
        "dist:normal": signal + rng.normal(size=n) * (0.5 + np.abs(features[:, 2])),
        "dist:lognormal": np.exp(signal + rng.normal(size=n) * 0.5),
        "dist:gamma": rng.gamma(2.0, np.exp(signal) / 2.0),
        "dist:poisson": rng.poisson(np.exp(signal + 1.0)),
        "dist:negbinomial": rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(signal + 1.0))),
    }
    return draws[family].astype(np.float32)


FAMILIES = ["dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson", "dist:negbinomial"]


@pytest.fixture(scope="module", params=FAMILIES)
def fitted(request, features):
    """A family, its trained booster, the predicted distributions and the matching scipy distributions."""
    family = request.param
    booster, _ = train({
        "params": Params({"objective": family, "max_depth": 3, "eta": 0.3}),
        "dtrain": matrix(features, label=labels_for(family, features)),
        "num_boost_round": 10,
    })
    predicted = booster.predict_distribution(matrix(features[:ROWS]))
    first = predicted.params[:, 0]
    second = predicted.params[:, 1] if predicted.params.shape[1] == 2 else None
    reference = {
        "dist:normal": lambda: stats.norm(first, second),
        "dist:lognormal": lambda: stats.lognorm(s=second, scale=np.exp(first)),
        "dist:gamma": lambda: stats.gamma(a=second, scale=first / second),
        "dist:poisson": lambda: stats.poisson(first),
        "dist:negbinomial": lambda: stats.nbinom(n=second, p=second / (second + first)),
    }[family]()
    return family, booster, predicted, reference


def close(ours, theirs):
    np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-12)


def test_against_scipy(fitted, features):
    family, _, predicted, reference = fitted
    assert predicted.family == family and len(predicted) == ROWS
    # The distributions carry the model's spread: not all rows alike.
    assert np.ptp(predicted.params[:, 0]) > 0
    close(predicted.mean(), reference.mean())
    close(predicted.variance(), reference.var())
    close(predicted.std(), reference.std())
    y = labels_for(family, features)[:ROWS].astype(np.float64)
    close(predicted.cdf(y), reference.cdf(y))
    close(predicted.log_prob(y), reference.logpmf(y) if family in COUNTS else reference.logpdf(y))
    if family in COUNTS:
        # A deliberate difference from scipy, whose mass is 0 off the integers.
        assert np.all(np.isfinite(predicted.log_prob(np.full(ROWS, 2.5))))
    for q in (0.05, 0.5, 0.95):
        if family in COUNTS:
            np.testing.assert_array_equal(predicted.quantile(q), reference.ppf(q))
        else:
            close(predicted.quantile(q), reference.ppf(q))
    close(predicted.interval(0.0), np.stack([predicted.quantile(0.5)] * 2, axis=1))
    interval = predicted.interval(0.8)
    assert interval.shape == (ROWS, 2)
    close(interval, np.stack([predicted.quantile(0.1), predicted.quantile(0.9)], axis=1))
    if family in COUNTS:
        close(interval, np.stack([reference.ppf(0.1), reference.ppf(0.9)], axis=1))
    else:
        np.testing.assert_allclose(interval, np.stack(reference.interval(0.8), axis=1), rtol=1e-9)


def crps_by_integration(distribution, y, counts):
    """∫ (F(t) - 1{t >= y})² dt: a sum over the support for counts (y an integer)."""
    if counts:
        top = int(max(y, distribution.ppf(1 - 1e-15))) + 2
        support = np.arange(top)
        return float(np.sum((distribution.cdf(support) - (support >= y)) ** 2))
    below, _ = integrate.quad(lambda t: distribution.cdf(t) ** 2, -np.inf, y, limit=200, epsabs=1e-13)
    above, _ = integrate.quad(lambda t: distribution.sf(t) ** 2, y, np.inf, limit=200, epsabs=1e-13)
    return below + above


def test_crps_against_integration(fitted, features):
    family, _, predicted, reference = fitted
    y = np.round(labels_for(family, features)[:ROWS].astype(np.float64), 0 if family in COUNTS else 6)
    ours = predicted.crps(y)
    params = predicted.params
    for row in range(0, ROWS, 4):
        single = {
            "dist:normal": lambda p: stats.norm(p[0], p[1]),
            "dist:lognormal": lambda p: stats.lognorm(s=p[1], scale=np.exp(p[0])),
            "dist:gamma": lambda p: stats.gamma(a=p[1], scale=p[0] / p[1]),
            "dist:poisson": lambda p: stats.poisson(p[0]),
            "dist:negbinomial": lambda p: stats.nbinom(n=p[1], p=p[1] / (p[1] + p[0])),
        }[family](params[row])
        np.testing.assert_allclose(ours[row], crps_by_integration(single, y[row], family in COUNTS), rtol=1e-6)


def test_surface(fitted, features):
    family, booster, predicted, _ = fitted
    width = 1 if family == "dist:poisson" else 2
    assert predicted.params.shape == (ROWS, width) and predicted.params.dtype == np.float64
    assert len(predicted.param_names) == width
    assert repr(booster.predict_distribution(matrix(features[:3]))) == f"Distributions(family='{family}', rows=3)"
    y = np.arange(ROWS)
    close(predicted.cdf(y), predicted.cdf(y.astype(np.float64)))  # int64 is accepted
    close(predicted.cdf(list(y)), predicted.cdf(y.astype(np.float64)))
    close(predicted.cdf(y.astype(">f8")), predicted.cdf(y.astype(np.float64)))  # byte-swapped
    close(predicted.cdf(np.arange(2 * ROWS, dtype=np.float64)[::2]), predicted.cdf(2.0 * y))  # strides respected
    # Other element types are cast, a (rows, 1) column read as one value per
    # row, strided or not; NumPy reads what is no array.
    for same in (y.astype(np.float32), y.astype(object), y.reshape(-1, 1).astype(np.float64),
                 np.stack([y, 2 * y], axis=1).astype(np.float32)[:, :1], [str(value) for value in y]):
        close(predicted.cdf(same), predicted.cdf(y.astype(np.float64)))
    for bad in (np.array(["a"] * ROWS), np.array([{}] * ROWS, dtype=object)):
        with pytest.raises(TypeError, match="^expected a one-dimensional array of numbers, got ndarray"):
            predicted.cdf(bad)
    with pytest.raises(lorvane.LorvaneError, match=f"^y has {ROWS - 1} values for {ROWS} distributions$"):
        predicted.cdf(y[:-1])
    for bad in (np.zeros((ROWS, 2)), 1.0, "text"):
        with pytest.raises(TypeError):
            predicted.log_prob(bad)
    with pytest.raises(TypeError):
        predicted.quantile("0.5")
    assert np.all(np.isnan(predicted.quantile(1.5))) and np.all(np.isnan(predicted.quantile(float("nan"))))


def test_iteration_range_and_input_checks(fitted, features):
    family, booster, predicted, _ = fitted
    data = matrix(features[:ROWS])
    early = booster.predict_distribution(data, iteration_range=(0, 3))
    margin = booster.predict(data, "margin", iteration_range=(0, 3))
    first_margin = margin if margin.ndim == 1 else margin[:, 0]
    expected_first = first_margin if family in ("dist:normal", "dist:lognormal") else np.exp(first_margin)
    np.testing.assert_allclose(early.params[:, 0], expected_first, rtol=1e-6)
    assert not np.array_equal(early.params, predicted.params)
    np.testing.assert_array_equal(booster.predict_distribution(data, (0, 0)).params, predicted.params)
    with pytest.raises(lorvane.LorvaneError, match="prediction feature count"):
        booster.predict_distribution(matrix(features[:ROWS, :2]))
    with pytest.raises(TypeError):
        booster.predict_distribution(data, [0, 3])


def test_models_without_distributions(features):
    booster, _ = train({
        "params": Params({"objective": "reg:squarederror"}),
        "dtrain": matrix(features, label=features[:, 0].copy()),
        "num_boost_round": 2,
    })
    with pytest.raises(lorvane.IncompatibleModelError,
                       match="`reg:squarederror` does not predict distributions; train with a `dist:\\*` objective"):
        booster.predict_distribution(matrix(features))


def test_class_surface():
    assert lorvane.Distributions is Distributions and Distributions.__module__ == "lorvane"
    assert Distributions.__doc__ == (
        "The conditional distributions a ``dist:*`` model predicts, one per row\n"
        "(returned by ``Booster.predict_distribution``).\n\n"
        "Every summary is vectorized over the rows and returns a ``float64``\n"
        "array; methods taking ``y`` expect one value per row.")
    signatures = {"mean": "($self)", "variance": "($self)", "std": "($self)", "quantile": "($self, q)",
                  "interval": "($self, coverage)", "cdf": "($self, y)", "log_prob": "($self, y)", "crps": "($self, y)"}
    for name, signature in signatures.items():
        assert getattr(Distributions, name).__text_signature__ == signature
    assert Distributions.cdf.__doc__ == "``P(Y <= y)`` for every row, ``(rows,)``."
    assert Distributions.family.__doc__ == 'The objective naming the family, e.g. ``"dist:normal"``.'
    assert lorvane.Booster.predict_distribution.__text_signature__ == "($self, data, iteration_range=None)"
    assert lorvane.Booster.predict_distribution.__doc__ == "The distribution a `dist:*` model predicts for every row."
    with pytest.raises(TypeError):
        Distributions()


@pytest.mark.parametrize("units", [1.0, 1000.0])
def test_normal_location_learns_in_any_units(units):
    # With default parameters the location must fit a widely spread label as well as
    # squared error fits it: the step may not shrink with the label's variance.
    rng = np.random.default_rng(11)
    features = rng.normal(size=(1500, 4)).astype(np.float32)
    noise = 0.3 * rng.normal(size=1500) * (1.0 + np.abs(features[:, 2]))
    label = ((2.0 * features[:, 0] + np.sin(3.0 * features[:, 1]) + noise) * units).astype(np.float32)
    train_rows, test_rows = slice(0, 1000), slice(1000, None)

    def test_rmse(objective):
        booster, _ = train({"params": Params({"objective": objective, "max_depth": 4, "eta": 0.1}),
                            "dtrain": matrix(features[train_rows], label=label[train_rows]),
                            "num_boost_round": 150})
        margins = booster.predict(matrix(features[test_rows]), "margin")
        location = margins[:, 0] if margins.ndim == 2 else margins
        return float(np.sqrt(np.mean((location - label[test_rows]) ** 2)))

    assert test_rmse("dist:normal") <= 1.05 * test_rmse("reg:squarederror")


def location_rmse(booster, features, mean, rounds=None):
    margins = booster.predict(matrix(features), "margin", iteration_range=(0, rounds or 0))
    location = margins[:, 0] if margins.ndim == 2 else margins
    return float(np.sqrt(np.mean((location - mean) ** 2)))


def test_normal_location_learns_beside_exact_labels():
    # Zero wherever the first feature is negative, a noisy mean elsewhere: the rows
    # of zeros drive their sigma towards 0 round after round. The other rows'
    # location must keep learning and end about as accurate as squared error's.
    rng = np.random.default_rng(2)
    features = rng.normal(size=(6000, 5)).astype(np.float32)
    signal = 2.0 + 2.0 * features[:, 1] + np.sin(2.0 * features[:, 2]) + 0.5 * features[:, 3] * features[:, 4]
    mean = np.where(features[:, 0] < 0, 0.0, signal)
    label = np.where(features[:, 0] < 0, 0.0, mean + 0.3 * rng.normal(size=6000)).astype(np.float32)
    train_rows, test_rows = slice(0, 3000), slice(3000, None)
    booster, _ = train({"params": Params({"objective": "dist:normal", "eta": 0.3}),
                        "dtrain": matrix(features[train_rows], label=label[train_rows]), "num_boost_round": 300})
    reference = xgboost.train({"objective": "reg:squarederror", "eta": 0.3, "tree_method": "hist", "nthread": 1},
                              xgboost.DMatrix(features[train_rows], label=label[train_rows], nthread=1), 300)
    theirs = float(np.sqrt(np.mean((reference.predict(xgboost.DMatrix(features[test_rows])) - mean[test_rows]) ** 2)))
    early = location_rmse(booster, features[test_rows], mean[test_rows], 100)
    ours = location_rmse(booster, features[test_rows], mean[test_rows])
    assert ours < 0.99 * early
    assert ours <= 1.15 * theirs


def test_normal_location_weighs_rows_by_their_noise():
    # Noise whose scale varies e^6-fold across rows: weighing each row by its
    # sigma^-2 keeps the location at least twice as accurate as squared error's,
    # in any units, and labels 1,000 times larger give about the same fit.
    rng = np.random.default_rng(5)
    features = rng.uniform(-1.0, 1.0, size=(8000, 5)).astype(np.float32)
    mean = 2.0 * features[:, 1] + np.sin(3.0 * features[:, 2])
    label = (mean + np.exp(-4.0 + 3.0 * (features[:, 0] + 1.0)) * rng.normal(size=8000)).astype(np.float32)
    train_rows, test_rows = slice(0, 4000), slice(4000, None)

    def test_rmse(objective, units):
        scaled = (label[train_rows].astype(np.float64) * units).astype(np.float32)
        booster, _ = train({"params": Params({"objective": objective, "eta": 0.1}),
                            "dtrain": matrix(features[train_rows], label=scaled), "num_boost_round": 300})
        return location_rmse(booster, features[test_rows], units * mean[test_rows]) / units

    squared = test_rmse("reg:squarederror", 1.0)
    ours = {units: test_rmse("dist:normal", units) for units in (1.0, 1000.0)}
    assert 2.0 * max(ours.values()) <= squared
    assert ours[1000.0] == pytest.approx(ours[1.0], rel=0.05)
