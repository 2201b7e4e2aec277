import numpy as np
import pytest
import xgboost

import lorvane
from lorvane import DMatrix, Params, train

NO_INFO = {"categorical": None}
ROUNDS = 6


def matrix(features, **info):
    return DMatrix.dense(features, np.nan, dict(NO_INFO, **info))


@pytest.fixture(scope="module")
def features():
    # Few distinct values per feature, so that max_bin covers them all and the
    # histogram splits are the exact splits XGBoost finds too.
    rng = np.random.default_rng(11)
    values = rng.integers(0, 12, size=(300, 5)).astype(np.float32)
    values[rng.random(values.shape) < 0.05] = np.nan
    return values


def label_for(objective, features):
    rng = np.random.default_rng(5)
    signal = np.nan_to_num(features[:, 0]) - np.nan_to_num(features[:, 1]) * 0.5
    if objective.startswith("multi:"):
        return np.digitize(signal, [-2, 3]).astype(np.float32)
    if objective == "binary:logistic":
        return (signal + rng.normal(size=len(signal)) > 1).astype(np.float32)
    return (signal + rng.normal(size=len(signal)) * 0.1).astype(np.float32)


CASES = {
    "regression": {"objective": "reg:squarederror"},
    "binary": {"objective": "binary:logistic"},
    "softprob": {"objective": "multi:softprob", "num_class": 3},
    "softmax": {"objective": "multi:softmax", "num_class": 3},
}


@pytest.fixture(scope="module", params=list(CASES))
def pair(request, features):
    """The same model trained by lorvane and by XGBoost."""
    params = dict(CASES[request.param], max_depth=3, eta=0.3, tree_method="hist", max_bin=32, base_score=0.5)
    label = label_for(params["objective"], features)
    ours, _ = train({"params": Params(params), "dtrain": matrix(features, label=label), "num_boost_round": ROUNDS})
    # One OpenMP thread: XGBoost's spinning workers crawl on a busy machine.
    theirs = xgboost.train(dict(params, nthread=1), xgboost.DMatrix(features, label=label, nthread=1), ROUNDS)
    return ours, theirs


KINDS = [
    ("value", {}),
    ("margin", {"output_margin": True}),
    ("contribs", {"pred_contribs": True}),
    ("interactions", {"pred_interactions": True}),
]


@pytest.mark.parametrize("kind, xgboost_args", KINDS)
def test_predictions_match_xgboost(pair, features, kind, xgboost_args):
    ours, theirs = pair
    mine = ours.predict(matrix(features), kind)
    expected = theirs.predict(xgboost.DMatrix(features), **xgboost_args)
    assert mine.dtype == np.float32 and mine.flags.c_contiguous
    assert mine.shape == expected.shape
    np.testing.assert_allclose(mine, expected, rtol=1e-5, atol=1e-5)


def test_leaves_match_xgboost(pair, features):
    ours, theirs = pair
    leaves = ours.predict_leaf(matrix(features))
    assert leaves.dtype == np.int32
    np.testing.assert_array_equal(leaves, theirs.predict(xgboost.DMatrix(features), pred_leaf=True))
    # A range keeps the trees of its iterations only.
    np.testing.assert_array_equal(ours.predict_leaf(matrix(features), (0, 2)),
                                  theirs.predict(xgboost.DMatrix(features), pred_leaf=True, iteration_range=(0, 2)))


def test_iteration_ranges_match_xgboost(pair, features):
    ours, theirs = pair
    for begin, end, xgboost_range in [(2, 0, (2, ROUNDS)), (1, 4, (1, 4)), (0, 0, (0, ROUNDS))]:
        np.testing.assert_allclose(
            ours.predict(matrix(features), "margin", iteration_range=(begin, end)),
            theirs.predict(xgboost.DMatrix(features), output_margin=True, iteration_range=xgboost_range),
            rtol=1e-5, atol=1e-5)


def test_feature_importance_matches_xgboost(pair):
    ours, theirs = pair
    for importance_type in ["weight", "gain", "total_gain", "cover", "total_cover"]:
        mine = ours.feature_importance(importance_type)
        expected = theirs.get_score(importance_type=importance_type)
        assert list(mine) == sorted(mine)
        assert {f"f{feature}": score for feature, score in mine.items()} == pytest.approx(expected, rel=1e-4)


@pytest.fixture(scope="module")
def early_stopped(features):
    label = label_for("reg:squarederror", features)
    data = matrix(features, label=label)
    half = data.select_rows(np.arange(150, dtype=np.int64))
    model, _ = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": half, "num_boost_round": 60,
                      "evals": [(data.select_rows(np.arange(150, 300, dtype=np.int64)), "valid")],
                      "early_stopping_rounds": 3})
    assert model.best_iteration is not None and 4 <= model.best_iteration + 1 < model.num_boosted_rounds
    return model


def test_default_range_stops_at_the_best_iteration(early_stopped, features):
    data = matrix(features)
    best_end = early_stopped.best_iteration + 1
    np.testing.assert_array_equal(early_stopped.predict(data, "margin"),
                                  early_stopped.predict(data, "margin", (0, best_end)))
    everything = early_stopped.predict(data, "margin", (0, 0))
    np.testing.assert_array_equal(everything, early_stopped.slice(0, early_stopped.num_boosted_rounds, 1)
                                  .predict(data, "margin"))
    assert not np.array_equal(everything, early_stopped.predict(data, "margin"))
    # Leaves default to every tree whatever the best iteration.
    assert early_stopped.predict_leaf(data).shape == (300, early_stopped.num_trees)


@pytest.mark.parametrize("call, operation", [
    (lambda model, data: model.predict_leaf(data, (2, 0)), "leaf prediction"),
    (lambda model, data: model.predict(data, "contribs", (2, 0)), "contribution prediction"),
    (lambda model, data: model.predict(data, "interactions", (1, 3)), "interaction prediction"),
])
def test_ranges_not_starting_at_zero_are_refused(pair, features, call, operation):
    with pytest.raises(lorvane.LorvaneError) as raised:
        call(pair[0], matrix(features))
    assert str(raised.value) == (f"invalid parameter `iterations`: {operation} supports only ranges starting at "
                                 "iteration 0; slice the model instead")


def test_bad_ranges(pair, features):
    model = pair[0]
    with pytest.raises(lorvane.IncompatibleModelError, match=r"0\.\.7 is out of range for a model with 6 iterations"):
        model.predict(matrix(features), "value", (0, 7))
    with pytest.raises(lorvane.LorvaneError, match=r"4\.\.2 is an inverted range"):
        model.predict(matrix(features), "value", (4, 2))
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        model.predict(matrix(features), "value", (0, 1, 2))
    for bad in [[0, 2], (-1, 2), (0.0, 2)]:
        with pytest.raises((TypeError, OverflowError)) as raised:
            model.predict(matrix(features), "value", bad)
        assert "while processing 'iteration_range'" in raised.value.__notes__


def test_unknown_names(pair):
    model = pair[0]
    data = matrix(np.zeros((2, 5), np.float32))
    with pytest.raises(ValueError) as raised:
        model.predict(data, "Value")
    assert str(raised.value) == 'unknown prediction kind "Value"'
    with pytest.raises(ValueError) as raised:
        model.feature_importance("gains")
    assert str(raised.value) == ('unknown importance_type "gains"; expected "weight", "gain", "total_gain", "cover" '
                                 'or "total_cover"')


def test_input_checks(pair):
    model = pair[0]
    with pytest.raises(lorvane.LorvaneError, match="prediction feature count"):
        model.predict(matrix(np.zeros((3, 4), np.float32)), "value")
    with pytest.raises(lorvane.LorvaneError, match="prediction base_margin length"):
        model.predict(matrix(np.zeros((3, 5), np.float32), base_margin=np.zeros((3, 2), np.float32)), "margin")
    with pytest.raises(TypeError) as raised:
        model.predict(np.zeros((3, 5), np.float32), "value")
    assert "while processing 'data'" in raised.value.__notes__


def test_base_margin_replaces_the_base_score(features):
    label = label_for("reg:squarederror", features)
    model, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix(features, label=label),
                      "num_boost_round": 3})
    plain = model.predict(matrix(features), "margin")
    shifted = model.predict(matrix(features, base_margin=np.full(300, 10, np.float32)), "margin")
    np.testing.assert_allclose(shifted - plain, 10 - model.base_margins[0], rtol=1e-5)


def test_models_without_splits(features):
    label = label_for("reg:squarederror", features)
    stumps, _ = train({"params": Params({"gamma": 1e30}), "dtrain": matrix(features, label=label),
                       "num_boost_round": 2})
    assert stumps.num_trees == 2 and stumps.feature_importance("weight") == {}
    linear, _ = train({"params": Params({"booster": "gblinear"}), "dtrain": matrix(features, label=label),
                       "num_boost_round": 2})
    leaves = linear.predict_leaf(matrix(features))
    assert leaves.shape == (300, 0) and leaves.dtype == np.int32
    assert linear.feature_importance("gain") == {}


def test_virtual_ensembles(early_stopped, features):
    data = matrix(features)
    predictions, iterations = early_stopped.predict_virtual_ensembles(data, 2, False)
    assert predictions.shape == (2, 300) and predictions.dtype == np.float32
    assert len(iterations) == 2 and all(type(count) is int for count in iterations)
    assert iterations[-1] == early_stopped.best_iteration + 1
    # The last member is the model itself.
    np.testing.assert_array_equal(predictions[-1], early_stopped.predict(data, "value"))
    margins, _ = early_stopped.predict_virtual_ensembles(data=data, count=2, output_margin=True)
    np.testing.assert_array_equal(margins, predictions)
    with pytest.raises(lorvane.LorvaneError, match="virtual_ensembles_count"):
        early_stopped.predict_virtual_ensembles(data, 0, False)
    with pytest.raises(TypeError):
        early_stopped.predict_virtual_ensembles(data, 2, 1)


def test_multiclass_virtual_ensembles_and_uncertainty(features):
    label = label_for("multi:softprob", features)
    model, _ = train({"params": Params({"objective": "multi:softprob", "num_class": 3, "max_depth": 2}),
                      "dtrain": matrix(features, label=label), "num_boost_round": 8})
    predictions, iterations = model.predict_virtual_ensembles(matrix(features), 3, False)
    assert predictions.shape == (3, 300, 3) and len(iterations) == 3
    mean, knowledge, data_part, total = model.predict_uncertainty(matrix(features), 3)
    assert mean.shape == (300, 3) and knowledge.shape == (300,)
    assert data_part.shape == total.shape == (300,)
    assert all(part.dtype == np.float64 for part in (mean, knowledge, data_part, total))


def test_regression_uncertainty_has_no_data_part(early_stopped, features):
    mean, knowledge, data_part, total = early_stopped.predict_uncertainty(matrix(features), 2)
    assert mean.shape == knowledge.shape == (300,) and mean.dtype == np.float64
    assert data_part is None and total is None
    assert (knowledge >= 0).all()


def test_results_own_their_buffers(pair, features):
    model = pair[0]
    values = model.predict(matrix(features), "contribs")
    assert values.flags.writeable and values.base is not None
    values[:] = 0  # the model is untouched
    assert model.predict(matrix(features), "contribs").any()


def test_prediction_methods_signatures():
    booster = lorvane.Booster
    assert booster.predict.__text_signature__ == "($self, data, kind, iteration_range=None)"
    assert booster.predict_leaf.__text_signature__ == "($self, data, iteration_range=None)"
    assert booster.feature_importance.__doc__ == "`{feature index: score}` for every feature used in a split."


def labels_for_row_test(objective, num_class, signal, rng):
    if objective == "binary:logistic":
        return (signal + rng.normal(size=len(signal)) > 0).astype(np.float32)
    if objective in ("count:poisson", "reg:tweedie"):
        return rng.poisson(np.exp(0.8 * signal)).astype(np.float32)
    if objective == "reg:gamma":
        return (rng.gamma(2.0, np.exp(0.8 * signal) / 2.0) + 1e-3).astype(np.float32)
    edges = np.quantile(signal, np.linspace(0, 1, num_class + 1)[1:-1])
    return np.digitize(signal, edges).astype(np.float32)


@pytest.mark.parametrize("objective, num_class", [
    ("binary:logistic", 0),
    ("count:poisson", 0),
    ("reg:gamma", 0),
    ("reg:tweedie", 0),
    ("multi:softprob", 2),
    ("multi:softprob", 3),
    ("multi:softprob", 4),
])
def test_a_row_predicts_the_same_bits_in_any_call(objective, num_class):
    # A row predicted alone, or among a few rows, gets the bits it gets inside
    # a call over the whole set, wherever it sits there.
    rng = np.random.default_rng(7)
    features = rng.normal(size=(2000, 4)).astype(np.float32)
    signal = features[:, 0] - 0.5 * features[:, 1] + 0.3 * features[:, 2] * features[:, 3]
    label = labels_for_row_test(objective, num_class, signal, rng)
    params = {"objective": objective, "max_depth": 4, "eta": 0.5}
    if num_class:
        params["num_class"] = num_class
    model, _ = train({"params": Params(params), "dtrain": matrix(features, label=label), "num_boost_round": 8})
    whole = model.predict(matrix(features), "value")
    runs = [(row, 1) for row in range(17)] + [(0, 15), (0, 17), (3, 7), (8, 16), (1001, 9), (1985, 15), (1999, 1)]
    for first, rows in runs:
        part = model.predict(matrix(features[first:first + rows]), "value")
        assert part.shape == whole[first:first + rows].shape
        assert np.array_equal(part.view(np.uint32), whole[first:first + rows].view(np.uint32)), (first, rows)


def bag_of_words(rng, rows, cols, per_row):
    """CSR arrays of `per_row` distinct columns a row (Zipf-like popularity,
    popular columns anywhere in the width), each storing a small count, and a
    label from a fifth of the columns."""
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    popularity = popularity[np.random.default_rng(cols).permutation(cols)]
    indices = [np.unique(rng.choice(cols, size=per_row, p=popularity / popularity.sum())) for _ in range(rows)]
    indptr = np.concatenate([[0], np.cumsum([len(row) for row in indices])]).astype(np.int64)
    columns = np.concatenate(indices).astype(np.int64)
    values = rng.integers(1, 4, size=columns.size).astype(np.float32)
    weights = rng.standard_normal(cols) * (rng.random(cols) < 0.2)
    signal = np.array([weights[row].sum() for row in indices])
    return (indptr, columns, values), (signal > np.median(signal)).astype(np.float32)


@pytest.fixture(scope="module")
def wide_model():
    """A model of depth-6 trees on bag-of-words rows wider than 4,096
    columns (walked a row at a time through every tree), and held-out rows."""
    rng = np.random.default_rng(4097)
    cols = 6000
    train_csr, label = bag_of_words(rng, 800, cols, 40)
    model, _ = train({"params": Params({"objective": "binary:logistic", "max_depth": 6, "eta": 0.3}),
                      "dtrain": DMatrix.csr(train_csr, cols, dict(NO_INFO, label=label)), "num_boost_round": 20})
    test_csr, _ = bag_of_words(rng, 300, cols, 40)
    return model, test_csr, cols


def test_wide_sparse_rows_match_xgboost_and_dense_rows(wide_model):
    # XGBoost walks lorvane's exported trees over the same CSR rows; the same
    # cells as a dense matrix take lorvane's dense walks, which must give the
    # same bits. Row counts cover the single-row walks, one group and chunks.
    import scipy.sparse
    model, (indptr, indices, values), cols = wide_model
    theirs = xgboost.Booster()
    theirs.load_model(bytearray(model.save("xgboost-ubjson")))
    theirs.set_param({"nthread": 1})
    for first, rows in [(0, 1), (5, 15), (7, 16), (3, 17), (0, 300)]:
        piece = (indptr[first:first + rows + 1] - indptr[first], indices[indptr[first]:indptr[first + rows]],
                 values[indptr[first]:indptr[first + rows]])
        x = scipy.sparse.csr_matrix((piece[2], piece[1], piece[0]), shape=(rows, cols))
        sparse, dense = DMatrix.csr(piece, cols, NO_INFO), matrix(np.where(x.toarray() == 0, np.nan, x.toarray()))
        margins = model.predict(sparse, "margin")
        leaves = model.predict_leaf(sparse)
        np.testing.assert_allclose(margins, theirs.inplace_predict(x, predict_type="margin"), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(model.predict(sparse, "value"), theirs.inplace_predict(x), rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(leaves, theirs.predict(xgboost.DMatrix(x), pred_leaf=True))
        assert np.array_equal(margins.view(np.uint32), model.predict(dense, "margin").view(np.uint32)), (first, rows)
        np.testing.assert_array_equal(leaves, model.predict_leaf(dense))
        np.testing.assert_array_equal(model.predict_leaf(sparse, (0, 4)), leaves[:, :4])
        assert np.array_equal(model.predict(sparse, "margin", (2, 9)).view(np.uint32),
                              model.predict(dense, "margin", (2, 9)).view(np.uint32))
