"""The split between a feature's present and missing values, which every
builder must offer: for a feature of a single present value (a binary
indicator stored sparse, as bag-of-words and one-hot data come), and for values
up to the largest finite float, above which no finite threshold lies."""
import json

import numpy as np
import pytest
import scipy.sparse
import xgboost
from sklearn.metrics import roc_auc_score

import lorvane

FLOAT_MAX = float(np.finfo(np.float32).max)

# Every tree builder and training driver, by the parameters that choose it.
BUILDERS = {
    "hist": {},
    "lossguide": {"grow_policy": "lossguide", "max_leaves": 8, "max_depth": 0},
    "approx": {"tree_method": "approx"},
    "exact": {"tree_method": "exact"},
    "symmetric": {"grow_policy": "symmetric", "max_depth": 3},
    "quantized": {"use_quantized_grad": True},
    "one thread": {"nthread": 1},
    "dart": {"booster": "dart", "rate_drop": 0.1},
    "linear leaves": {"linear_tree": True},
    "path smoothing": {"path_smooth": 1.0},
    "extra trees": {"extra_trees": True},
    "monotone": {"monotone_constraints": [-1]},
    "reuse penalties": {"toad_penalty_feature": 0.01, "toad_penalty_threshold": 0.01},
    "ebm": {"booster": "ebm", "max_depth": 2},
    "boulevard": {"booster": "boulevard"},
}


def dense(X, label=None):
    if label is not None:
        label = np.ascontiguousarray(label, dtype=np.float32)
    return lorvane.DMatrix.dense(np.ascontiguousarray(X, dtype=np.float32), np.nan,
                                 {"label": label, "categorical": None})


def csr(matrix, label=None):
    return lorvane.DMatrix.csr((matrix.indptr.astype(np.int64), matrix.indices.astype(np.int64),
                                matrix.data.astype(np.float32)), matrix.shape[1], {"label": label, "categorical": None})


def fit(params, data, rounds=10):
    booster, _ = lorvane.train({"params": lorvane.Params(dict({"max_depth": 3}, **params)), "dtrain": data,
                                "num_boost_round": rounds})
    return booster


def missingness_table(value, rows=1000, seed=0):
    """One column holding `value` in about half the rows and nothing in the
    others, with a label of 1 where the value is missing."""
    present = np.random.default_rng(seed).random(rows) < 0.5
    column = np.where(present, value, np.nan).astype(np.float32)[:, None]
    return column, (~present).astype(np.float32)


def assert_split_apart(predictions, label):
    assert np.abs(predictions - label).max() < 0.1


@pytest.mark.parametrize("value", [1.0, 3e38, FLOAT_MAX])
@pytest.mark.parametrize("builder", BUILDERS)
def test_every_builder_splits_a_column_from_its_missing_values(builder, value):
    column, label = missingness_table(value)
    data = dense(column, label)
    booster = fit(BUILDERS[builder], data)
    predictions = booster.predict(data, "value")
    assert_split_apart(predictions, label)
    again = lorvane.Booster.load(booster.save("json"), "json")
    np.testing.assert_array_equal(again.predict(data, "value"), predictions)


@pytest.mark.parametrize("value", [1.0, FLOAT_MAX])
def test_every_driver_splits_a_column_from_its_missing_values(value):
    column, label = missingness_table(value, rows=1200)
    data = dense(column, label)
    sparse = scipy.sparse.csr_matrix(np.nan_to_num(column, nan=0.0))
    assert_split_apart(fit({}, csr(sparse, label)).predict(data, "value"), label)
    assert_split_apart(lorvane.train_with_budget(lorvane.Params({}), data, 1.0).predict(data, "value"), label)
    for mode in (lorvane.OnlineParams.approximate(0.5), lorvane.OnlineParams.exact()):
        online = lorvane.OnlineModel.train(lorvane.Params({"max_depth": 3}), data, 10, mode)
        assert_split_apart(online.model.predict(data, "value"), label)
        extra_column, extra_label = missingness_table(value, rows=200, seed=1)
        online.update(dense(extra_column, extra_label), np.arange(100, dtype=np.int64))
        assert_split_apart(online.model.predict(data, "value"), label)
    (metric, means, _), = lorvane.cv(lorvane.Params({"max_depth": 3}), data, 10, lorvane.k_fold(1200, 3, 0))
    assert metric == "rmse" and means[-1] < 0.05


@pytest.mark.gpu
@pytest.mark.parametrize("value", [1.0, FLOAT_MAX])
def test_the_gpu_builder_gives_the_processors_trees(value):
    column, label = missingness_table(value)
    rng = np.random.default_rng(2)
    X = np.column_stack([column[:, 0], rng.normal(size=len(label))])
    data = dense(X, label + 0.1 * X[:, 1])
    for params in ({}, {"grow_policy": "lossguide", "max_leaves": 8, "max_depth": 0}):
        on_cpu = fit(params, data)
        assert fit(dict(params, device="webgpu"), data).save("binary") == on_cpu.save("binary")
        predictions = on_cpu.predict(data, "value")
        assert predictions[label == 0].mean() < 0.2 and predictions[label == 1].mean() > 0.8


# Builders whose trees depend on a column's bins and the rows' order only.
SAME_BINS = {name: params for name, params in BUILDERS.items() if name not in ("exact", "linear leaves", "monotone")}
SAME_BINS.update({
    "monotone": {"monotone_constraints": [1, 0]},
    "symmetric monotone": {"grow_policy": "symmetric", "max_depth": 3, "monotone_constraints": [-1, 0]},
    "max_leaves": {"max_depth": 5, "max_leaves": 6},
    "column sampling": {"colsample_bynode": 0.5, "max_depth": 4},
    "vector leaves": {"multi_strategy": "multi_output_tree"},
})


@pytest.mark.parametrize("builder", SAME_BINS)
def test_the_largest_float_trains_as_a_value_below_it_does(builder):
    """A column of 1 and 3e38, or of 1 and the largest finite float, beside
    missing values bins alike; only the largest float's split has no finite
    threshold above it. The trees must route every row alike, down to the leaf
    ids."""
    column, label = missingness_table(1.0, rows=1500)
    rng = np.random.default_rng(5)
    large = rng.random(len(label)) < 0.5
    other = rng.normal(size=len(label))
    target = label + 0.2 * large + 0.5 * other + 0.1 * rng.normal(size=len(label))
    if builder == "vector leaves":
        target = np.column_stack([target, other])
    results = []
    for value in (3e38, FLOAT_MAX):
        data = dense(np.column_stack([np.where(large, column[:, 0] * value, column[:, 0]), other]), target)
        booster = fit(SAME_BINS[builder], data)
        results.append((booster.predict(data, "margin"), booster.predict_leaf(data, (0, 0))))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_the_largest_float_goes_with_the_present_values_in_every_form():
    """A split between the present values and the missing ones, the largest
    finite float among the values: every form of the model routes that value
    and smaller ones with the present rows."""
    column, label = missingness_table(FLOAT_MAX, rows=1500)
    rng = np.random.default_rng(3)
    X = np.column_stack([column[:, 0], rng.normal(size=len(label))]).astype(np.float32)
    target = (label + 0.2 * X[:, 1]).astype(np.float32)
    booster = fit({"max_depth": 3}, dense(X, target), rounds=20)
    # Present rows at the largest float and at smaller values, missing rows.
    probe = np.array([[FLOAT_MAX, 0.5], [1e30, 0.5], [-FLOAT_MAX, 0.5], [np.nan, 0.5]], dtype=np.float32)
    data = dense(probe)
    margins = booster.predict(data, "margin")
    assert margins[0] == margins[1] == margins[2]
    assert margins[3] - margins[0] > 0.8
    for form in ("binary", "json", "xgboost-json", "xgboost-ubjson"):
        again = lorvane.Booster.load(booster.save(form), "auto")
        np.testing.assert_array_equal(again.predict(data, "margin"), margins, err_msg=form)
    np.testing.assert_array_equal(booster.to_compact().predict(data, True), margins)
    theirs = xgboost.Booster()
    theirs.load_model(bytearray(booster.save("xgboost-json")))
    np.testing.assert_allclose(theirs.predict(xgboost.DMatrix(probe, missing=np.nan), output_margin=True), margins,
                               rtol=1e-6)
    if lorvane.GpuModel.available(None):
        np.testing.assert_array_equal(booster.to_gpu(None).predict(data, "margin"), margins)
    # Every threshold the model holds is finite.
    for tree in json.loads(booster.save("xgboost-json"))["learner"]["gradient_booster"]["model"]["trees"]:
        assert np.isfinite(tree["split_conditions"]).all()


def test_ebm_ranks_and_fits_a_pair_with_a_single_valued_feature():
    """An indicator that switches the sign of another feature's effect: the
    pair ranking must find that pair, and its terms must split the indicator."""
    rng = np.random.default_rng(4)
    rows = 3000
    present = rng.random(rows) < 0.5
    X = np.column_stack([np.where(present, 1.0, np.nan), rng.normal(size=rows), rng.normal(size=rows)])
    label = (np.where(present, X[:, 1], -X[:, 1]) + 0.3 * X[:, 2] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    data = dense(X, label)
    for boulevard in (False, True):
        params = {"booster": "ebm", "ebm_interactions": 1, "ebm_boulevard": boulevard, "max_depth": 2, "eta": 0.4}
        model = fit(params, data, rounds=30)
        intercept, shapes = lorvane.shape_functions(model)
        assert [shape.features for shape in shapes] == [[0], [1], [2], [0, 1]]
        pair = shapes[3]
        on_present = pair.value([1.0, 1.0]) - pair.value([1.0, -1.0])
        on_missing = pair.value([np.nan, 1.0]) - pair.value([np.nan, -1.0])
        assert on_present > 0.5 and on_missing < -0.5


@pytest.fixture(scope="module")
def indicators():
    """20,000 rows of 50 binary indicators stored as only the ones present, a
    label that five of them explain; the last 5,000 rows for testing."""
    rng = np.random.default_rng(1)
    ones = rng.random((20000, 50)) < 0.1
    logit = ones[:, :5] @ np.array([1.0, -1.0, 0.8, 0.6, -0.7]) + rng.logistic(size=20000)
    label = (logit > 0.3).astype(np.float32)
    matrix = scipy.sparse.csr_matrix(ones.astype(np.float32))
    return matrix[:15000], label[:15000], matrix[15000:], label[15000:]


INDICATOR_BUILDERS = {name: BUILDERS[name] for name in ("hist", "lossguide", "approx", "exact", "quantized")}
INDICATOR_BUILDERS["symmetric"] = {"grow_policy": "symmetric", "max_depth": 4}


INDICATOR_PARAMS = {"objective": "binary:logistic", "max_depth": 4, "eta": 0.1}


@pytest.fixture(scope="module")
def xgboost_auc(indicators):
    train, train_label, test, test_label = indicators
    theirs = xgboost.train(dict(INDICATOR_PARAMS, tree_method="hist"), xgboost.DMatrix(train, label=train_label), 50)
    return roc_auc_score(test_label, theirs.predict(xgboost.DMatrix(test)))


@pytest.mark.parametrize("builder", list(INDICATOR_BUILDERS) + [pytest.param("gpu", marks=pytest.mark.gpu)])
def test_sparse_binary_indicators_learn_as_xgboost_does(indicators, xgboost_auc, builder):
    train, train_label, test, test_label = indicators
    extra = {"device": "webgpu"} if builder == "gpu" else INDICATOR_BUILDERS[builder]
    ours = fit(dict(INDICATOR_PARAMS, **extra), csr(train, train_label), rounds=50)
    assert xgboost_auc > 0.6
    assert roc_auc_score(test_label, ours.predict(csr(test), "value")) >= xgboost_auc - 0.01


@pytest.fixture(scope="module")
def popular_and_rare_indicators():
    """6,000 rows of 300 indicators stored as their ones, about ten a row,
    columns of Zipf-like popularity (a few common, most rare), so that every
    feature has one bin and nodes search hundreds of them at once."""
    rng = np.random.default_rng(5)
    rows, columns = 6000, 300
    popularity = 1.0 / np.arange(1, columns + 1) ** 0.8
    picked = rng.choice(columns, size=(rows, 10), p=popularity / popularity.sum())
    matrix = scipy.sparse.csr_matrix((np.ones(picked.size, np.float32), picked.ravel(),
                                      np.arange(0, picked.size + 1, 10)), shape=(rows, columns))
    matrix.sum_duplicates()
    matrix.data[:] = 1.0
    effect = rng.standard_normal(columns) * (rng.random(columns) < 0.3)
    label = (matrix @ effect + rng.logistic(size=rows) > 0.1).astype(np.float32)
    return matrix, label


@pytest.mark.parametrize("params", [
    {"max_depth": 6},
    {"max_depth": 0, "grow_policy": "lossguide", "max_leaves": 31},
    {"max_depth": 5, "min_child_weight": 0, "reg_lambda": 0.5},
], ids=["depthwise", "lossguide", "no child weight"])
@pytest.mark.parametrize("threads", [1, 0])
def test_many_indicators_grow_xgboosts_trees(popular_and_rare_indicators, params, threads):
    matrix, label = popular_and_rare_indicators
    shared = dict({"objective": "binary:logistic", "eta": 0.3, "tree_method": "hist", "max_bin": 256,
                   "base_score": 0.5}, **params)
    theirs = xgboost.train(dict(shared, nthread=1), xgboost.DMatrix(matrix, label=label, nthread=1), 10)
    ours_params = dict(shared, nthread=threads)
    ours_params["lambda"] = ours_params.pop("reg_lambda", 1.0)
    ours = fit(ours_params, csr(matrix, label), rounds=10)
    np.testing.assert_allclose(ours.predict(csr(matrix), "margin"),
                               theirs.predict(xgboost.DMatrix(matrix), output_margin=True), atol=1e-5, rtol=0)


@pytest.fixture(scope="module")
def bag_of_words():
    """6,000 rows of 20 word draws from 300 columns at Zipf-like frequencies, as counts (repeats add up)."""
    rng = np.random.default_rng(4)
    rows, cols, draws = 6000, 300, 20
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    words = rng.choice(cols, size=(rows, draws), p=popularity / popularity.sum())
    counts = scipy.sparse.csr_matrix((np.ones(rows * draws, np.float32), words.ravel(),
                                      np.arange(0, rows * draws + 1, draws)), shape=(rows, cols))
    counts.sum_duplicates()
    effect = rng.normal(size=cols) * (rng.random(cols) < 0.2)
    return counts, effect


BAG_OF_WORDS_OBJECTIVES = {
    "binary:logistic": lambda lin, rng: (lin + rng.logistic(size=len(lin)) > 0).astype(np.float32),
    "multi:softprob": lambda lin, rng: np.digitize(lin, np.quantile(lin, [0.3, 0.7])).astype(np.float32),
    "count:poisson": lambda lin, rng: rng.poisson(np.exp(np.clip(lin, -2, 2))).astype(np.float32),
}


@pytest.mark.parametrize("values", ["ones", "counts"])
@pytest.mark.parametrize("objective", sorted(BAG_OF_WORDS_OBJECTIVES))
@pytest.mark.parametrize("nthread", [1, 4])
def test_approx_on_bag_of_words_grows_xgboost_approx_trees(bag_of_words, values, objective, nthread):
    # The hessians change every tree, but no column holds more values than the cut budget, so every tree's
    # cuts are the columns' values: the same as XGBoost's approx method sketches, and as lorvane's hist.
    counts, effect = bag_of_words
    rng = np.random.default_rng(5)
    x = counts.copy()
    if values == "ones":
        x.data[:] = 1.0
    label = BAG_OF_WORDS_OBJECTIVES[objective](x @ effect, rng)
    params = {"objective": objective, "max_depth": 5, "eta": 0.3}
    if objective.startswith("multi"):
        params["num_class"] = 3
    theirs = xgboost.train(dict(params, tree_method="approx", nthread=1), xgboost.DMatrix(x, label=label), 12)
    params["nthread"] = nthread
    data = csr(x, label)
    ours = fit(dict(params, tree_method="approx"), data, rounds=12)
    assert np.abs(np.asarray(ours.predict(data, "margin")).ravel()
                  - theirs.predict(xgboost.DMatrix(x), output_margin=True).ravel()).max() < 1e-5
    assert ours.save("binary") == fit(dict(params, tree_method="hist"), data, rounds=12).save("binary")
