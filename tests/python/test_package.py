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
