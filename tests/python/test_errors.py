import inspect
import subprocess
import sys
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
    assert _lorvane.DMatrix.csr.__doc__ == "A sparse matrix from CSR arrays; absent entries are missing."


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


@pytest.mark.real_allocator
def test_failed_allocations_raise_memory_error():
    csr = (np.array([0, 1], np.int64), np.array([0], np.int64), np.array([1], np.float32))
    for n_cols in (2**62, 2**64 - 1):
        with pytest.raises(MemoryError):
            _lorvane.DMatrix.csr(csr, n_cols, {"categorical": None})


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
