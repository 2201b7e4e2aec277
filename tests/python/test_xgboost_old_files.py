"""XGBoost model files written by releases before 3.1, read against the margins those releases predicted.

The files and the margins in data/xgboost_old were written by data/xgboost_old/generate.py
under each release named below (its header says how)."""

import functools
import json
from pathlib import Path

import numpy as np
import pytest

import lorvane
from lorvane import Booster, DMatrix

FOLDER = Path(__file__).parent / "data" / "xgboost_old"
RELEASES = ["1.7.6", "2.0.3", "2.1.4", "3.0.5"]
CASES = ["regression", "binary", "multiclass", "gamma", "categorical", "onehot"]
CATEGORICAL = {"categorical", "onehot"}
# Intercepts stored through a link (logit, log): the margins agree to float rounding.
LINKED = {"binary", "gamma"}


@functools.cache
def stored(release):
    record = json.loads((FOLDER / f"{release}-margins.json").read_text())
    features = np.array([[np.nan if v is None else v for v in row] for row in record["features"]], dtype=np.float32)
    return record, features


def margins(model, release, case):
    record, features = stored(release)
    categorical = [record["categorical_feature"]] if case in CATEGORICAL else None
    out = np.asarray(model.predict(DMatrix.dense(features, np.nan, {"categorical": categorical}), "margin"))
    return out.reshape(len(features), -1)


@pytest.mark.parametrize("suffix", ["json", "ubj"])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("release", RELEASES)
def test_files_of_older_releases_give_their_margins(release, case, suffix):
    raw = (FOLDER / f"{release}-{case}.{suffix}").read_bytes()
    if suffix == "json":
        document = json.loads(raw)
        # These releases write the base score as one bare number, and before 3.0
        # NaN as the condition of a categorical split.
        assert not document["learner"]["learner_model_param"]["base_score"].startswith("[")
        if case in CATEGORICAL and release < "3":
            assert b"NaN" in raw
    record, _ = stored(release)
    assert record["xgboost"] == release
    expected = np.array(record["margins"][case], dtype=np.float32).reshape(len(record["features"]), -1)
    mine = margins(Booster.load(raw, "auto"), release, case)
    if case in LINKED:
        np.testing.assert_allclose(mine, expected, rtol=1e-6, atol=1e-6)
    else:
        np.testing.assert_array_equal(mine, expected)


def edited(name, edit):
    document = json.loads((FOLDER / name).read_bytes())
    edit(document["learner"])
    # Python writes NaN and the infinities as XGBoost does: NaN, Infinity, -Infinity.
    return json.dumps(document).encode()


def first_tree(learner):
    return learner["gradient_booster"]["model"]["trees"][0]


def set_condition(node, value):
    return lambda learner: first_tree(learner)["split_conditions"].__setitem__(node, value)


def set_base_score(text):
    return lambda learner: learner["learner_model_param"].__setitem__("base_score", text)


INVALID_NODES = "model format error: tree 0 contains invalid nodes"


@pytest.mark.parametrize("name, edit, message", [
    # Node 1 of the first tree is categorical: its condition is never read.
    ("1.7.6-categorical.json", set_condition(1, float("inf")), None),
    ("2.1.4-onehot.json", set_condition(1, float("-inf")), None),
    ("3.0.5-categorical.json", set_condition(1, float("nan")), None),
    ("1.7.6-regression.json", set_base_score(" 5E-1 "), None),
    # A numeric split reads its condition, and a leaf holds its value there.
    ("1.7.6-regression.json", set_condition(0, float("nan")), INVALID_NODES),
    ("1.7.6-categorical.json", set_condition(0, float("nan")), INVALID_NODES),
    ("2.0.3-onehot.json", set_condition(0, float("nan")), INVALID_NODES),
    ("3.0.5-regression.json", set_condition(-1, float("-inf")), INVALID_NODES),
    ("1.7.6-regression.json", set_base_score("5E-1,5E-1"), "model format error: invalid `base_score` `5E-1,5E-1`"),
    ("1.7.6-regression.json", set_base_score(""), "model format error: invalid `base_score` ``"),
    ("2.0.3-binary.json", set_base_score("NaN"), "model format error: base_score must hold one finite value per output"),
])
def test_edited_old_files(name, edit, message):
    release, case = name[:-len(".json")].split("-")
    categorical = first_tree(json.loads((FOLDER / name).read_bytes())["learner"])["split_type"]
    assert categorical[0] == 0 and (case not in CATEGORICAL or categorical[1] == 1)
    text = edited(name, edit)
    if message is None:
        original = margins(Booster.load((FOLDER / name).read_bytes(), "auto"), release, case)
        np.testing.assert_array_equal(margins(Booster.load(text, "auto"), release, case), original)
    else:
        with pytest.raises(lorvane.ModelFormatError) as raised:
            Booster.load(text, "auto")
        assert str(raised.value).startswith(message)
