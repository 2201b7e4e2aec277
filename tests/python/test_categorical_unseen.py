"""Categories the training rows never held: on a feature of 4 or more
categories, every search lists only categories it accumulated (budget mode the
side without the missing values), so an unseen category takes the path of a
missing value at every split."""

import hashlib
import json

import numpy as np
import pytest

from lorvane import DMatrix, Params, train, train_with_budget

ROWS = 3_000
LEVELS = 40


def categorical_rows(seed=0, targets=1):
    """A 40-level column (even ids only, so odd ids are unseen) with missing values, a
    3-level one-hot column, and a numeric column."""
    rng = np.random.default_rng(seed)
    features = np.empty((ROWS, 3), np.float32)
    codes = rng.integers(0, LEVELS, ROWS)
    features[:, 0] = 2 * codes
    features[:, 1] = rng.integers(0, 3, ROWS)
    features[:, 2] = rng.standard_normal(ROWS)
    features[rng.random(ROWS) < 0.1, 0] = np.nan
    effect = rng.normal(0, 1.5, LEVELS)
    signal = np.where(np.isnan(features[:, 0]), 2.5, effect[codes]) + 0.5 * features[:, 2] + 0.3 * features[:, 1]
    label = signal + rng.normal(0, 0.3, ROWS)
    if targets > 1:
        label = np.stack([label, -0.5 * signal + rng.normal(0, 0.3, ROWS)], axis=1)
    return features, np.ascontiguousarray(label, dtype=np.float32)


def matrix(features, label=None):
    info = {"categorical": [0, 1]}
    if label is not None:
        info["label"] = label
    return DMatrix.dense(np.ascontiguousarray(features), np.nan, info)


SEARCHES = {
    "hist": {},
    "hist-lossguide": {"grow_policy": "lossguide", "max_leaves": 24, "max_depth": 0},
    "approx": {"tree_method": "approx"},
    "exact": {"tree_method": "exact"},
    "lightgbm-path-smooth": {"path_smooth": 2.0},
    "lightgbm-extra-trees": {"extra_trees": True, "extra_seed": 3},
    "reuse-penalty": {"toad_penalty_feature": 0.5, "toad_penalty_threshold": 0.2},
    "vector-leaf": {"multi_strategy": "multi_output_tree"},
    # Budget mode: (objective, budget, data seed).
    "budget": ("reg:squarederror", 1.0, 0),
    "budget-huber": ("reg:pseudohubererror", 0.4, 1),
    "budget-logistic": ("binary:logistic", 2.0, 2),
}


def train_search(search, threads=1):
    targets = 2 if search == "vector-leaf" else 1
    if isinstance(SEARCHES[search], tuple):
        objective, budget, seed = SEARCHES[search]
        features, label = categorical_rows(seed)
        if objective == "binary:logistic":
            label = (label > np.median(label)).astype(np.float32)
        booster = train_with_budget(Params({"objective": objective, "nthread": threads}),
                                    matrix(features, label), budget, iteration_limit=60)
        return booster, features
    features, label = categorical_rows(targets=targets)
    params = dict({"objective": "reg:squarederror", "max_depth": 5, "eta": 0.3, "nthread": threads},
                  **SEARCHES[search])
    booster, _ = train({"params": Params(params), "dtrain": matrix(features, label), "num_boost_round": 12})
    return booster, features


@pytest.mark.parametrize("search", list(SEARCHES))
def test_unseen_categories_predict_as_missing(search):
    booster, features = train_search(search)
    # The splits on the 40-level column must include partitions, not only
    # single categories, or the test would show nothing.
    assert any(len(split) > 1 for split in partition_sizes(booster))
    rows = features[:200].copy()
    missing = rows.copy()
    missing[:, 0] = np.nan
    expected = booster.predict(matrix(missing), "margin")
    for unseen in (1.0, 2.0 * LEVELS + 1, 16_777_215.0, 4_294_967_040.0):
        rows[:, 0] = unseen
        np.testing.assert_array_equal(booster.predict(matrix(rows), "margin"), expected, err_msg=str(unseen))


def partition_sizes(booster):
    """The category lists of the model's categorical splits, read from its JSON document."""
    lists = []
    for tree in json.loads(booster.save("json"))["trees"]:
        for node in tree["nodes"]:
            if node.get("is_categorical"):
                lists.append(tree["categories"][node["cat_begin"]:node["cat_end"]])
    return lists


# Margins of the training rows (whose categories were all seen) from the builds
# that listed the missing values' side in the back pass, and in budget mode the
# scanned prefix when the missing values joined it: listing the other side
# instead must move no seen row's margin by a bit. Reuse penalties are left
# out: they price the listed set, which is what changed.
SEEN_MARGINS = {
    "hist": "8b94b24e4c37", "hist-lossguide": "e514fdca1860", "approx": "8b94b24e4c37", "exact": "8a47a9e41fda",
    "lightgbm-path-smooth": "5ef1adcbec0d", "lightgbm-extra-trees": "da422f8a8fc7", "vector-leaf": "30d92bcf0d2e",
    "budget": "265785df4794", "budget-huber": "2868795aab00", "budget-logistic": "99270ec55fbf",
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("search", list(SEEN_MARGINS))
def test_seen_categories_keep_their_margins(search, threads):
    booster, features = train_search(search, threads)
    margins = booster.predict(matrix(features), "margin")
    digest = hashlib.sha256(np.ascontiguousarray(margins).tobytes()).hexdigest()[:12]
    assert digest == SEEN_MARGINS[search]
