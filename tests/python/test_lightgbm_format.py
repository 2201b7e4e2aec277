"""LightGBM text models imported into lorvane, checked against lightgbm on float32 data with NaNs."""

import re

import lightgbm
import numpy as np
import pytest
from sklearn.datasets import load_digits

import lorvane
from lorvane import Booster, DMatrix

ROWS = 300
ROUNDS = 4


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(21)
    values = rng.normal(size=(ROWS, 5)).astype(np.float32)
    values[:, 4] = rng.integers(0, 7, size=ROWS)
    values[rng.random(values.shape) < 0.08] = np.nan
    return values


def label_for(objective, features):
    rng = np.random.default_rng(2)
    signal = (np.nan_to_num(features[:, 0]) + 0.5 * np.nan_to_num(features[:, 1]) ** 2
              + 2 * np.isin(features[:, 4], [0, 3]) - 1.5 * (features[:, 4] == 5))
    if objective.startswith("multiclass"):
        return np.digitize(signal, [0.0, 1.0]).astype(np.float32)
    if objective in ("binary", "cross_entropy", "cross_entropy_lambda"):
        return (signal + rng.normal(size=ROWS) > 0.7).astype(np.float32)
    if objective in ("lambdarank", "rank_xendcg"):
        return np.clip(np.round(signal + 1), 0, 3).astype(np.float32)
    if objective in ("poisson", "gamma", "tweedie", "mape"):
        return np.exp(signal * 0.3).astype(np.float32)
    return (signal + rng.normal(size=ROWS) * 0.1).astype(np.float32)


OBJECTIVES = {
    "regression": "reg:squarederror", "fair": "reg:squarederror", "regression_l1": "reg:absoluteerror",
    "mape": "reg:absoluteerror", "huber": "reg:pseudohubererror", "quantile": "reg:quantileerror",
    "poisson": "count:poisson", "gamma": "reg:gamma", "tweedie": "reg:tweedie", "binary": "binary:logistic",
    "cross_entropy": "reg:logistic", "multiclass": "multi:softprob", "multiclassova": "binary:logistic",
    "lambdarank": "rank:ndcg", "rank_xendcg": "rank:ndcg",
}


def train_lightgbm(objective, features, rounds=ROUNDS, **extra):
    params = dict(objective=objective, num_leaves=7, min_data_in_leaf=5, verbose=-1, num_threads=1, seed=1,
                  deterministic=True, min_data_per_group=5, cat_smooth=1.0, cat_l2=1.0, **extra)
    if objective.startswith("multiclass"):
        params["num_class"] = 3
    if objective == "quantile":
        params["alpha"] = 0.3
    if objective == "huber":
        params["alpha"] = 1.2
    if objective == "poisson":
        params["poisson_max_delta_step"] = 0.5
    label = label_for(objective, features)
    group = [50] * (ROWS // 50) if objective in ("lambdarank", "rank_xendcg") else None
    dataset = lightgbm.Dataset(features, label, group=group, categorical_feature=[4], free_raw_data=False)
    return lightgbm.train(params, dataset, rounds)


def matrix(features):
    return DMatrix.dense(features, np.nan, {"categorical": None})


def rows(values):
    values = np.asarray(values)
    return values.reshape(values.shape[0], -1)


def leaf_values(theirs):
    """Per tree: its float32 leaf values by leaf index, and its leaf count."""
    out = []
    for tree in theirs.dump_model()["tree_info"]:
        values = {}
        stack = [tree["tree_structure"]]
        while stack:
            node = stack.pop()
            if "leaf_index" in node:
                values[node["leaf_index"]] = np.float32(node["leaf_value"])
            elif "left_child" in node:
                stack += [node["left_child"], node["right_child"]]
            else:
                values[0] = np.float32(node["leaf_value"])
        out.append([values[j] for j in range(len(values))])
    return out


def check_import(theirs, features, linear=False):
    ours = Booster.load(theirs.model_to_string().encode(), "lightgbm")
    assert Booster.load(theirs.model_to_string().encode(), "auto").save("binary") == ours.save("binary")
    data = matrix(features)
    theirs_leaves = rows(theirs.predict(features, pred_leaf=True))
    table = leaf_values(theirs)
    sizes = np.array([len(leaves) for leaves in table])
    np.testing.assert_array_equal(rows(ours.predict_leaf(data)) - (sizes - 1), theirs_leaves)
    margin = rows(ours.predict(data, "margin"))
    k = margin.shape[1]
    if not linear:
        expected = np.zeros_like(margin, dtype=np.float32)
        for t, leaves in enumerate(table):
            expected[:, t % k] += np.array(leaves, dtype=np.float32)[theirs_leaves[:, t]]
        np.testing.assert_array_equal(margin, expected)
    np.testing.assert_allclose(margin, rows(theirs.predict(features, raw_score=True)), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(rows(ours.predict(data, "value")), rows(theirs.predict(features)), rtol=1e-5,
                               atol=1e-6)
    return ours


@pytest.mark.parametrize("objective", list(OBJECTIVES))
def test_import_matches_lightgbm(features, objective):
    theirs = train_lightgbm(objective, features)
    ours = check_import(theirs, features)
    assert ours.objective == OBJECTIVES[objective]
    if objective == "regression":
        # Some category set holds category 0 (an odd first word).
        words = [line.split("=")[1].split() for line in theirs.model_to_string().splitlines()
                 if line.startswith("cat_threshold=")]
        assert any(int(tree_words[0]) % 2 == 1 for tree_words in words)


@pytest.mark.parametrize("extra", [
    {"boosting": "dart", "drop_rate": 0.5},
    {"use_missing": False},
    {"linear_tree": True},
    {"max_cat_to_onehot": 16},
], ids=["dart", "no-missing", "linear", "onehot"])
def test_import_variants(features, extra):
    theirs = train_lightgbm("regression", features, rounds=6, **extra)
    text = theirs.model_to_string()
    assert re.search(r"^num_cat=[1-9]", text, re.M)
    check_import(theirs, features, linear="linear_tree" in extra)


def test_import_tolerance_over_many_trees(features):
    theirs = train_lightgbm("regression", features, rounds=150, learning_rate=0.3)
    check_import(theirs, features)


@pytest.mark.parametrize("extra, message", [
    ({"boosting": "rf", "bagging_freq": 1, "bagging_fraction": 0.5},
     "`average_output` (random forest, `boosting=rf`) models are not supported"),
    ({"reg_sqrt": True}, "uses `reg_sqrt`"),
    ({"objective": "binary", "sigmoid": 2.0}, "`sigmoid` 2 scales the logistic transform"),
    ({"objective": "cross_entropy_lambda"}, "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`"),
    ({"zero_as_missing": True}, "zero_as_missing split at"),
])
def test_refused_models(features, extra, message):
    objective = extra.pop("objective", "regression")
    theirs = train_lightgbm(objective, features, rounds=3 if "zero_as_missing" not in extra else 10, **extra)
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(theirs.model_to_string().encode(), "lightgbm")
    assert message in str(raised.value)


def test_line_ends_and_edited_files(features):
    theirs = train_lightgbm("regression", features, rounds=5)
    text = theirs.model_to_string()
    crlf = text.replace("\n", "\r\n")
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(crlf.encode(), "auto")
    assert str(raised.value).startswith("model format error: LightGBM model: tree 0 spans ")
    assert str(raised.value).endswith(" (the file has CRLF line ends; LightGBM writes LF)")
    without_sizes = "".join(line for line in crlf.splitlines(keepends=True) if not line.startswith("tree_sizes="))
    reference = Booster.load(text.encode(), "lightgbm")
    loaded = Booster.load(without_sizes.encode(), "auto")
    np.testing.assert_array_equal(loaded.predict(matrix(features), "margin"),
                                  reference.predict(matrix(features), "margin"))

    lines = without_sizes.replace("\r\n", "\n").split("\n")
    tree3 = lines.index("Tree=3")
    at = next(i for i in range(tree3, len(lines)) if lines[i].startswith("split_feature="))
    lines[at] = "split_feature=12" + lines[at][len("split_feature=") + 1:]
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load("\n".join(lines).encode(), "lightgbm")
    assert str(raised.value) == "model format error: LightGBM model: tree 3: node 0: split feature 12 is out of range"


def edit_line(text, tree, key, change):
    """`text` with the `key` line of tree `tree` passed through `change`."""
    lines = text.split("\n")
    at = next(i for i in range(lines.index(f"Tree={tree}"), len(lines)) if lines[i].startswith(key + "="))
    lines[at] = change(lines[at])
    return "\n".join(lines)


def record_sizes(text):
    """`text` with `tree_sizes` recording the trees as they now stand."""
    starts = [m.start() for m in re.finditer(r"^(?:Tree=\d+|end of trees)$", text, re.M)]
    sizes = " ".join(str(len(text[a:b].encode())) for a, b in zip(starts, starts[1:]))
    return re.sub(r"^tree_sizes=.*$", "tree_sizes=" + sizes, text, count=1, flags=re.M)


@pytest.mark.parametrize("sized, unsized, message", [
    # An unknown decision type in tree 1 (the sizes agree) comes before tree
    # 5's short leaf line (its recorded size does not).
    ((1, "decision_type", lambda line: re.sub(r"=\S+", "=99", line, count=1)),
     (5, "leaf_value", lambda line: line.rsplit(" ", 1)[0]),
     "tree 1: node 0: unknown decision_type 99"),
    ((5, "decision_type", lambda line: re.sub(r"=\S+", "=99", line, count=1)),
     (1, "leaf_value", lambda line: line.rsplit(" ", 1)[0]),
     "tree 1 spans "),
    # A repeated key of a tree block: LightGBM never writes one.
    ((2, "leaf_value", lambda line: line + "\n" + line),
     (4, "leaf_value", lambda line: line.rsplit(" ", 1)[0]),
     "tree 2: duplicate key `leaf_value`"),
    ((2, "num_leaves", lambda line: line + "\n" + line),
     (4, "leaf_value", lambda line: line.rsplit(" ", 1)[0]),
     "tree 2: duplicate key `num_leaves`"),
])
def test_first_broken_tree_is_named(features, sized, unsized, message):
    text = train_lightgbm("regression", features, rounds=8).model_to_string()
    text = record_sizes(edit_line(text, *sized))
    text = edit_line(text, *unsized)
    with pytest.raises(lorvane.ModelFormatError) as raised:
        Booster.load(text.encode(), "lightgbm")
    assert str(raised.value).startswith("model format error: LightGBM model: " + message)
    if not message.endswith(" "):
        assert str(raised.value) == "model format error: LightGBM model: " + message


def test_negative_categories_go_right_as_in_lightgbm(features):
    theirs = train_lightgbm("regression", features)
    probe = features.copy()
    # Below zero is no category; -0.0 is category 0 and 2.9 is category 2. LightGBM
    # reads (-1, 0) as category 0, so those values stay out.
    probe[::4, 4] = -1.0
    probe[1::8, 4] = -3.0
    probe[2::8, 4] = -0.0
    probe[3::8, 4] = 2.9
    check_import(theirs, probe)


def test_single_leaf_trees():
    # A tree that found no split is one leaf, and LightGBM writes its
    # `leaf_weight` empty: a constant label ends training at once; on the digits
    # data some classes stop splitting while others go on.
    digits, label = load_digits(return_X_y=True)
    digits = digits.astype(np.float32)
    params = {"verbose": -1, "num_threads": 1, "deterministic": True}
    constant = lightgbm.train(params, lightgbm.Dataset(digits, np.ones(len(digits))), 2)
    classes = lightgbm.train(dict(params, objective="multiclass", num_class=10, learning_rate=0.5),
                             lightgbm.Dataset(digits, label), 20)
    for theirs in (constant, classes):
        text = theirs.model_to_string()
        assert re.search(r"^num_leaves=1\nnum_cat=0\n(?:.*\n)*?leaf_weight=\n", text, re.M)
        check_import(theirs, digits)
    assert classes.num_trees() == 200
