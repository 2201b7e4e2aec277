import gc
import threading

import numpy as np
import pytest
import scipy.sparse
import xgboost

import lorvane
from lorvane._lorvane import DMatrix

NO_INFO = {"categorical": None}


@pytest.fixture
def features():
    rng = np.random.default_rng(3)
    values = rng.normal(size=(10, 4)).astype(np.float32)
    values[values > 1.2] = np.nan
    return values


def test_dense_meta_information_matches_xgboost(features):
    label = np.arange(10, dtype=np.float32)
    weight = np.linspace(0.5, 2, 10, dtype=np.float32)
    margin = np.ones((10, 2), np.float32)
    ours = DMatrix.dense(features, np.nan, {"label": label, "weight": weight, "base_margin": margin,
                                            "categorical": None})
    theirs = xgboost.DMatrix(features, label=label, weight=weight, base_margin=margin)
    assert (ours.num_row, ours.num_col) == (theirs.num_row(), theirs.num_col())
    np.testing.assert_array_equal(ours.label, theirs.get_label())
    np.testing.assert_array_equal(ours.weight, theirs.get_weight())
    np.testing.assert_array_equal(ours.base_margin, theirs.get_base_margin())
    assert ours.base_margin.shape == (10, 2)
    assert ours.group is None and ours.categorical == [] and ours.feature_weights is None


def test_label_matrix_shape_matches_xgboost(features):
    label = np.arange(30, dtype=np.float32).reshape(10, 3)
    ours = DMatrix.dense(features, np.nan, {"label": label, "categorical": None})
    assert ours.label.shape == xgboost.DMatrix(features, label=label).get_label().shape == (10, 3)
    with pytest.raises(lorvane.LorvaneError, match=r"^label must be 1-D or 2-D, got shape \[2, 5, 3\]$"):
        DMatrix.dense(features, np.nan, {"label": label.reshape(2, 5, 3), "categorical": None})


def test_csr_matches_xgboost():
    dense = np.array([[1, 0, 2, 0], [0, 0, 3, 0], [4, 5, 0, 0]], np.float32)
    sparse = scipy.sparse.csr_matrix(dense)
    arrays = (sparse.indptr.astype(np.int64), sparse.indices.astype(np.int64), sparse.data)
    ours = DMatrix.csr(arrays, 4, {"label": np.array([1, 0, 1], np.float32), "categorical": None})
    theirs = xgboost.DMatrix(sparse)
    assert (ours.num_row, ours.num_col) == (theirs.num_row(), theirs.num_col())


def test_select_rows_matches_xgboost_slice(features):
    label = np.arange(10, dtype=np.float32)
    ours = DMatrix.dense(features, np.nan, {"label": label, "weight": label + 1, "categorical": None})
    theirs = xgboost.DMatrix(features, label=label, weight=label + 1)
    rows = [3, 1, 3]
    picked = ours.select_rows(np.array(rows, np.int64))
    assert picked.num_row == theirs.slice(rows).num_row() == 3
    np.testing.assert_array_equal(picked.label, theirs.slice(rows).get_label())
    np.testing.assert_array_equal(picked.weight, theirs.slice(rows).get_weight())
    assert ours.num_row == 10


def test_query_groups_and_their_weights(features):
    sizes = [3, 3, 4]
    grouped = DMatrix.dense(features, np.nan, {"group": sizes, "categorical": None})
    theirs = xgboost.DMatrix(features, group=sizes)
    assert grouped.group == np.diff(theirs.get_uint_info("group_ptr")).tolist() == sizes
    per_group = grouped.with_info({"weight": np.array([1, 2, 3], np.float32), "categorical": None})
    np.testing.assert_array_equal(per_group.weight, [1, 1, 1, 2, 2, 2, 3, 3, 3, 3])
    per_row = grouped.with_info({"weight": np.arange(10, dtype=np.float32), "categorical": None})
    np.testing.assert_array_equal(per_row.weight, np.arange(10))
    # As many groups as rows: the weights are per row.
    singles = DMatrix.dense(features, np.nan, {"group": [1] * 10, "weight": np.arange(10, dtype=np.float32),
                                               "categorical": None})
    np.testing.assert_array_equal(singles.weight, np.arange(10))


def test_categorical_columns_and_with_info():
    codes = np.arange(40, dtype=np.float32).reshape(10, 4) % 3
    plain = DMatrix.dense(codes, np.nan, NO_INFO)
    marked = plain.with_info({"categorical": [2, 0, 0]})
    assert marked.categorical == [0, 2] and plain.categorical == []
    assert marked.with_info({"categorical": []}).categorical == []
    assert marked.with_info(NO_INFO).categorical == [0, 2]
    with pytest.raises(lorvane.InvalidDataError) as error:
        plain.with_info({"categorical": [4]})
    assert str(error.value) == "invalid categorical: column 4 is out of range for 4 columns"


def test_label_bounds_and_feature_weights(features):
    lower, upper = np.zeros(10, np.float32), np.full(10, np.inf, np.float32)
    matrix = DMatrix.dense(features, np.nan, {"label_bounds": (lower, upper),
                                              "feature_weights": np.ones(4, np.float32), "categorical": None})
    np.testing.assert_array_equal(matrix.label_lower_bound, lower)
    np.testing.assert_array_equal(matrix.label_upper_bound, upper)
    assert matrix.feature_weights.shape == (4,)


def test_result_arrays_own_their_memory(features):
    matrix = DMatrix.dense(features, np.nan, {"label": np.arange(10, dtype=np.float32), "categorical": None})
    label = matrix.label
    assert label is not matrix.label
    del matrix
    gc.collect()
    assert label.flags.c_contiguous and label.flags.writeable and label.dtype == np.float32
    np.testing.assert_array_equal(label, np.arange(10))


def expect(error, message, call, note=None):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", None) == ([note] if note else None)
    return raised.value


def test_argument_errors(features):
    expect(TypeError, "data must be a C-contiguous array", lambda: DMatrix.dense(features.T, np.nan, NO_INFO))
    expect(TypeError, "data must be a C-contiguous array",
           lambda: DMatrix.dense(np.asfortranarray(features), np.nan, NO_INFO))
    expect(TypeError, "expected a numpy.ndarray of float32 with 2 dimensions, got an array of float64 with 2 "
           "dimensions", lambda: DMatrix.dense(features.astype(np.float64), np.nan, NO_INFO), "while processing 'data'")
    with pytest.raises(TypeError) as one_dimensional:
        DMatrix.dense(features[0], np.nan, NO_INFO)
    assert one_dimensional.value.__notes__ == ["while processing 'data'"]
    expect(KeyError, "'categorical'", lambda: DMatrix.dense(features, np.nan, {}), "while processing 'info'")
    error = expect(TypeError, "failed to extract field Info.label: expected a numpy.ndarray of float32, got an array "
                   "of float64 with 1 dimension",
                   lambda: DMatrix.dense(features, np.nan, {"label": np.zeros(10), "categorical": None}),
                   "while processing 'info'")
    assert isinstance(error.__cause__, TypeError)
    expect(TypeError, "weight must be a C-contiguous array",
           lambda: DMatrix.dense(features, np.nan, {"weight": np.zeros(20, np.float32)[::2], "categorical": None}))
    misaligned = np.frombuffer(bytearray(41), dtype=np.float32, offset=1, count=10).reshape(5, 2)
    assert misaligned.flags.c_contiguous and not misaligned.flags.aligned
    expect(TypeError, "The given array is not contiguous or is misaligned.",
           lambda: DMatrix.dense(misaligned, np.nan, NO_INFO))
    # The integer 0 is a valid marker.
    assert DMatrix.dense(np.zeros((2, 2), np.float32) + 1, 0, NO_INFO).num_row == 2


FLOAT32 = "expected a numpy.ndarray of float32"
INTEGERS = "expected a sequence of integers"
GOOD_BOUND = np.zeros(10, np.float32)

# Every array field of the info mapping with a value of the wrong element type
# (or a list where an array is needed): what follows "failed to extract field
# Info.{field}: ", naming what the field must hold and what it was given.
WRONG_INFO_TYPES = [
    ("label", np.zeros(10), f"{FLOAT32}, got an array of float64 with 1 dimension"),
    ("label", np.zeros((10, 2), np.int32), f"{FLOAT32}, got an array of int32 with 2 dimensions"),
    ("label", [0.0] * 10, f"{FLOAT32}, got list"),
    ("weight", np.ones(10, np.float16), f"{FLOAT32} with 1 dimension, got an array of float16 with 1 dimension"),
    ("base_margin", np.zeros(10, ">f4"), f"{FLOAT32}, got an array of >f4 with 1 dimension"),
    ("feature_weights", np.ones(4, np.int64), f"{FLOAT32} with 1 dimension, got an array of int64 with 1 dimension"),
    ("label_bounds", (np.zeros(10), GOOD_BOUND),
     f"label_lower_bound: {FLOAT32} with 1 dimension, got an array of float64 with 1 dimension"),
    ("label_bounds", (GOOD_BOUND, [1.0] * 10), f"label_upper_bound: {FLOAT32} with 1 dimension, got list"),
    ("group", np.array([3, 3, 4], np.float32), f"{INTEGERS}, got an array of float32 with 1 dimension"),
    ("group", np.array([[3, 3, 4]]), f"{INTEGERS}, got an array of int64 with 2 dimensions"),
    ("group", [3, 3, True], f"{INTEGERS}, got list holding bool"),  # Python would read True as 1
    ("categorical", np.array([True, False]), f"{INTEGERS}, got an array of bool with 1 dimension"),
    ("categorical", np.array([0.0]), f"{INTEGERS}, got an array of float64 with 1 dimension"),
]


@pytest.mark.parametrize("key, value, reason", WRONG_INFO_TYPES,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(WRONG_INFO_TYPES)])
@pytest.mark.parametrize("through", ["dense", "with_info"])
def test_wrong_info_types_name_the_field_and_both_types(features, key, value, reason, through):
    info = {"categorical": None, key: value}
    build = {"dense": lambda: DMatrix.dense(features, np.nan, info),
             "with_info": lambda: DMatrix.dense(features, np.nan, NO_INFO).with_info(info)}[through]
    error = expect(TypeError, f"failed to extract field Info.{key}: {reason}", build, "while processing 'info'")
    assert isinstance(error.__cause__, TypeError) and str(error.__cause__) in reason


@pytest.mark.parametrize("sizes", [np.array([3, 3, 4], dtype) for dtype in ("int8", "uint16", "int32", "uint64")]
                         + [np.array([3, 3, 4], object), (3, 3, 4)])
def test_group_sizes_from_any_integer_sequence(sizes):
    codes = np.arange(40, dtype=np.float32).reshape(10, 4) % 3
    matrix = DMatrix.dense(codes, np.nan, {"group": sizes, "categorical": np.array([1], np.uint8)})
    assert matrix.group == [3, 3, 4] and matrix.categorical == [1]


def test_csr_argument_errors():
    indptr, indices, values = np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64), np.ones(2, np.float32)
    expect(lorvane.InvalidDataError, "invalid csr indptr: negative entry -1",
           lambda: DMatrix.csr((np.array([0, -1, 2], np.int64), -indices - 1, values), 3, NO_INFO))
    expect(lorvane.InvalidDataError, "invalid csr indices: negative entry -2",
           lambda: DMatrix.csr((indptr, np.array([0, -2], np.int64), values), 3, NO_INFO))
    expect(lorvane.InvalidDataError, "invalid csr indices: column 4294967296 does not fit in 32 bits",
           lambda: DMatrix.csr((indptr, np.array([0, 2**32], np.int64), values), 3, NO_INFO))
    # 2**32 - 1 fits; the core then refuses it as out of range.
    with pytest.raises(lorvane.LorvaneError, match="4294967295"):
        DMatrix.csr((indptr, np.array([0, 2**32 - 1], np.int64), values), 3, NO_INFO)
    with pytest.raises(TypeError) as error:
        DMatrix.csr([indptr, indices, values], 3, NO_INFO)
    assert error.value.__notes__ == ["while processing 'csr'"]
    expect(ValueError, "expected tuple of length 3, but got tuple of length 2",
           lambda: DMatrix.csr((indptr, indices), 3, NO_INFO), "while processing 'csr'")
    with pytest.raises(OverflowError):
        DMatrix.csr((indptr, indices, values), -1, NO_INFO)


def test_select_rows_errors(features):
    matrix = DMatrix.dense(features, np.nan, NO_INFO)
    for row in (-1, 10):
        expect(lorvane.LorvaneError, f"row index {row} is out of range for 10 rows",
               lambda: matrix.select_rows(np.array([0, row], np.int64)))
    with pytest.raises(TypeError):
        matrix.select_rows([1])


def test_concurrent_use_from_threads():
    # Large enough for the parallel scan; the interpreter is released meanwhile.
    values = np.random.default_rng(5).normal(size=(300_000, 4)).astype(np.float32)
    shared = DMatrix.dense(values, np.nan, {"label": values[:, 0].copy(), "categorical": None})
    rows = np.arange(0, 300_000, 7, dtype=np.int64)
    results, failures = [], []

    def work():
        try:
            built = DMatrix.dense(values, np.nan, NO_INFO)
            results.append((built.num_row, shared.select_rows(rows).label[1]))
        except BaseException as error:  # surfaced below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert results == [(300_000, values[7, 0])] * 4


class _FailingInfo(dict):
    """A mapping whose lookup of one key fails with something other than KeyError."""

    def __init__(self, failing_key, error, **items):
        super().__init__(**items)
        self.failing_key = failing_key
        self.error = error

    def __getitem__(self, key):
        if key == self.failing_key:
            raise self.error
        return super().__getitem__(key)


@pytest.mark.parametrize("error", [RuntimeError("broken mapping"), KeyboardInterrupt()])
def test_info_lookup_failures_other_than_missing_keys_propagate(features, error):
    info = _FailingInfo("weight", error, label=np.zeros(len(features), dtype=np.float32), categorical=None)
    with pytest.raises(type(error)):
        DMatrix.dense(features, float("nan"), info)
    # A plain missing key is simply absent.
    assert DMatrix.dense(features, float("nan"), NO_INFO).weight is None


# CSR input past the size from which it is copied and checked in parallel
# (2^20 stored entries), in chunks of 65,536 entries or offsets and of 4,096
# rows: an entry or a row near the end lies in the last chunk.
LARGE_ROWS, LARGE_PER_ROW, LARGE_COLS = 80_000, 15, 64
LARGE_ENTRIES = LARGE_ROWS * LARGE_PER_ROW
LATE = LARGE_ENTRIES - 7


def entry(row, k):
    return row * LARGE_PER_ROW + k


@pytest.fixture(scope="module")
def large_csr():
    """Rows of 15 distinct columns out of 64 in no order, with normal values."""
    rng = np.random.default_rng(20)
    first = rng.integers(0, LARGE_COLS, size=(LARGE_ROWS, 1))
    columns = rng.permuted((first + 33 * np.arange(LARGE_PER_ROW)) % LARGE_COLS, axis=1)
    indptr = np.arange(0, LARGE_ENTRIES + 1, LARGE_PER_ROW, dtype=np.int64)
    return indptr, columns.ravel().astype(np.int64), rng.normal(size=LARGE_ENTRIES).astype(np.float32)


def repeat_in_row(row):
    """Edits that store column 63 twice in `row`, which then holds no other repeat."""
    return [("indices", entry(row, 4), 63), ("indices", entry(row, 9), 63)]


# (name, edits as (array, position, value), error class, message): each error
# kind early and late, and where two faults are present, the one a single pass
# in check order meets first.
BAD = "invalid csr indices: "
LARGE_CSR_REFUSALS = [
    ("negative offset", [("indptr", 3, -1)], lorvane.InvalidDataError, "invalid csr indptr: negative entry -1"),
    ("late negative offset before a negative column", [("indptr", LARGE_ROWS - 1, -5), ("indices", 5, -1)],
     lorvane.InvalidDataError, "invalid csr indptr: negative entry -5"),
    ("negative column", [("indices", 5, -2)], lorvane.InvalidDataError, BAD + "negative entry -2"),
    ("late negative column", [("indices", LATE, -3)], lorvane.InvalidDataError, BAD + "negative entry -3"),
    ("late wide column", [("indices", LATE, 2**32 + 5)], lorvane.InvalidDataError,
     BAD + "column 4294967301 does not fit in 32 bits"),
    ("wide column before a negative one", [("indices", LATE, -3), ("indices", LATE - 70_000, 2**33)],
     lorvane.InvalidDataError, BAD + "column 8589934592 does not fit in 32 bits"),
    ("negative column before a wide one", [("indices", LATE, 2**40), ("indices", LATE - 70_000, -9)],
     lorvane.InvalidDataError, BAD + "negative entry -9"),
    ("negative columns in two chunks", [("indices", 70_000, -4), ("indices", LATE, -3)],
     lorvane.InvalidDataError, BAD + "negative entry -4"),
    ("late offsets out of order", [("indptr", LARGE_ROWS - 2, LARGE_ENTRIES - 1)], lorvane.InvalidDataError,
     "invalid csr indptr: offsets must be monotonic and within the values array"),
    ("late offset past the values", [("indptr", LARGE_ROWS - 1, LARGE_ENTRIES + 1)], lorvane.InvalidDataError,
     "invalid csr indptr: offsets must be monotonic and within the values array"),
    ("short last offset", [("indptr", LARGE_ROWS, LARGE_ENTRIES - 1)], lorvane.LorvaneError,
     f"dimension mismatch: csr indptr terminal (expected {LARGE_ENTRIES}, got {LARGE_ENTRIES - 1})"),
    ("columns out of range, the largest late", [("indices", 5, 100), ("indices", LATE, 700)],
     lorvane.LorvaneError, "feature index 700 out of bounds (num_features = 64)"),
    ("column out of range late, NaN early", [("indices", LATE, 64), ("values", 5, np.nan)],
     lorvane.LorvaneError, "feature index 64 out of bounds (num_features = 64)"),
    ("NaN", [("values", 5, np.nan)], lorvane.InvalidDataError,
     "invalid csr values: stored feature values must be finite"),
    ("late infinity, a repeated column early", [("values", LATE, -np.inf)] + repeat_in_row(1),
     lorvane.InvalidDataError, "invalid csr values: stored feature values must be finite"),
    ("repeated column", repeat_in_row(2), lorvane.InvalidDataError, BAD + "duplicate column 63 in row 2"),
    ("late repeated column", repeat_in_row(LARGE_ROWS - 1), lorvane.InvalidDataError,
     BAD + f"duplicate column 63 in row {LARGE_ROWS - 1}"),
    ("repeated columns in two late row chunks", repeat_in_row(LARGE_ROWS - 1) + repeat_in_row(LARGE_ROWS - 5000),
     lorvane.InvalidDataError, BAD + f"duplicate column 63 in row {LARGE_ROWS - 5000}"),
]


@pytest.mark.parametrize("edits, error, message", [case[1:] for case in LARGE_CSR_REFUSALS],
                         ids=[case[0] for case in LARGE_CSR_REFUSALS])
def test_large_csr_refused_at_the_first_fault_in_check_order(large_csr, edits, error, message):
    arrays = dict(zip(("indptr", "indices", "values"), (array.copy() for array in large_csr)))
    for name, position, value in edits:
        arrays[name][position] = value
    with pytest.raises(lorvane.LorvaneError) as raised:
        DMatrix.csr((arrays["indptr"], arrays["indices"], arrays["values"]), LARGE_COLS, NO_INFO)
    assert (type(raised.value), str(raised.value)) == (error, message)


def test_large_csr_of_another_index_type_is_refused_before_any_copy(large_csr):
    indptr, indices, values = large_csr
    expect(TypeError, "expected a numpy.ndarray of int64 with 1 dimension, got an array of int32 with 1 dimension",
           lambda: DMatrix.csr((indptr, indices.astype(np.int32), values), LARGE_COLS, NO_INFO),
           "while processing 'csr'")


def test_large_csr_predicts_as_its_dense_cells_and_as_xgboost(large_csr):
    # Any entry copied wrong, or placed in another row, shows in some row's
    # leaves or margin among 80,000.
    indptr, indices, values = large_csr
    cells = np.full((LARGE_ROWS, LARGE_COLS), np.nan, np.float32)
    cells[np.repeat(np.arange(LARGE_ROWS), LARGE_PER_ROW), indices] = values
    label = (np.nansum(cells[:, :8], axis=1) > 0).astype(np.float32)
    model, _ = lorvane.train({"params": lorvane.Params({"objective": "binary:logistic", "max_depth": 6}),
                              "dtrain": DMatrix.dense(cells[:3000], np.nan, dict(NO_INFO, label=label[:3000])),
                              "num_boost_round": 20})
    sparse, dense = DMatrix.csr(large_csr, LARGE_COLS, NO_INFO), DMatrix.dense(cells, np.nan, NO_INFO)
    margins = model.predict(sparse, "margin")
    assert np.array_equal(margins.view(np.uint32), model.predict(dense, "margin").view(np.uint32))
    np.testing.assert_array_equal(model.predict_leaf(sparse), model.predict_leaf(dense))
    theirs = xgboost.Booster()
    theirs.load_model(bytearray(model.save("xgboost-ubjson")))
    x = scipy.sparse.csr_matrix((values, indices, indptr), shape=(LARGE_ROWS, LARGE_COLS))
    np.testing.assert_allclose(margins, theirs.inplace_predict(x, predict_type="margin"), rtol=1e-6, atol=1e-6)
