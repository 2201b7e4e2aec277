"""The README stays true: every Python example in it runs, and every objective and
metric name it lists is accepted."""

import pathlib
import re

import pytest

import lorvane

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


@pytest.fixture(scope="module")
def section():
    text = README.read_text(encoding="utf-8")
    start = text.index("## Using it from Python")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def examples():
    """Every ```python block of the README with its first line number and the heading above it."""
    found, heading, code, first = [], None, None, 0
    for number, line in enumerate(README.read_text(encoding="utf-8").splitlines(keepends=True), 1):
        if code is None and line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif line.startswith("```python"):
            code, first = [], number + 1
        elif code is not None and line.startswith("```"):
            marks = [pytest.mark.gpu] if "GpuModel" in "".join(code) else []
            found.append(pytest.param(first, "".join(code), id=f"line {first} ({heading})", marks=marks))
            code = None
        elif code is not None:
            code.append(line)
    return found


def test_the_python_section_has_its_example(section):
    assert section.count("```python\n") == 1


@pytest.mark.parametrize("line, code", examples())
def test_the_example_runs(line, code):
    # Padding keeps the README's line numbers in tracebacks.
    exec(compile("\n" * (line - 1) + code, str(README), "exec"), {"__name__": "readme_example"})


def test_every_class_and_function_is_shown():
    """A user can call each class and function of the module from the README alone:
    each is used in an example (the exception classes are named in the text)."""
    code = "".join(param.values[1] for param in examples())
    text = README.read_text(encoding="utf-8")
    for name in lorvane.__all__:
        value = getattr(lorvane, name)
        is_exception = isinstance(value, type) and issubclass(value, Exception)
        assert re.search(rf"\b{name}\b", text if is_exception else code), name


def listed(section, heading):
    paragraph = section[section.index(heading):].split("\n\n")[0]
    return re.findall(r"`([a-z:_-]+)`", paragraph)


def test_the_listed_names_are_accepted(section):
    needs = {"multi": {"num_class": 3}, "reg:quantileerror": {"quantile_alpha": [0.5]},
             "reg:expectileerror": {"expectile_alpha": [0.5]}}
    objectives = [name for name in listed(section, "Objectives:") if ":" in name]
    assert len(objectives) == 26
    for name in objectives:
        extra = needs.get(name, needs.get(name.split(":")[0], {}))
        lorvane.Params({"objective": name, **extra})
    metrics = listed(section, "Metrics (")
    assert "eval_metric" in metrics
    metrics.remove("eval_metric")
    assert len(metrics) == 24
    for name in metrics:
        extra = {"quantile": {"quantile_alpha": [0.5]}, "expectile": {"expectile_alpha": [0.5]},
                 "nll": {"objective": "dist:normal"}, "crps": {"objective": "dist:normal"}}.get(name, {})
        lorvane.Params({"eval_metric": name, **extra})
