"""Bad input at the Python boundary: every malformed argument is refused with its
documented exception, and none of them crashes the interpreter.

The sweeps cover every array argument (element types, layouts, shapes, NaN and
infinities, empty arrays), sizes and counts far beyond the data, and model bytes
of every format, truncated and bit-flipped; native frames are also mutated
below their digest, so that the mutations reach the section and model readers.
"""

import ctypes
import ctypes.util
import faulthandler
import os
import random
import struct
import sys

import numpy as np
import pytest

import lorvane
from lorvane._lorvane import Booster, DMatrix, OrderedTargetEncoder, Params, train

ROWS, COLS = 40, 3
NO_INFO = {"categorical": None}
U64_MAX = 2**64 - 1
# Under a sanitizer's allocator an allocation that cannot be satisfied aborts
# instead of throwing, so the MemoryError paths only run without one.
REAL_ALLOCATOR = not any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def refused(expected, call, message=None):
    """`call` raises `expected` (never a panic, a SystemError or another class)."""
    try:
        call()
    except BaseException as error:  # noqa: B036 - the class is the point of the check
        assert isinstance(error, expected), f"{type(error).__name__}: {error}"
        if message is not None:
            assert str(error) == message
        return error
    raise AssertionError(f"accepted; expected {expected}")


@pytest.fixture(scope="module")
def features():
    return np.random.default_rng(1).normal(size=(ROWS, COLS)).astype(np.float32)


# --- Array arguments -------------------------------------------------------------------------

# Every float32 array argument of the dataset constructors, by name: how to pass
# a value in its place, and how a wrong element type or layout is reported.
def _dense_info(key):
    return lambda features, value: DMatrix.dense(features, np.nan, {key: value, "categorical": None})


def _bounds(side):
    def call(features, value):
        other = np.zeros(ROWS, np.float32)
        pair = (value, other) if side == 0 else (other, value)
        return DMatrix.dense(features, np.nan, {"label_bounds": pair, "categorical": None})
    return call


def _with_info(key):
    return lambda features, value: DMatrix.dense(features, np.nan, NO_INFO).with_info(
        {key: value, "categorical": None})


def _csr_values(features, value):
    indptr = np.arange(len(value) + 1, dtype=np.int64) if np.ndim(value) == 1 else np.array([0, 1], np.int64)
    return DMatrix.csr((indptr, np.zeros(max(len(value), 1), np.int64), value), COLS, NO_INFO)


def _encoder_label(features, value):
    codes = np.floor(np.abs(features))
    matrix = DMatrix.dense(codes, np.nan, {"categorical": [0]})
    encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=0, target="regression")
    return encoder.fit_transform(matrix, [0], value)


FLOAT_ARGUMENTS = {
    # name: (call, length it expects, the note of a conversion error, the prefix of its message)
    "data": (lambda features, value: DMatrix.dense(value, np.nan, NO_INFO), None, "data", None),
    "label": (_dense_info("label"), ROWS, "info", "failed to extract field Info.label"),
    "weight": (_dense_info("weight"), ROWS, "info", "failed to extract field Info.weight"),
    "base_margin": (_dense_info("base_margin"), ROWS, "info", "failed to extract field Info.base_margin"),
    "label_lower_bound": (_bounds(0), ROWS, "info", "failed to extract field Info.label_bounds: label_lower_bound"),
    "label_upper_bound": (_bounds(1), ROWS, "info", "failed to extract field Info.label_bounds: label_upper_bound"),
    "feature_weights": (_dense_info("feature_weights"), COLS, "info", "failed to extract field Info.feature_weights"),
    "with_info label": (_with_info("label"), ROWS, "info", "failed to extract field Info.label"),
    "csr values": (_csr_values, None, "csr", None),
    "encoder label": (_encoder_label, ROWS, "label", None),
}


def _good(name, features):
    length = FLOAT_ARGUMENTS[name][1]
    if name == "data":
        return features.copy()
    if name == "csr values":
        return np.ones(4, np.float32)
    return np.linspace(0.5, 1.5, length, dtype=np.float32)


WRONG_ELEMENT_TYPES = ["float16", "float64", "int32", "int64", "uint8", "bool", "complex64", ">f4", "object"]


@pytest.mark.parametrize("name", FLOAT_ARGUMENTS)
def test_valid_arrays_are_accepted_read_only(name, features):
    call = FLOAT_ARGUMENTS[name][0]
    good = _good(name, features)
    call(features, good)
    good.flags.writeable = False
    call(features, good)


@pytest.mark.parametrize("dtype", WRONG_ELEMENT_TYPES)
@pytest.mark.parametrize("name", FLOAT_ARGUMENTS)
def test_wrong_element_types_are_type_errors(name, dtype, features):
    call, _, note, message = FLOAT_ARGUMENTS[name]
    good = _good(name, features)
    for wrong in (good.astype(dtype), good.tolist()):
        error = refused(TypeError, lambda: call(features, wrong))
        assert error.__notes__ == [f"while processing '{note}'"]
        # What the argument must hold, and what it was given.
        given = "list" if isinstance(wrong, list) else f"an array of {wrong.dtype} with {wrong.ndim} dimension"
        assert str(error).startswith(f"{message}: " if message else "expected a numpy.ndarray of float32")
        assert "expected a numpy.ndarray of float32" in str(error) and f", got {given}" in str(error)
        if message is not None:
            assert isinstance(error.__cause__, TypeError)


@pytest.mark.parametrize("name", FLOAT_ARGUMENTS)
def test_strided_and_misaligned_arrays_are_type_errors(name, features):
    call = FLOAT_ARGUMENTS[name][0]
    good = _good(name, features)
    shown = {"data": "data", "csr values": "values", "with_info label": "label", "encoder label": "label"}.get(name, name)
    strided = np.repeat(good, 2, axis=-1)[..., ::2]
    assert np.array_equal(strided, good) and not strided.flags.c_contiguous
    refused(TypeError, lambda: call(features, strided), f"{shown} must be a C-contiguous array")
    if good.ndim == 2:
        refused(TypeError, lambda: call(features, np.asfortranarray(good)), f"{shown} must be a C-contiguous array")
    misaligned = np.frombuffer(bytearray(good.nbytes + 1), np.float32, offset=1).reshape(good.shape)
    misaligned[...] = good
    assert misaligned.flags.c_contiguous and not misaligned.flags.aligned
    refused(TypeError, lambda: call(features, misaligned), "The given array is not contiguous or is misaligned.")


# Per argument: (a value of the wrong shape, the exception, its message). Every
# message is the documented one for that argument.
SHAPES = [
    ("data", np.zeros(COLS, np.float32), TypeError, None),
    ("data", np.zeros((2, 2, 2), np.float32), TypeError, None),
    ("data", np.float32(1.0), TypeError, None),
    ("data", np.zeros((0, COLS), np.float32), lorvane.LorvaneError, "empty dataset: from_dense: zero rows or columns"),
    ("data", np.zeros((ROWS, 0), np.float32), lorvane.LorvaneError, "empty dataset: from_dense: zero rows or columns"),
    ("label", np.zeros((2, ROWS // 2, 1), np.float32), lorvane.LorvaneError,
     f"label must be 1-D or 2-D, got shape [2, {ROWS // 2}, 1]"),
    ("label", np.array(1, np.float32), lorvane.LorvaneError, "label must be 1-D or 2-D, got shape []"),
    ("label", np.zeros(ROWS - 1, np.float32), lorvane.LorvaneError,
     f"dimension mismatch: labels (expected {ROWS}, got {ROWS - 1})"),
    ("label", np.zeros(0, np.float32), lorvane.LorvaneError, f"dimension mismatch: labels (expected {ROWS}, got 0)"),
    ("label", np.zeros((ROWS, 0), np.float32), lorvane.InvalidDataError,
     "invalid labels: n_targets must be at least 1"),
    ("weight", np.zeros((ROWS, 1), np.float32), TypeError, "failed to extract field Info.weight: expected a "
     "numpy.ndarray of float32 with 1 dimension, got an array of float32 with 2 dimensions"),
    ("weight", np.ones(ROWS + 1, np.float32), lorvane.LorvaneError,
     f"dimension mismatch: weights (expected {ROWS}, got {ROWS + 1})"),
    ("weight", np.zeros(0, np.float32), lorvane.LorvaneError, f"dimension mismatch: weights (expected {ROWS}, got 0)"),
    ("base_margin", np.zeros((1, 1, ROWS), np.float32), lorvane.LorvaneError,
     f"base_margin must be 1-D or 2-D, got shape [1, 1, {ROWS}]"),
    ("base_margin", np.zeros(ROWS + 1, np.float32), lorvane.InvalidDataError,
     "invalid base_margin: length must be a non-zero multiple of n_rows"),
    ("base_margin", np.zeros(0, np.float32), lorvane.InvalidDataError,
     "invalid base_margin: length must be a non-zero multiple of n_rows"),
    ("label_lower_bound", np.zeros(ROWS - 1, np.float32), lorvane.LorvaneError,
     f"dimension mismatch: label_lower_bound (expected {ROWS}, got {ROWS - 1})"),
    ("label_upper_bound", np.zeros((ROWS, 1), np.float32), TypeError, "failed to extract field Info.label_bounds: "
     "label_upper_bound: expected a numpy.ndarray of float32 with 1 dimension, got an array of float32 with 2 "
     "dimensions"),
    ("feature_weights", np.ones(COLS + 1, np.float32), lorvane.LorvaneError,
     f"dimension mismatch: feature_weights (expected {COLS}, got {COLS + 1})"),
    ("csr values", np.zeros((2, 2), np.float32), TypeError, None),
    ("encoder label", np.zeros(ROWS - 1, np.float32), lorvane.LorvaneError,
     f"dimension mismatch: target statistics labels (expected {ROWS}, got {ROWS - 1})"),
]


@pytest.mark.parametrize("name, value, expected, message", SHAPES,
                         ids=[f"{case[0]}-{np.shape(case[1])}" for case in SHAPES])
def test_wrong_shapes(name, value, expected, message, features):
    refused(expected, lambda: FLOAT_ARGUMENTS[name][0](features, value), message)


# What a NaN, +inf or -inf in each argument gives: None when accepted.
NON_FINITE = {
    "data": {"nan": None, "inf": "invalid data: non-missing feature values must be finite"},
    "label": {"nan": "invalid labels: all labels must be finite", "inf": "invalid labels: all labels must be finite"},
    "weight": {"nan": "invalid weights: weights must be finite and non-negative",
               "inf": "invalid weights: weights must be finite and non-negative"},
    "base_margin": {"nan": "invalid base_margin: all margins must be finite",
                    "inf": "invalid base_margin: all margins must be finite"},
    "label_lower_bound": {"nan": "invalid label_lower_bound: label bounds must not be NaN", "inf": None},
    "label_upper_bound": {"nan": "invalid label_upper_bound: label bounds must not be NaN", "inf": None},
    "feature_weights": {"nan": "invalid feature_weights: feature weights must be finite and non-negative",
                        "inf": "invalid feature_weights: feature weights must be finite and non-negative"},
    "with_info label": {"nan": "invalid labels: all labels must be finite",
                        "inf": "invalid labels: all labels must be finite"},
    "csr values": {"nan": "invalid csr values: stored feature values must be finite",
                   "inf": "invalid csr values: stored feature values must be finite"},
    "encoder label": {"nan": "invalid labels: ordered target statistics need finite labels",
                      "inf": "invalid labels: ordered target statistics need finite labels"},
}


@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("name", FLOAT_ARGUMENTS)
def test_non_finite_values(name, special, features):
    call = FLOAT_ARGUMENTS[name][0]
    value = _good(name, features)
    value.flat[len(value.flat) // 2] = special
    message = NON_FINITE[name]["nan" if np.isnan(special) else "inf"]
    if message is None:
        call(features, value)
    else:
        refused(lorvane.InvalidDataError, lambda: call(features, value), message)


INT64_ARGUMENTS = {
    "indptr": lambda value: DMatrix.csr((value, np.zeros(2, np.int64), np.ones(2, np.float32)), COLS, NO_INFO),
    "indices": lambda value: DMatrix.csr((np.array([0, 1, 2], np.int64), value, np.ones(2, np.float32)), COLS,
                                         NO_INFO),
    "rows": lambda value: DMatrix.dense(np.ones((4, COLS), np.float32), np.nan, NO_INFO).select_rows(value),
}
INT64_GOOD = {"indptr": [0, 1, 2], "indices": [0, 2], "rows": [3, 0, 3]}


@pytest.mark.parametrize("name", INT64_ARGUMENTS)
def test_int64_arguments(name):
    call = INT64_ARGUMENTS[name]
    good = np.array(INT64_GOOD[name], np.int64)
    call(good)
    for dtype in ["int32", "uint64", "float64", "float32", ">i8", "object"]:
        error = refused(TypeError, lambda: call(good.astype(dtype)))
        assert error.__notes__ == [f"while processing '{'rows' if name == 'rows' else 'csr'}'"]
    refused(TypeError, lambda: call(good.tolist()))
    refused(TypeError, lambda: call(good.reshape(1, -1)))
    refused(TypeError, lambda: call(np.repeat(good, 2)[::2]), f"{name} must be a C-contiguous array")


@pytest.mark.parametrize(
    "call, expected, message",
    [
        (lambda: DMatrix.csr((np.array([0, 1, 2**62], np.int64), np.zeros(2, np.int64), np.ones(2, np.float32)),
                             COLS, NO_INFO),
         lorvane.InvalidDataError, "invalid csr indptr: offsets must be monotonic and within the values array"),
        (lambda: DMatrix.csr((np.array([0, 2, 1], np.int64), np.zeros(2, np.int64), np.ones(2, np.float32)),
                             COLS, NO_INFO),
         lorvane.InvalidDataError, "invalid csr indptr: offsets must be monotonic and within the values array"),
        (lambda: DMatrix.csr((np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.float32)), COLS, NO_INFO),
         lorvane.LorvaneError, "empty dataset: from_csr: empty indptr"),
        (lambda: DMatrix.csr((np.array([0], np.int64), np.zeros(0, np.int64), np.zeros(0, np.float32)), COLS,
                             NO_INFO),
         lorvane.LorvaneError, "empty dataset: from_csr: zero rows or columns"),
        (lambda: DMatrix.csr((np.array([0, 1], np.int64), np.zeros(1, np.int64), np.ones(1, np.float32)), 0, NO_INFO),
         lorvane.LorvaneError, "empty dataset: from_csr: zero rows or columns"),
        (lambda: DMatrix.csr((np.array([0, 1], np.int64), np.zeros(1, np.int64), np.ones(1, np.float32)), 2**64,
                             NO_INFO),
         OverflowError, None),
        (lambda: DMatrix.dense(np.ones((4, COLS), np.float32), np.nan, NO_INFO).select_rows(np.zeros(0, np.int64)),
         lorvane.LorvaneError, "empty dataset: from_dense: zero rows or columns"),
        (lambda: DMatrix.dense(np.ones((4, COLS), np.float32), np.nan, NO_INFO).select_rows(
            np.array([2**63 - 1], np.int64)),
         lorvane.LorvaneError, "row index 9223372036854775807 is out of range for 4 rows"),
    ],
)
def test_csr_and_row_extremes(call, expected, message):
    refused(expected, call, message)


# --- Parameter values ---------------------------------------------------------------------------

# Every training parameter, with the settings that make it take effect.
PARAMETERS = {
    "booster": {}, "nthread": {}, "seed": {}, "device": {}, "objective": {}, "num_class": {"objective": "multi:softprob"},
    "base_score": {}, "eval_metric": {}, "tweedie_variance_power": {"objective": "reg:tweedie"},
    "huber_slope": {"objective": "reg:pseudohubererror"}, "lambdarank_num_pair_per_sample": {"objective": "rank:ndcg"},
    "quantile_alpha": {"objective": "reg:quantileerror"}, "expectile_alpha": {"objective": "reg:expectileerror"},
    "aft_loss_distribution": {"objective": "survival:aft"}, "aft_loss_distribution_scale": {"objective": "survival:aft"},
    "dist_gradient": {"objective": "dist:normal"}, "dist_split_direction": {"objective": "dist:normal"},
    "eta": {}, "gamma": {}, "max_depth": {}, "max_leaves": {"grow_policy": "lossguide"}, "min_child_weight": {},
    "max_delta_step": {}, "subsample": {}, "colsample_bytree": {}, "colsample_bylevel": {}, "colsample_bynode": {},
    "lambda": {}, "alpha": {}, "scale_pos_weight": {"objective": "binary:logistic"}, "tree_method": {},
    "grow_policy": {}, "max_bin": {}, "monotone_constraints": {}, "interaction_constraints": {},
    "num_parallel_tree": {}, "sampling_method": {"subsample": 0.5}, "pos_bagging_fraction": {"objective": "binary:logistic"},
    "neg_bagging_fraction": {"objective": "binary:logistic"}, "bagging_by_query": {"objective": "rank:ndcg"},
    "multi_strategy": {"objective": "multi:softprob", "num_class": 2}, "process_type": {}, "refresh_leaf": {},
    "extra_trees": {}, "extra_seed": {"extra_trees": True}, "path_smooth": {}, "linear_tree": {},
    "linear_lambda": {"linear_tree": True}, "use_quantized_grad": {}, "num_grad_quant_bins": {"use_quantized_grad": True},
    "stochastic_rounding": {"use_quantized_grad": True}, "quant_train_renew_leaf": {"use_quantized_grad": True},
    "rate_drop": {"booster": "dart"}, "skip_drop": {"booster": "dart"}, "one_drop": {"booster": "dart"},
    "toad_penalty_feature": {}, "toad_penalty_threshold": {"toad_penalty_feature": 0.1}, "langevin": {},
    "diffusion_temperature": {"langevin": True}, "model_shrink_rate": {},
    "model_shrink_mode": {"model_shrink_rate": 0.1}, "posterior_sampling": {},
    "boulevard_dropout": {"booster": "boulevard"}, "boulevard_truncation": {"booster": "boulevard"},
    "ebm_interactions": {"booster": "ebm"}, "ebm_outer_bags": {"booster": "ebm"}, "ebm_bag_fraction": {"booster": "ebm"},
    "ebm_boulevard": {"booster": "ebm"}, "ebm_early_stopping_rounds": {"booster": "ebm"},
    "ebm_early_stopping_tolerance": {"booster": "ebm"},
}
ODD_VALUES = [float("nan"), float("inf"), float("-inf"), -1, 0, 1, 2, 0.5, 1.5, 3.4e38, -(2**63), U64_MAX, 1e308,
              5e-324, "", "x" * 300, "auto", [], [float("nan")], [[0, 1], [2]], [1, -1, 0], None, True, 65536]


@pytest.fixture(scope="module")
def ranked():
    rng = np.random.default_rng(9)
    values = rng.normal(size=(ROWS, COLS)).astype(np.float32)
    label = (values[:, 0] > 0).astype(np.float32)
    return DMatrix.dense(values, np.nan, {"label": label, "group": [ROWS // 2, ROWS - ROWS // 2],
                                          "categorical": None})


@pytest.mark.parametrize("key", PARAMETERS)
def test_odd_parameter_values(key, ranked):
    # Each value is refused when the parameters are built, or trains one round
    # (or is refused by training); nothing else, and nothing crashes or hangs.
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    try:
        for value in ODD_VALUES:
            try:
                params = Params({**PARAMETERS[key], key: value})
            except (lorvane.LorvaneError, TypeError):
                continue
            try:
                booster, _ = train({"params": params, "dtrain": ranked, "num_boost_round": 1})
            except lorvane.LorvaneError:
                continue
            _exercise(booster)
    finally:
        faulthandler.cancel_dump_traceback_later()


# --- Integer sequences, scalars and huge declared sizes --------------------------------------


@pytest.mark.parametrize(
    "info, expected, message",
    [
        ({"group": [U64_MAX, 2]}, lorvane.InvalidDataError, "invalid group_sizes: group-size sum overflows usize"),
        ({"group": [2**63, 2**63]}, lorvane.InvalidDataError, "invalid group_sizes: group-size sum overflows usize"),
        ({"group": [2**63]}, lorvane.LorvaneError, f"dimension mismatch: group sizes sum (expected {ROWS}, got {2**63})"),
        ({"group": [ROWS, 0]}, lorvane.InvalidDataError,
         "invalid group_sizes: groups must be non-empty and every group must contain a row"),
        ({"group": []}, lorvane.InvalidDataError,
         "invalid group_sizes: groups must be non-empty and every group must contain a row"),
        ({"group": [2**64]}, TypeError, "failed to extract field Info.group: int too big to convert"),
        ({"group": [-1]}, TypeError, "failed to extract field Info.group: can't convert negative int to unsigned"),
        ({"group": [1.5]}, TypeError,
         "failed to extract field Info.group: 'float' object cannot be interpreted as an integer"),
        ({"group": "40"}, TypeError, "failed to extract field Info.group: expected a sequence of integers, got str"),
        ({"categorical": [U64_MAX]}, lorvane.InvalidDataError,
         f"invalid categorical: column {U64_MAX} is out of range for {COLS} columns"),
        ({"categorical": [2**64]}, TypeError, "failed to extract field Info.categorical: int too big to convert"),
        ({"categorical": [-1]}, TypeError,
         "failed to extract field Info.categorical: can't convert negative int to unsigned"),
        ({"categorical": [0]}, lorvane.InvalidDataError, None),  # the features are no category codes
        ({"label_bounds": (np.zeros(ROWS, np.float32),) * 3}, TypeError,
         "failed to extract field Info.label_bounds: expected tuple of length 2, but got tuple of length 3"),
        ({"label_bounds": [np.zeros(ROWS, np.float32)] * 2}, TypeError,
         "failed to extract field Info.label_bounds: expected a tuple (lower, upper), got list"),
    ],
)
def test_info_sequences_and_sizes(info, expected, message, features):
    info = {"categorical": None, **info}
    error = refused(expected, lambda: DMatrix.dense(features, np.nan, info), message)
    if isinstance(error, TypeError):
        assert error.__notes__ == ["while processing 'info'"]


def test_huge_declared_sizes_are_refused_without_allocating(features):
    if REAL_ALLOCATOR:
        refused(MemoryError, lambda: DMatrix.csr(
            (np.array([0, 1], np.int64), np.zeros(1, np.int64), np.ones(1, np.float32)), 2**62, NO_INFO))
    matrix = DMatrix.dense(features, np.nan, {"label": features[:, 0].copy(), "categorical": None})
    booster, _ = train({"params": Params({"max_depth": 2}), "dtrain": matrix, "num_boost_round": 2})
    incompatible = lorvane.IncompatibleModelError
    for call in [
        lambda: booster.predict(matrix, "value", (0, U64_MAX)),
        lambda: booster.predict_leaf(matrix, (0, U64_MAX)),
        lambda: booster.slice(0, U64_MAX, 1),
        lambda: booster.predict_virtual_ensembles(matrix, U64_MAX, False),
        lambda: booster.predict_uncertainty(matrix, U64_MAX),
    ]:
        refused(incompatible, call)
    assert booster.slice(0, 2, U64_MAX).num_trees == 1
    refused(lorvane.LorvaneError, lambda: booster.slice(U64_MAX, U64_MAX, 1))
    for bad in [(0, 2**64), (0, -1), (-1, 0)]:
        refused(OverflowError, lambda: booster.predict(matrix, "value", bad))
    request = {"params": Params({}), "dtrain": matrix, "num_boost_round": 1}
    refused(lorvane.InvalidDataError, lambda: train({**request, "obj": lambda m: (m, m), "outputs": U64_MAX}),
            f"invalid margins: {ROWS} rows × {U64_MAX} outputs overflows the unsigned machine word")
    refused(TypeError, lambda: train({**request, "num_boost_round": 2**64}), "failed to extract field "
            "TrainRequest.num_boost_round")
    for classes in [2**40, 2**62]:  # refused before training could size anything by them
        refused(lorvane.LorvaneError, lambda: Params({"objective": "multi:softprob", "num_class": classes}),
                f"invalid parameter `num_class`: must be in [2, 65536], got {classes}")


def test_scalar_arguments(features):
    matrix = DMatrix.dense(features, np.nan, {"label": features[:, 0].copy(), "categorical": None})
    for missing in ["0", None, [0.0], 1j]:
        error = refused(TypeError, lambda: DMatrix.dense(features, missing, NO_INFO))
        assert error.__notes__ == ["while processing 'missing'"]
    # A marker beyond the float32 range rounds to an infinity and matches only it.
    assert DMatrix.dense(features, 1e300, NO_INFO).num_row == ROWS
    booster, _ = train({"params": Params({}), "dtrain": matrix, "num_boost_round": 1})
    for kind in ["Value", "", "value\0", "margin "]:
        refused(ValueError, lambda: booster.predict(matrix, kind))
    refused(TypeError, lambda: booster.predict(matrix, b"value"))
    refused(TypeError, lambda: booster.predict(features, "value"))
    for format_name in ["Binary", " binary", "auto", "", "lightgbm\0"]:
        refused(ValueError, lambda: booster.save(format_name))
    refused(lorvane.LorvaneError, lambda: booster.save("lightgbm"))
    for data in [bytearray(b"{}"), memoryview(b"{}"), "{}", None]:
        refused(TypeError, lambda: Booster.load(data, "json"))
    refused(ValueError, lambda: Booster.load(b"{}", "JSON"))
    for count in [-1, 2**64, 1.0]:
        refused((TypeError, OverflowError), lambda: booster.predict_uncertainty(matrix, count))


# --- Model bytes --------------------------------------------------------------------------------


class _NativeLibraries:
    """libzstd and libxxhash, which the extension links against, through ctypes."""

    def __init__(self):
        self.zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        self.zstd.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
        self.zstd.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        self.zstd.ZSTD_decompress.restype = ctypes.c_size_t
        self.zstd.ZSTD_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        self.zstd.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.xxhash = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
        self.xxhash.XXH64.restype = ctypes.c_ulonglong
        self.xxhash.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_ulonglong]

    def decompress(self, sealed):
        size = self.zstd.ZSTD_getFrameContentSize(sealed, len(sealed))
        assert size < 2**32, "the sealed model declares no content size"
        out = ctypes.create_string_buffer(size)
        written = self.zstd.ZSTD_decompress(out, size, sealed, len(sealed))
        assert not self.zstd.ZSTD_isError(written)
        return out.raw[:written]

    def seal_digest(self, body):
        """`body` followed by its XXH64 digest: a raw native frame that passes the digest check."""
        return body + struct.pack("<Q", self.xxhash.XXH64(body, len(body), 0))


@pytest.fixture(scope="module")
def native():
    return _NativeLibraries()


def _model_data(n_features):
    rng = np.random.default_rng(5)
    values = rng.normal(size=(33, n_features)).astype(np.float32) * 3
    values[rng.random(values.shape) < 0.2] = np.nan
    values[:, min(3, n_features - 1)] = np.where(np.isnan(values[:, 0]), np.nan, rng.integers(0, 9, 33))
    values[0] = -3.4e38
    values[1] = 3.4e38
    return values


@pytest.fixture(scope="module")
def boosters():
    """Small models that between them fill every kind of section: categorical
    splits, several outputs, a best iteration, tree weights, linear leaves, model
    shrinkage, a linear booster and a distributional objective."""
    rng = np.random.default_rng(3)
    values = rng.normal(size=(120, 4)).astype(np.float32)
    values[:, 3] = rng.integers(0, 6, 120)
    values[rng.random(values.shape) < 0.1] = np.nan
    label = (np.nan_to_num(values[:, 0]) > 0).astype(np.float32) + (values[:, 3] > 2)
    matrix = DMatrix.dense(values, np.nan, {"label": label, "categorical": [3]})
    settings = {
        "multiclass": ({"objective": "multi:softprob", "num_class": 3, "max_depth": 3}, True),
        "dart": ({"booster": "dart", "rate_drop": 0.5, "max_depth": 2}, True),
        "linear_tree": ({"linear_tree": True, "max_depth": 2}, False),
        "shrinkage": ({"model_shrink_rate": 0.1, "max_depth": 2}, False),
        "gblinear": ({"booster": "gblinear"}, False),
        "distribution": ({"objective": "dist:normal", "max_depth": 2}, False),
    }
    models = {}
    for name, (params, stops_early) in settings.items():
        request = {"params": Params({"seed": 1, **params}), "dtrain": matrix, "num_boost_round": 3}
        if stops_early:
            request.update(evals=[(matrix, "train")], early_stopping_rounds=1)
        models[name] = train(request)[0]
    return models


def _exercise(booster, reencode_json=True):
    """A model that loaded must be usable: predict, explain, slice and encode it."""
    n_features = booster.num_features
    if n_features == 0 or n_features > 4096:
        return
    matrix = DMatrix.dense(_model_data(n_features), np.nan, NO_INFO)
    for call in [
        lambda: booster.predict(matrix, "value"),
        lambda: booster.predict(matrix, "margin", (0, 0)),
        lambda: booster.predict(matrix, "contribs"),
        lambda: booster.predict_leaf(matrix),
        lambda: booster.feature_importance("gain"),
        lambda: booster.slice(0, max(booster.num_boosted_rounds, 1), 1),
        lambda: Booster.load(booster.save("binary"), "binary"),
    ] + [lambda: Booster.load(booster.save("json"), "json")] * reencode_json:
        try:
            call()
        except lorvane.LorvaneError:
            pass


def _sweep(inputs, formats, allowed):
    """Loads every input in every format: each must load (and then work) or raise
    an `allowed` error. Returns how many loaded."""
    loaded, wrong = 0, []
    for label, data in inputs:
        for format_name in formats:
            try:
                booster = Booster.load(data, format_name)
            except allowed:
                continue
            except BaseException as error:  # noqa: B036 - reported below
                wrong.append(f"{label} as {format_name}: {type(error).__name__}: {error}")
                continue
            loaded += 1
            _exercise(booster, reencode_json=loaded % 4 == 1)
    assert not wrong, "\n".join(wrong[:20])
    return loaded


ALL_FORMATS = ["auto", "binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"]


def test_truncated_and_bit_flipped_sealed_models(boosters):
    for name, booster in boosters.items():
        sealed = booster.save("binary")
        truncated = [(f"{name}[:{n}]", sealed[:n]) for n in range(len(sealed))]
        # Every prefix is refused: the frame is compressed and digested whole.
        assert _sweep(truncated, ["binary", "auto"], lorvane.ModelFormatError) == 0
        flipped = [(f"{name} byte {i} bit {i % 8}", sealed[:i] + bytes([sealed[i] ^ (1 << (i % 8))]) + sealed[i + 1:])
                   for i in range(len(sealed))]
        _sweep(flipped, ["binary", "auto"], lorvane.ModelFormatError)
        _sweep(truncated[::17] + flipped[::13], ALL_FORMATS[2:], lorvane.LorvaneError)


def _table(frame):
    """The section entries of a raw native frame: (name, offset of its length field, length)."""
    count = struct.unpack_from("<I", frame, 5)[0]
    entries, position = [], 9
    for _ in range(count):
        size = frame[position]
        name = frame[position + 1:position + 1 + size].decode()
        entries.append((name, position + 2 + size, struct.unpack_from("<Q", frame, position + 2 + size)[0]))
        position += 10 + size
    return entries, position


def _raw_mutations(name, body):
    """Mutations of a raw frame body (no digest yet): bit flips, truncations,
    forged section lengths and counts, and payloads filled with extreme bytes."""
    yield from ((f"{name} raw byte {i} bit {i % 8}", body[:i] + bytes([body[i] ^ (1 << (i % 8))]) + body[i + 1:])
                for i in range(len(body)))
    yield from ((f"{name} raw[:{n}]", body[:n]) for n in range(0, len(body), 5))
    entries, payload = _table(body)
    for count in [0, len(entries) - 1, len(entries) + 1, 2**31, 2**32 - 1]:
        yield f"{name} count {count}", body[:5] + struct.pack("<I", count) + body[9:]
    for section, at, length in entries:
        for forged in {0, max(length - 1, 0), length + 1, length * 2 + 8, 2**32, 2**63, U64_MAX}:
            yield f"{name} {section} length {forged}", body[:at] + struct.pack("<Q", forged) + body[at + 8:]
    for section, _, length in entries:
        start = payload
        payload += length
        for fill in (0x00, 0xFF, 0x7F, 0x80):
            yield f"{name} {section} filled {fill:#x}", body[:start] + bytes([fill]) * length + body[start + length:]
        if length >= 8:  # one element less, and the lengths adjusted to match
            yield f"{name} {section} shortened", body[:start + length - 4] + body[start + length:]


def test_native_frames_mutated_below_the_digest(boosters, native):
    for name, booster in boosters.items():
        frame = native.decompress(booster.save("binary"))
        assert frame[:4] == b"LVM\0" and Booster.load(frame, "binary").num_trees == booster.num_trees
        mutated = [(label, native.seal_digest(body)) for label, body in _raw_mutations(name, frame[:-8])]
        _sweep(mutated, ["binary"], lorvane.ModelFormatError)


def _json_mutations(name, text, count, seed):
    rng = random.Random(seed)
    tokens = [b'"', b"{", b"}", b"[", b"]", b",", b":", b"0", b"-", b"e", b"9" * 30, b"null", b"1e999", b"\xff",
              b"\\u0000", b"-1", b"18446744073709551616", b"4294967295", b"NaN", b" "]
    for n in sorted(rng.sample(range(len(text)), min(count, len(text)))):
        yield f"{name} json[:{n}]", text[:n]
    for _ in range(count):
        i = rng.randrange(len(text))
        if rng.random() < 0.5:
            yield f"{name} json byte {i} flipped", text[:i] + bytes([text[i] ^ (1 << rng.randrange(8))]) + text[i + 1:]
        else:
            token = rng.choice(tokens)
            yield f"{name} json byte {i} -> {token!r}", text[:i] + token + text[i + 1:]


def test_truncated_and_mutated_json_models(boosters):
    for seed, (name, booster) in enumerate(boosters.items()):
        text = booster.save("json")
        mutated = list(_json_mutations(name, text, 300, seed))
        _sweep(mutated, ["json", "auto"], lorvane.LorvaneError)
        _sweep(mutated[::7], ALL_FORMATS[3:], lorvane.LorvaneError)


@pytest.mark.parametrize("data", [b"", b" \t\r\n", b"\0" * 64, b"LVM\0", b"LVM\0\3", b"ZRQ\0" + b"\0" * 40,
                                  b"\x28\xb5\x2f\xfd", b"\x28\xb5\x2f\xfd" + b"\0" * 60, b"{", b"{}", b"[]",
                                  b"tree\n", b"{U", b'{"learner":', b"\xff\xfe{}", b"null"])
def test_degenerate_model_bytes(data):
    for format_name in ALL_FORMATS:
        refused(lorvane.LorvaneError, lambda: Booster.load(data, format_name))
    if not data.strip():
        refused(lorvane.ModelFormatError, lambda: Booster.load(data, "auto"),
                "unrecognized model format: the bytes match none of lorvane's binary and JSON formats, XGBoost's "
                "JSON and UBJSON, and LightGBM's text format; pass an explicit format to decode them as one")


def _zstd_frame(blocks, content_size=None):
    """A zstd frame built by hand from (RLE byte, regenerated size) blocks, with
    a 128 KiB window and, when given, a declared content size (8-byte field)."""
    descriptor = 0xC0 if content_size is not None else 0x00
    frame = struct.pack("<IBB", 0xFD2FB528, descriptor, 7 << 3)  # window 2^(10+7)
    if content_size is not None:
        frame += struct.pack("<Q", content_size)
    for k, (byte, size) in enumerate(blocks):
        header = size << 3 | 1 << 1 | (k == len(blocks) - 1)  # an RLE block
        frame += struct.pack("<I", header)[:3] + bytes([byte])
    return frame


@pytest.mark.parametrize(
    "frame, message",
    [
        # 300 MiB of zeros in 12 KB: the decoder stops at the cap.
        (_zstd_frame([(0, 128 << 10)] * 2400), "model format error: zstd frame expands too far"),
        # A declared size far beyond the bytes the frame holds is never trusted.
        (_zstd_frame([(0x4C, 16)], content_size=2**63), None),
        (_zstd_frame([(0x4C, 16)], content_size=U64_MAX - 1), None),
        (_zstd_frame([(0x4C, 16)])[:-2], None),
    ],
    ids=["bomb", "declares 2^63", "declares 2^64-2", "cut short"],
)
def test_zstd_frames_that_lie_about_their_size(frame, message):
    for format_name in ["binary", "auto"]:
        refused(lorvane.ModelFormatError, lambda: Booster.load(frame, format_name), message)


# --- Callbacks that return bad values -----------------------------------------------------------


@pytest.mark.parametrize(
    "result, expected",
    [
        (lambda m: (m.astype(np.float64), m.astype(np.float64)), TypeError),
        (lambda m: (m.reshape(-1, 1), m.reshape(-1, 1)), TypeError),
        (lambda m: (np.repeat(m, 2)[::2], m), TypeError),
        (lambda m: [m, m], TypeError),
        (lambda m: (m, m, m), ValueError),
        (lambda m: (m[:0], m[:0]), lorvane.LorvaneError),
        (lambda m: (m, m[:-1]), lorvane.LorvaneError),
        (lambda m: None, TypeError),
    ],
)
def test_custom_objective_results(result, expected, features):
    matrix = DMatrix.dense(features, np.nan, {"label": features[:, 0].copy(), "categorical": None})
    refused(expected, lambda: train({"params": Params({}), "dtrain": matrix, "num_boost_round": 2, "obj": result}))


# The paths a round's gradients take: each tree method, and both ways of
# growing trees for two outputs under each way of sampling rows.
NON_FINITE_GRADIENT_PATHS = (
    [{"tree_method": "hist"}, {"tree_method": "approx"}, {"tree_method": "hist", "use_quantized_grad": True},
     {"booster": "gblinear"}]
    + [{"tree_method": "hist", "multi_strategy": strategy, **sampling}
       for strategy in ("one_output_per_tree", "multi_output_tree")
       for sampling in ({}, {"subsample": 0.5}, {"subsample": 0.5, "sampling_method": "gradient_based"})])


@pytest.mark.parametrize("extra", NON_FINITE_GRADIENT_PATHS)
@pytest.mark.parametrize("gradient, hessian, shown", [(np.nan, 1, "gradient NaN, hessian 1"),
                                                      (-np.inf, 1, "gradient -inf, hessian 1"),
                                                      (1, np.inf, "gradient 1, hessian inf")])
def test_non_finite_gradients_are_refused_before_a_tree_is_built(gradient, hessian, shown, extra, features):
    # One bad cell, at row 7 of the second output: every path refuses it the
    # same way in round 0, naming the objective, the row and the output;
    # vector leaves too, which once grew trees that never split, or blamed the
    # model, or the sampler.
    matrix = DMatrix.dense(features, np.nan, {"label": features[:, 0].copy(), "categorical": None})
    rounds = []

    def objective(margins):
        grad, hess = np.ones(margins.shape, np.float32), np.ones(margins.shape, np.float32)
        grad[7, 1], hess[7, 1] = gradient, hessian
        return grad.ravel(), hess.ravel()

    refused(lorvane.InvalidDataError,
            lambda: train({"params": Params(extra), "dtrain": matrix, "num_boost_round": 2, "obj": objective,
                           "outputs": 2, "on_round": lambda i, report: rounds.append(i)}),
            f"invalid gradients: objective `custom` gave a gradient or hessian that is not finite at row 7, "
            f"output 1 ({shown})")
    assert rounds == []


def test_a_built_in_objective_with_non_finite_gradients_is_named(features):
    # Finite labels and weights whose product overflows 32 bits.
    label = np.where(np.arange(ROWS) % 2 == 0, -1e30, 1e30).astype(np.float32)
    matrix = DMatrix.dense(features, np.nan, {"label": label, "weight": np.full(ROWS, 1e30, np.float32),
                                              "categorical": None})
    refused(lorvane.InvalidDataError, lambda: train({"params": Params({}), "dtrain": matrix, "num_boost_round": 1}),
            "invalid gradients: objective `reg:squarederror` gave a gradient or hessian that is not finite at row 0, "
            "output 0 (gradient inf, hessian 1000000000000000000000000000000)")


@pytest.mark.parametrize("gradient, hessian", [(1, -1), (1, 0), (3e38, 1e-38), (1, 1e-45)])
@pytest.mark.parametrize("method", ["hist", "approx"])
def test_extreme_finite_gradients_never_crash(gradient, hessian, method, features):
    # Whatever finite pairs a custom objective returns, training ends with a
    # model that predicts, or with the documented invalid-model error.
    matrix = DMatrix.dense(features, np.nan, {"label": features[:, 0].copy(), "categorical": None})

    def objective(margins):
        return np.full(margins.shape, gradient, np.float32), np.full(margins.shape, hessian, np.float32)

    try:
        booster, _ = train({"params": Params({"tree_method": method}), "dtrain": matrix, "num_boost_round": 2,
                            "obj": objective})
    except lorvane.ModelFormatError as error:
        assert str(error).startswith("model format error: training produced an invalid model: ")
        return
    _exercise(booster)
