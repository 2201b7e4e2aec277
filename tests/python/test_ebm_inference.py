"""EBM inference for Boulevard EBMs, checked against a numpy reconstruction; honest refit of a Boulevard EBM."""

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import lorvane
from lorvane import (DMatrix, EbmInference, IncompatibleModelError, LorvaneError, Params, honest_refit,
                     shape_functions, train)


def matrix(features, **info):
    return DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, dict({"categorical": None}, **info))


def labelled(features, label):
    return matrix(features, label=np.ascontiguousarray(label, dtype=np.float32))


PARAMS = {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "max_depth": 2, "eta": 0.4,
          "lambda": 1.5, "subsample": 0.8, "seed": 3}


def signal(features):
    return np.sin(2 * features[:, 0]) + features[:, 1] * features[:, 2] + 0.5 * features[:, 3]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(25)
    features = rng.uniform(-1, 1, size=(2600, 4)).astype(np.float32)
    label = (signal(features) + rng.normal(scale=0.5, size=2600)).astype(np.float32)
    return features, label


@pytest.fixture(scope="module")
def model(data):
    features, label = data
    booster, _ = train({"params": Params(PARAMS), "dtrain": labelled(features[:200], label[:200]),
                        "num_boost_round": 6})
    return booster


def reference_norms(model, train_features, query_features):
    """Squared smoother-weight norms from the per-stage centred term kernels built with numpy."""
    with threadpool_limits(1):  # small matrices: BLAS threads only contend
        return _reference_norms(model, train_features, query_features)


def _reference_norms(model, train_features, query_features):
    info = model.ebm
    lam = info["boulevard"]["reg_lambda"] / info["boulevard"]["subsample"]
    eta = info["boulevard"]["learning_rate"]
    d, c = 1 / eta, (1 + eta) / eta
    train_leaves = model.predict_leaf(matrix(train_features))
    query_leaves = model.predict_leaf(matrix(query_features))
    n = len(train_features)
    tree_terms = np.array(info["tree_terms"])
    n_main = len(train_features[0])
    stages = [[t for t in range(len(info["terms"])) if (t < n_main) == main] for main in (True, False)]
    stages = [terms for terms in stages if terms]
    centre = np.eye(n) - 1 / n
    solved, smoothers = [], []
    for terms in stages:
        kernel = np.zeros((n, n))
        cross = np.zeros((len(query_features), n))
        for term in terms:
            trees = np.flatnonzero(tree_terms == term)
            for t in trees:
                nodes, counts = np.unique(train_leaves[:, t], return_counts=True)
                weight = dict(zip(nodes, 1.0 / ((counts + lam) * len(trees))))
                row_weight = np.array([weight[v] for v in train_leaves[:, t]])
                kernel += (train_leaves[:, t][:, None] == train_leaves[:, t][None, :]) * row_weight[:, None]
                query_weight = np.array([weight.get(v, 0.0) for v in query_leaves[:, t]])
                cross += (query_leaves[:, t][:, None] == train_leaves[:, t][None, :]) * query_weight[:, None]
        means = kernel.mean(axis=1)
        kc = centre @ kernel @ centre
        k = cross - means[None, :]
        k -= k.mean(axis=1, keepdims=True)
        system = kc + d * np.eye(n)
        solved.append(np.linalg.solve(system, k.T))
        smoothers.append(c * kc @ np.linalg.inv(system))
    weights = solved[0]
    if len(solved) == 2:
        weights = weights + (np.eye(n) - smoothers[0]) @ solved[1]
    return c * c * (weights ** 2).sum(axis=0) + 1 / n


def test_standard_errors_match_numpy(data, model):
    features, _ = data
    assert model.ebm["terms"][4:] and len(model.ebm["terms"]) == 5
    inference = EbmInference.fit(model, matrix(features[:200]), None, 0.25, None, 0)
    query = features[200:260]
    expected = np.sqrt(reference_norms(model, features[:200], query) * 0.25)
    np.testing.assert_allclose(inference.standard_errors(matrix(query)), expected, rtol=1e-8, atol=0)
    # Nyström with every row as a landmark is the exact solver.
    nystrom = EbmInference.fit(model, matrix(features[:200]), None, 0.25, 500, 9)
    np.testing.assert_allclose(nystrom.standard_errors(matrix(query)), expected, rtol=1e-6, atol=0)


def test_intervals_and_bands(data, model):
    features, label = data
    inference = EbmInference.fit(model, labelled(features[:200], label[:200]), None, None, None, 0)
    query = matrix(features[200:300])
    errors = inference.standard_errors(query)
    assert errors.shape == (100,) and errors.dtype == np.float64
    assert inference.intercept_standard_error == pytest.approx(np.sqrt(inference.noise_variance / 200))
    assert np.all(errors >= inference.intercept_standard_error)
    confidence = inference.confidence_intervals(query, 0.1)
    prediction = inference.prediction_intervals(query, 0.1)
    assert confidence.shape == prediction.shape == (100, 2)
    assert np.all(prediction[:, 0] <= confidence[:, 0]) and np.all(prediction[:, 1] >= confidence[:, 1])
    centre = model.predict(query, "margin")
    np.testing.assert_allclose(confidence.mean(axis=1), centre, rtol=1e-6, atol=1e-6)
    _, shapes = shape_functions(model)
    for term in (0, 4):
        shape, term_errors, lower, upper = inference.term_bands(term, 0.05)
        assert isinstance(shape, lorvane.TermShape)
        np.testing.assert_array_equal(shape.values, shapes[term].values)
        assert term_errors.shape == lower.shape == upper.shape == shape.values.shape
        assert term_errors.ndim == len(shape.features)
        assert np.all(lower <= shape.values) and np.all(upper >= shape.values)
        per_row = inference.term_standard_errors(term, query)
        assert per_row.shape == (100,)
        cells = [shape.cell([row[f] for f in shape.features]) for row in features[200:300]]
        np.testing.assert_allclose(per_row, term_errors.reshape(-1)[cells], rtol=1e-12)


def test_noise_from_holdout_rows():
    rng = np.random.default_rng(5)
    features = rng.uniform(-1, 1, size=(4600, 4)).astype(np.float32)
    label = signal(features) + rng.normal(size=4600)
    booster, _ = train({"params": Params(dict(PARAMS, eta=1.0, max_depth=3, subsample=1.0)),
                        "dtrain": labelled(features[:2600], label[:2600]), "num_boost_round": 100})
    inference = EbmInference.fit(booster, matrix(features[:2600]), labelled(features[2600:], label[2600:]), None, 64, 1)
    assert inference.noise_variance == pytest.approx(1.0, rel=0.15)
    assert inference.standard_errors(matrix(features[2600:2610])).shape == (10,)


def test_a_model_without_pairs_has_one_stage(data):
    features, label = data
    booster, _ = train({"params": Params(dict(PARAMS, ebm_interactions=0)),
                        "dtrain": labelled(features[:200], label[:200]), "num_boost_round": 4})
    inference = EbmInference.fit(booster, matrix(features[:200]), None, 0.25, None, 0)
    expected = np.sqrt(reference_norms(booster, features[:200], features[200:230]) * 0.25)
    np.testing.assert_allclose(inference.standard_errors(matrix(features[200:230])), expected, rtol=1e-8, atol=0)


def test_honest_refit_recentres_the_terms(data, model):
    features, label = data
    rows = labelled(features[300:500], label[300:500])
    refit = honest_refit(model, rows)
    assert refit.ebm["terms"] == model.ebm["terms"]
    _, shapes = shape_functions(refit)
    for shape in shapes:
        values = [shape.value([row[f] for f in shape.features]) for row in features[300:500]]
        assert abs(np.mean(values)) < 1e-9
    assert refit.predict(rows, "margin").mean() == pytest.approx(label[300:500].mean(), abs=1e-4)
    inference = EbmInference.fit(refit, rows, None, 0.25, None, 0)
    assert np.all(np.isfinite(inference.standard_errors(matrix(features[:20]))))
    with pytest.raises(lorvane.InvalidDataError, match=r"^invalid train: a leaf of term \[\d\] was grown on \d+ rows but only \d+ of these rows reach it: pass the rows the model was trained on$"):
        EbmInference.fit(model, matrix(features[:100]), None, 0.25, None, 0)


def test_refusals(data, model):
    features, label = data
    train_rows = labelled(features[:200], label[:200])
    holdout = labelled(features[200:300], label[200:300])
    with pytest.raises(LorvaneError, match="^pass either holdout rows or a known noise_variance, not both$"):
        EbmInference.fit(model, train_rows, holdout, 0.5, None, 0)
    with pytest.raises(LorvaneError, match="^landmarks must be at least 1, got 0$"):
        EbmInference.fit(model, train_rows, None, None, 0, 0)
    with pytest.raises(TypeError):
        EbmInference.fit(model, train_rows, None, None, None, None)
    classic, _ = train({"params": Params({"booster": "ebm", "max_depth": 2}), "dtrain": train_rows,
                        "num_boost_round": 2})
    with pytest.raises(IncompatibleModelError, match="not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"):
        EbmInference.fit(classic, train_rows, None, None, None, 0)
    inference = EbmInference.fit(model, train_rows, None, None, None, 0)
    for alpha in (0.0, 1.0, float("nan")):
        with pytest.raises(LorvaneError, match=r"must be in \(0, 1\), got"):
            inference.term_bands(99, alpha)
        with pytest.raises(LorvaneError, match=r"must be in \(0, 1\), got"):
            inference.confidence_intervals(train_rows, alpha)
    with pytest.raises(IncompatibleModelError, match="^incompatible model for `term`: the model has 5 terms, got 5$"):
        inference.term_bands(5, 0.1)
    with pytest.raises(lorvane.LorvaneError, match="dimension mismatch"):
        inference.standard_errors(matrix(features[:5, :3]))
    with pytest.raises(lorvane.InvalidDataError, match="row weights other than 1"):
        inference.term_standard_errors(0, matrix(features[:5], weight=np.full(5, 2, np.float32)))


def test_python_surface():
    import inspect
    assert str(inspect.signature(EbmInference.fit)) == "(booster, train, holdout, noise_variance, landmarks, seed)"
    assert str(inspect.signature(EbmInference.term_bands)) == "(self, /, term, alpha)"
    assert str(inspect.signature(shape_functions)) == "(booster)"
    assert lorvane.TermShape.__doc__ == "One term's shape function."
    assert EbmInference.__doc__ == "The Boulevard EBM's variance machinery: bands on its shape functions."
    names = lorvane._lorvane.__all__
    assert names[names.index("honest_refit") + 1:names.index("honest_refit") + 4] == [
        "TermShape", "EbmInference", "shape_functions"]
    for cls in (EbmInference, lorvane.TermShape):
        with pytest.raises(TypeError):
            cls()
