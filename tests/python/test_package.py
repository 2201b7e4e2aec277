import sys

import pytest

import lorvane
from lorvane import _exceptions


def test_extension_loads_with_its_version():
    assert lorvane._lorvane.__version__ == lorvane.__version__


@pytest.mark.parametrize(
    "cls", [_exceptions.InvalidDataError, _exceptions.ModelFormatError, _exceptions.IncompatibleModelError]
)
def test_exception_hierarchy(cls):
    error = cls("bad input")
    assert isinstance(error, lorvane.LorvaneError)
    assert str(error) == "bad input"


def test_a_sub_interpreter_cannot_import_the_extension():
    # The core keeps process-wide state, so only the main interpreter may load it.
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = subinterpreters.create()
    try:
        with pytest.raises(subinterpreters.RunFailedError) as raised:
            subinterpreters.run_string(interpreter, "import lorvane")
    finally:
        subinterpreters.destroy(interpreter)
    assert "ImportError" in str(raised.value)
    if sys.version_info < (3, 12):
        assert str(raised.value).endswith("lorvane._lorvane cannot be imported in a sub-interpreter")
    assert lorvane.Params({}).to_dict()["max_depth"] == 6
