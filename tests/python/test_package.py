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


def run_in_a_sub_interpreter(code, config):
    """Runs code in a new sub-interpreter; returns the text of the exception it
    raised, or None. 3.13 names the module `_interpreters` and returns the
    exception; 3.11 and 3.12 name it `_xxsubinterpreters` and raise it."""
    if sys.version_info >= (3, 13):
        subinterpreters = pytest.importorskip("_interpreters")
        interpreter = subinterpreters.create(config)
        try:
            failure = subinterpreters.run_string(interpreter, code)
        finally:
            subinterpreters.destroy(interpreter)
        return None if failure is None else failure.formatted
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = subinterpreters.create(isolated=config == "isolated")
    try:
        subinterpreters.run_string(interpreter, code)
    except subinterpreters.RunFailedError as error:
        return str(error)
    finally:
        subinterpreters.destroy(interpreter)
    return None


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_a_sub_interpreter_cannot_import_the_extension(config):
    # The core keeps process-wide state, so only the main interpreter may load it.
    assert run_in_a_sub_interpreter("import json; json.dumps([1])", config) is None
    failure = run_in_a_sub_interpreter("import lorvane", config)
    assert failure is not None and "ImportError" in failure
    if sys.version_info < (3, 12):
        assert failure.endswith("lorvane._lorvane cannot be imported in a sub-interpreter")
    else:
        assert failure.endswith("module lorvane._lorvane does not support loading in subinterpreters")
    assert lorvane.Params({}).to_dict()["max_depth"] == 6


def public_callables():
    """Every public function of the package and every public method of its
    classes (static ones included), as (qualified name, callable)."""
    found = []
    for name in lorvane.__all__:
        member = getattr(lorvane, name)
        if not isinstance(member, type):
            found.append((name, member))
        elif not issubclass(member, BaseException):
            found += [(f"{name}.{attribute}", getattr(member, attribute))
                      for attribute, raw in vars(member).items()
                      if not attribute.startswith("_") and callable(getattr(member, attribute))]
    return found


def test_every_public_callable_says_what_it_does():
    # A docstring of only its text signature ("name(args)\n--\n\n") leaves help()
    # with a signature and no text.
    bare = []
    for name, member in public_callables():
        text = (member.__doc__ or "").strip()
        first_line = text.split("\n", 1)[0]
        if first_line.startswith(name.rsplit(".", 1)[-1] + "("):
            text = text.split("\n", 1)[1].strip() if "\n" in text else ""
        if not text:
            bare.append(name)
    assert bare == []
    assert {"train", "Booster.predict", "OnlineParams.exact", "TermShape.value"} <= dict(public_callables()).keys()
