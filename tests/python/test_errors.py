import inspect
import json
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import lorvane
from lorvane import _lorvane

# The module's public names in registration order; names not built yet are
# skipped, the relative order of the others must hold.
REGISTRATION_ORDER = [
    "DMatrix", "Params", "Booster", "CompactModel", "Distributions", "GpuModel", "SplitConformal",
    "ConformalizedQuantile", "OnlineModel", "OnlineParams", "BoulevardInference", "honest_refit", "TermShape",
    "EbmInference", "shape_functions", "DiffusionParams", "DiffusionModel", "ForestParams", "ForestModel",
    "OrderedTargetEncoder", "FittedTargetEncoder", "train", "train_with_budget", "cv", "k_fold",
    "forward_chaining", "purged_forward", "samples_mean", "samples_quantiles", "samples_crps",
]


def test_module_surface():
    assert _lorvane.__all__ == [name for name in REGISTRATION_ORDER if hasattr(_lorvane, name)]
    assert _lorvane.__all__[:2] == ["DMatrix", "Params"]
    assert _lorvane.__doc__ == ""
    for name in _lorvane.__all__:
        # `Distributions` reports the package, where users meet it.
        assert getattr(_lorvane, name).__module__ == ("lorvane" if name == "Distributions" else "lorvane._lorvane")


@pytest.mark.parametrize("cls", [_lorvane.DMatrix, _lorvane.FittedTargetEncoder])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_text_signatures():
    assert str(inspect.signature(_lorvane.Params)) == "(params)"
    assert _lorvane.Params.__doc__ == "Validated training parameters."
    assert str(inspect.signature(_lorvane.OrderedTargetEncoder)) == (
        "(*, prior_weight, prior, permutations, seed, target)")
    assert str(inspect.signature(_lorvane.DMatrix.dense)) == "(data, missing, info)"
    assert str(inspect.signature(_lorvane.DMatrix.select_rows)) == "(self, /, rows)"
    assert _lorvane.DMatrix.csr.__doc__.startswith("A sparse matrix from CSR arrays; absent entries are missing.\n")


def test_core_errors_map_to_their_classes():
    # A refused training parameter is a LorvaneError, never a ValueError.
    with pytest.raises(lorvane.LorvaneError) as refused:
        _lorvane.Params({"max_depth": -1})
    assert not isinstance(refused.value, ValueError)
    assert type(refused.value) is lorvane.LorvaneError

    ip, ix, v = np.array([0, -1], np.int64), np.array([0], np.int64), np.array([1], np.float32)
    with pytest.raises(lorvane.InvalidDataError) as invalid:
        _lorvane.DMatrix.csr((ip, ix, v), 1, {"categorical": None})
    assert invalid.value.args == ("invalid csr indptr: negative entry -1",)


def dense(features, categorical, label=None):
    info = {"categorical": categorical}
    if label is not None:
        info["label"] = label
    return _lorvane.DMatrix.dense(np.asarray(features, np.float32), np.nan, info)


# Messages that name what the caller gave: the value as stored (2^32, which its
# shortest digits would print as 4294967300), the label's shape, the info key
# and a mask where column indices belong (column 1 holds no category codes, so
# the mask read as indices would fail on its values instead).
MESSAGES = [
    ("category 2^32", lambda: dense([[1.0], [2.0**32]], [0]), lorvane.InvalidDataError,
     "invalid categorical feature: feature 0 contains invalid category value 4294967296"),
    ("budget two-column label",
     lambda: _lorvane.train_with_budget(_lorvane.Params({}), dense(np.eye(20, 2), None, np.ones((20, 2), np.float32)),
                                        1.0),
     lorvane.InvalidDataError,
     "invalid labels in dataset `dtrain`: budget mode trains one output from a one-column label, got label shape "
     "[20, 2]"),
    ("categorical out of range", lambda: dense([[0.0, 0.5]], [2]), lorvane.InvalidDataError,
     "invalid categorical: column 2 is out of range for 2 columns"),
    ("categorical mask", lambda: dense([[0.0, 0.5]], [True, False]), TypeError,
     "failed to extract field Info.categorical: expected a sequence of integers, got list holding bool"),
]


@pytest.mark.parametrize("build, cls, message", [case[1:] for case in MESSAGES], ids=[case[0] for case in MESSAGES])
def test_messages_name_what_the_caller_gave(build, cls, message):
    with pytest.raises(cls) as raised:
        build()
    assert type(raised.value) is cls and str(raised.value) == message


@pytest.mark.real_allocator
def test_failed_allocations_raise_memory_error():
    csr = (np.array([0, 1], np.int64), np.array([0], np.int64), np.array([1], np.float32))
    for n_cols in (2**62, 2**64 - 1):
        with pytest.raises(MemoryError) as raised:
            _lorvane.DMatrix.csr(csr, n_cols, {"categorical": None})
        assert raised.value.args == ("out of memory while building a DMatrix",)


class RaisingIndex:
    """An integer whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class RaisingArray:
    """An array-like whose conversion by NumPy raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


class RaisingClass:
    """An object whose `__class__`, which `isinstance` asks for, raises `error`."""

    def __init__(self, error):
        self.error = error

    @property
    def __class__(self):
        raise self.error


def small_matrix():
    features = np.arange(24, dtype=np.float32).reshape(8, 3)
    return _lorvane.DMatrix.dense(features, np.nan, {"categorical": None, "label": features[:, 0].copy()})


def request_with(preset, key, value):
    request = dict(preset)
    request["training"] = _lorvane.Params(request["training"])
    request[key] = value
    return request


def distributions():
    booster, _ = _lorvane.train({"params": _lorvane.Params({"objective": "dist:normal"}), "dtrain": small_matrix(),
                                 "num_boost_round": 2})
    return booster.predict_distribution(small_matrix())


# Readers that turn a value they cannot convert into their own TypeError, each
# given a value whose conversion fails otherwise: (reader, what its call does,
# the call with a value raising `error`).
CONVERSION_FAILURES = [
    ("train request", "training", lambda error: _lorvane.train(
        {"params": _lorvane.Params({}), "dtrain": small_matrix(), "num_boost_round": RaisingIndex(error)})),
    ("DMatrix info", "building a DMatrix", lambda error: _lorvane.DMatrix.dense(
        np.zeros((4, 2), np.float32), np.nan, {"categorical": None, "group": [RaisingIndex(error)]})),
    ("diffusion request", "reading diffusion parameters", lambda error: _lorvane.DiffusionParams(
        request_with(_lorvane.DiffusionParams.preset("treeffuser"), "n_repeats", RaisingIndex(error)))),
    ("forest request", "reading forest parameters", lambda error: _lorvane.ForestParams(
        request_with(_lorvane.ForestParams.preset("forest_flow"), "seed", RaisingIndex(error)))),
    ("params mapping", "reading parameters", lambda error: _lorvane.Params(RaisingClass(error))),
    ("distributions y", "computing the distributions' CRPS", lambda error: distributions().crps(RaisingArray(error))),
]


@pytest.mark.parametrize("error, expected", [
    (MemoryError, "out of memory while {doing}"),
    (KeyboardInterrupt("stopped"), "stopped"),
    (RecursionError("maximum recursion depth exceeded"), "maximum recursion depth exceeded"),
], ids=["MemoryError", "KeyboardInterrupt", "RecursionError"])
@pytest.mark.parametrize("doing, call", [case[1:] for case in CONVERSION_FAILURES],
                         ids=[case[0] for case in CONVERSION_FAILURES])
def test_a_conversion_that_fails_for_another_reason_than_the_value_raises_that_failure(doing, call, error,
                                                                                       expected):
    """Running out of memory, an interrupt or the stack is no fault of the
    value: it leaves as it was raised, not as the reader's TypeError, and a
    bare MemoryError says what ran out."""
    cls = error if isinstance(error, type) else type(error)
    with pytest.raises(BaseException) as raised:
        call(error)
    assert type(raised.value) is cls and str(raised.value) == expected.format(doing=doing)


# Calls whose Python allocations fail one at a time (CPython's
# `_testcapi.set_nomemory` fails the k-th only), in a process of their own.
# Each ends as it does unhindered, or with MemoryError saying what ran out;
# NumPy's and the C++ allocations are not counted, the interpreter's around
# the call (a frame, a traceback entry) may fail too and raise MemoryError
# bare. Unhindered again afterwards, each gives its first result.
ONE_FAILED_ALLOCATION = """
import json, sys
import _testcapi
import numpy as np
from lorvane import (Booster, DMatrix, DiffusionParams, EbmInference, ForestModel, ForestParams,
                     OrderedTargetEncoder, Params, shape_functions, train)

rng = np.random.default_rng(5)
features = rng.normal(size=(60, 3)).astype(np.float32)
features[:, 0] = np.arange(60) % 4
label = (features[:, 1] + features[:, 0]).astype(np.float32)
rows = DMatrix.dense(features, np.nan, {
    "categorical": [0], "label": label, "weight": np.ones(60, np.float32), "base_margin": np.zeros(60, np.float32),
    "label_bounds": (label - 1, label + 1), "feature_weights": np.ones(3, np.float32), "group": [20, 20, 20]})
plain = DMatrix.dense(features, np.nan, {"categorical": [0], "label": label})
model, _ = train({"params": Params({"objective": "multi:softprob", "num_class": 4, "max_depth": 2}),
                  "dtrain": DMatrix.dense(features, np.nan, {"categorical": [0], "label": features[:, 0].copy()}),
                  "num_boost_round": 2})
saved = model.save("binary")
ebm, _ = train({"params": Params({"booster": "ebm", "ebm_boulevard": True, "max_depth": 2, "ebm_interactions": 1}),
                "dtrain": plain, "num_boost_round": 3})
shape = shape_functions(ebm)[1][0]
inference = EbmInference.fit(ebm, plain, None, 0.25, None, 0)
normal, _ = train({"params": Params({"objective": "dist:normal"}), "dtrain": plain, "num_boost_round": 2})
predicted = normal.predict_distribution(plain)
forest_request = ForestParams.preset("forest_flow")
forest_request.update(training=Params(forest_request["training"]), n_t=3, duplicate_k=3, num_boost_round=2)
forest = ForestModel.fit(ForestParams(forest_request), DMatrix.dense(features[:, 1:].copy(), np.nan, {
    "categorical": None, "label": features[:, 0].copy()}))
diffusion_request = DiffusionParams.preset("treeffuser")
diffusion_request["training"] = Params(diffusion_request["training"])
_, encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=1,
                                  target="regression").fit_transform(plain, [0])


def fresh():
    # A key whose UTF-8 form is made anew.
    return "".join(("\u00e9", "t"))


# Each call as (function, positional, keywords), made before the allocations
# fail: a frame of Python code between would count the interpreter's own.
calls = {
    "unexpected keyword": lambda: (Booster.load, (saved, "binary"), {fresh(): 1}),
    "unknown request field": lambda: (train, ({"params": Params({}), "dtrain": plain, "num_boost_round": 1,
                                                fresh(): 1},), {}),
    "type named in a refusal": lambda: (Booster.load, (saved, 3), {}),
    "element type named in a refusal": lambda: (DMatrix.dense, (np.zeros((2, 2)), np.nan, {"categorical": None}), {}),
    **{f"{type(owner).__name__}.{name}": (lambda owner=owner, name=name: (getattr, (owner, name), {}))
       for owner, names in ((model, ["base_margins"]), (ebm, ["ebm"]), (shape, ["axes", "values"]),
                            (forest, ["classes"]), (model.to_compact(), ["used_features"]), (encoder, ["columns"]),
                            (predicted, ["params"]),
                            (rows, ["label", "weight", "base_margin", "label_lower_bound", "label_upper_bound",
                                    "feature_weights", "group", "categorical"]))
       for name in names},
    **{f"Distributions.{name}": (lambda name=name: (getattr(predicted, name), (), {}))
       for name in ("mean", "variance", "std")},
    "Distributions.quantile": lambda: (predicted.quantile, (0.9,), {}),
    "Distributions.interval": lambda: (predicted.interval, (0.9,), {}),
    **{f"Distributions.{name}": (lambda name=name: (getattr(predicted, name), (label,), {}))
       for name in ("cdf", "log_prob", "crps")},
    "shape_functions": lambda: (shape_functions, (ebm,), {}),
    "EbmInference.term_bands": lambda: (inference.term_bands, (0, 0.05), {}),
    "ForestParams": lambda: (ForestParams, (forest_request,), {}),
    "DiffusionParams": lambda: (DiffusionParams, (diffusion_request,), {}),
}


def summary(value):
    if isinstance(value, np.ndarray):
        return [value.dtype.str, list(value.shape), value.tobytes().hex()]
    if isinstance(value, (list, tuple)):
        return [summary(item) for item in value]
    if isinstance(value, dict):
        return sorted([key, summary(item)] for key, item in value.items())
    if hasattr(value, "values") and hasattr(value, "axes"):  # a TermShape
        return summary([value.features, value.axes, value.values])
    if isinstance(value, (ForestParams, DiffusionParams)):
        return "made"
    return repr(value)


def run(make, fail_at=None):
    function, positional, keywords = make()
    sys._getframe()  # this frame's object, made now: a traceback entry needs it
    if fail_at is not None:
        _testcapi.set_nomemory(fail_at, fail_at + 1)
    try:
        result, error = function(*positional, **keywords), None
    except BaseException as raised:
        result, error = None, raised
    finally:
        _testcapi.remove_mem_hooks()
    if error is not None:
        return [type(error).__name__, str(error)]
    return ["result", summary(result)]


ended = {}
for name in sys.argv[1:]:
    call = calls[name]
    unhindered = run(call)
    outcomes, in_a_row, fail_at = [], 0, 0
    # Until the call ends unhindered for 30 failure points in a row.
    while in_a_row < 30 and fail_at < 5000:
        outcome = run(call, fail_at)
        in_a_row = in_a_row + 1 if outcome == unhindered else 0
        outcomes.append(outcome)
        fail_at += 1
    ended[name] = dict(unhindered=unhindered, outcomes=outcomes, after=run(call))
print(json.dumps(ended))
"""

# (call, what a MemoryError it raises says ran out)
FAILED_ALLOCATIONS = (
    [("unexpected keyword", "loading a model"), ("unknown request field", "training"),
     ("type named in a refusal", "loading a model"), ("element type named in a refusal", "building a DMatrix"),
     ("Booster.base_margins", "listing the base margins"), ("Booster.ebm", "listing the EBM terms"),
     ("DMatrix.label", "copying the labels"), ("DMatrix.weight", "copying the weights"),
     ("DMatrix.base_margin", "copying the base margins"), ("DMatrix.label_lower_bound", "copying the label bounds"),
     ("DMatrix.label_upper_bound", "copying the label bounds"),
     ("DMatrix.feature_weights", "copying the feature weights"), ("DMatrix.group", "listing the groups"),
     ("DMatrix.categorical", "listing the categorical features")]
    + [(f"Distributions.{method}", f"computing the distributions' {what}") for method, what in (
        ("mean", "means"), ("variance", "variances"), ("std", "standard deviations"), ("quantile", "quantiles"),
        ("interval", "intervals"), ("cdf", "CDFs"), ("log_prob", "log probabilities"), ("crps", "CRPS"))]
    + [("Distributions.params", "copying the distributions' parameters"),
       ("TermShape.axes", "listing the term's axes"), ("TermShape.values", "copying the term's values"),
       ("shape_functions", "computing shape functions"), ("EbmInference.term_bands", "computing standard errors"),
       ("ForestParams", "reading forest parameters"), ("DiffusionParams", "reading diffusion parameters"),
       ("ForestModel.classes", "copying the classes"), ("CompactModel.used_features", "listing the used features"),
       ("FittedTargetEncoder.columns", "listing the encoded columns")]
)


@pytest.fixture(scope="module")
def failed_allocations():
    pytest.importorskip("_testcapi")
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # Seen with 3.13.5: after the hooks failed a few allocations of plain
        # Python code, the process hangs at exit or crashes.
        pytest.skip("CPython's allocation hooks break the free-threaded build's heaps")
    ran = subprocess.run([sys.executable, "-c", ONE_FAILED_ALLOCATION, *(name for name, _ in FAILED_ALLOCATIONS)],
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr[-3000:]
    return json.loads(ran.stdout)


@pytest.mark.parametrize("call, doing", FAILED_ALLOCATIONS, ids=[call for call, _ in FAILED_ALLOCATIONS])
def test_a_failed_allocation_raises_memory_error_saying_what_ran_out(failed_allocations, call, doing):
    ended = failed_allocations[call]
    accepted = (ended["unhindered"], ["MemoryError", f"out of memory while {doing}"], ["MemoryError", ""])
    wrong = [(fail_at, outcome) for fail_at, outcome in enumerate(ended["outcomes"]) if outcome not in accepted]
    assert not wrong, wrong[:5]
    assert ["MemoryError", f"out of memory while {doing}"] in ended["outcomes"]
    assert ended["after"] == ended["unhindered"]


# Builds a DMatrix and trains under an address-space limit of `headroom` MiB
# above what the process uses after import; prints the outcome.
UNDER_LIMIT = """
import resource, sys
import numpy as np
from lorvane import _lorvane
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
limit = used + ({headroom} << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    values = np.arange(200_000 * 8, dtype=np.float32).reshape(-1, 8) % 97
    dtrain = _lorvane.DMatrix.dense(values, np.nan, {{"label": values[:, 0].copy(), "categorical": None}})
    _lorvane.train({{"params": _lorvane.Params({{"max_depth": 6}}), "dtrain": dtrain, "num_boost_round": 3}})
    print("ok", flush=True)
except BaseException as error:
    print(type(error).__name__, error, flush=True)
"""


@pytest.mark.real_allocator
def test_running_out_of_address_space_is_no_library_bug():
    """Out of memory or threads, a call raises MemoryError or OSError saying
    what it was doing, never the panic exception, and the process survives
    (also at exit, with the pool's threads running)."""
    from concurrent.futures import ThreadPoolExecutor

    def outcome(headroom):
        child = subprocess.run([sys.executable, "-c", UNDER_LIMIT.format(headroom=headroom)],
                               capture_output=True, text=True, timeout=120)
        return headroom, child.returncode, child.stdout.strip(), child.stderr.strip()

    # Around the limits where the data, the training thread and the pool's
    # threads stop fitting.
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(outcome, [12, 16, 20, 24, 28, 32, 36, 40, 42, 44, 48, 64, 96, 160, 256]))
    kinds = set()
    for headroom, code, out, err in outcomes:
        assert code == 0 and err == "", (headroom, code, out, err)
        kind, _, message = out.partition(" ")
        kinds.add(kind)
        assert kind in {"ok", "MemoryError", "OSError"}, (headroom, out)
        if kind == "OSError":
            assert message.startswith("failed to spawn thread while "), (headroom, out)
        if kind == "MemoryError" and "Unable to allocate" not in message:  # NumPy's own
            assert message.startswith("out of memory while "), (headroom, out)
    assert "ok" in kinds


def run_isolated(code):
    """Runs `code` in a fresh interpreter, where no exception class is cached yet."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


BAD_CSR = """
import sys, types
import numpy as np
import lorvane
from lorvane import _lorvane, _exceptions

def bad_csr():
    csr = (np.array([0, -1], np.int64), np.array([0], np.int64), np.array([1], np.float32))
    try:
        _lorvane.DMatrix.csr(csr, 1, {"categorical": None})
    except BaseException as error:
        return error
"""


def test_exception_classes_are_imported_at_first_use_only():
    out = run_isolated(BAD_CSR + textwrap.dedent("""
    first = bad_csr()
    sys.modules["lorvane._exceptions"] = types.ModuleType("lorvane._exceptions")
    second = bad_csr()
    print(type(first) is _exceptions.InvalidDataError, type(second) is _exceptions.InvalidDataError)
    """))
    assert out.split() == ["True", "True"]


def test_missing_exception_class_raises_the_panic_exception():
    out = run_isolated(BAD_CSR + textwrap.dedent("""
    sys.modules["lorvane._exceptions"] = types.ModuleType("lorvane._exceptions")
    panic = bad_csr()
    print(type(panic).__name__, isinstance(panic, Exception), isinstance(panic, BaseException))
    print(panic)
    sys.modules["lorvane._exceptions"] = _exceptions
    print(type(bad_csr()).__name__)
    """))
    lines = out.splitlines()
    assert lines[0] == "PanicException False True"
    assert lines[1].startswith("failed to import exception lorvane._exceptions.InvalidDataError: AttributeError")
    # The failed import left the cache empty: the next error imports again.
    assert lines[2] == "InvalidDataError"


@pytest.mark.parametrize("raised, outcome", [
    ("MemoryError", "MemoryError out of memory while building a DMatrix"),
    ("KeyboardInterrupt('stopped')", "KeyboardInterrupt stopped"),
])
def test_an_exception_class_lookup_that_fails_otherwise_raises_that_failure(raised, outcome):
    # Only a module or class that is missing is a broken installation.
    out = run_isolated(BAD_CSR + textwrap.dedent(f"""
    def lookup(name):
        raise {raised}

    failing = types.ModuleType("lorvane._exceptions")
    failing.__getattr__ = lookup
    sys.modules["lorvane._exceptions"] = failing
    error = bad_csr()
    print(type(error).__name__, error)
    sys.modules["lorvane._exceptions"] = _exceptions
    print(type(bad_csr()).__name__)
    """))
    assert out.splitlines() == [outcome, "InvalidDataError"]
