"""The README's Python section stays true: its example runs, and every objective
and metric name it lists is accepted."""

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


def test_the_example_runs(section):
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1
    exec(compile(blocks[0], str(README), "exec"), {})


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
