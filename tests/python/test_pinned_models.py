"""Saved bytes of a handful of models, pinned: speed work on tree growth must
leave every trained model bit for bit as it was."""

import hashlib

import numpy as np
import pytest

from lorvane import DMatrix, Params, train

ROWS = 20_000  # above the parallel thresholds of histogram building and partitioning


def dense_nan():
    rng = np.random.default_rng(3)
    features = rng.standard_normal((ROWS, 12)).astype(np.float32)
    features[rng.random(features.shape) < 0.02] = np.nan
    label = (np.nan_to_num(features[:, 0]) + 0.5 * np.nan_to_num(features[:, 1]) ** 2 > 0.3).astype(np.float32)
    return DMatrix.dense(features, np.nan, {"categorical": None, "label": label})


def sparse():
    rng = np.random.default_rng(4)
    n_cols = 40
    mask = rng.random((ROWS, n_cols)) < 0.1
    indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(mask)[1].astype(np.int64)
    values = rng.standard_normal(indices.size).astype(np.float32)
    dense = np.zeros((ROWS, n_cols), np.float32)
    dense[mask] = values
    label = (dense[:, :5].sum(axis=1) + rng.normal(0, 0.3, ROWS)).astype(np.float32)
    return DMatrix.csr((indptr, indices, values), n_cols, {"categorical": None, "label": label})


def categorical():
    rng = np.random.default_rng(5)
    features = rng.standard_normal((ROWS, 6)).astype(np.float32)
    features[:, 0] = rng.integers(0, 12, ROWS)
    features[:, 1] = rng.integers(0, 3, ROWS)
    effect = np.array([0.5, -1, 2, 0, 1, -2, 0.3, 0.1, -0.7, 1.5, 0, 0.2])
    label = (effect[features[:, 0].astype(int)] + features[:, 2] + rng.normal(0, 0.2, ROWS)).astype(np.float32)
    return DMatrix.dense(features, np.nan, {"categorical": [0, 1], "label": label})


def wide_sparse():
    # Many bins and few entries per row: row blocks add their partials entry by entry.
    rng = np.random.default_rng(6)
    rows, n_cols = 2 * ROWS, 600
    mask = rng.random((rows, n_cols)) < 0.005
    indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(mask)[1].astype(np.int64)
    values = rng.standard_normal(indices.size).astype(np.float32)
    label = (np.bincount(np.repeat(np.arange(rows), mask.sum(axis=1)), weights=values * (indices % 7 == 0),
                         minlength=rows) + rng.normal(0, 0.3, rows)).astype(np.float32)
    return DMatrix.csr((indptr, indices, values), n_cols, {"categorical": None, "label": label})


def wide_dense():
    # No missing cells and more bins than fit a cache-sized block of features.
    rng = np.random.default_rng(7)
    features = rng.standard_normal((ROWS, 24)).astype(np.float32)
    label = (features[:, 0] * features[:, 1] + np.sin(features[:, 2]) + rng.normal(0, 0.2, ROWS)).astype(np.float32)
    return DMatrix.dense(features, np.nan, {"categorical": None, "label": label})


def ranking():
    # Queries of 1 to 60 rows with graded labels and ties: the pairwise gradients of every query kind.
    rng = np.random.default_rng(8)
    sizes = rng.integers(1, 61, 700)
    rows = int(sizes.sum())
    features = rng.standard_normal((rows, 10)).astype(np.float32)
    relevance = features[:, 0] + 0.5 * features[:, 1] * features[:, 2] + 0.4 * rng.standard_normal(rows)
    label = np.clip(np.floor(relevance + 2), 0, 4).astype(np.float32)
    return DMatrix.dense(features, np.nan, {"categorical": None, "label": label, "group": [int(g) for g in sizes]})


DATA = {"dense_nan": dense_nan, "sparse": sparse, "categorical": categorical, "wide_sparse": wide_sparse,
        "wide_dense": wide_dense, "ranking": ranking}

# (data, parameters, digest of save("binary"))
CASES = [
    ("dense_nan", {"objective": "binary:logistic", "max_depth": 6}, "7ff2548ac1b8"),
    ("dense_nan", {"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0},
     "feb00118a136"),
    ("dense_nan", {"objective": "binary:logistic", "use_quantized_grad": True, "max_depth": 5}, "29ecaa060160"),
    ("dense_nan", {"objective": "binary:logistic", "subsample": 0.7, "colsample_bynode": 0.8, "seed": 9},
     "8106673b6a49"),
    ("sparse", {"objective": "reg:squarederror", "max_depth": 6}, "52e31c98a4cc"),
    ("sparse", {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0}, "a9f879a05525"),
    ("categorical", {"objective": "reg:squarederror", "max_depth": 5, "max_cat_to_onehot": 4}, "75bcaf9ebf6e"),
    ("categorical", {"objective": "reg:squarederror", "use_quantized_grad": True, "grow_policy": "lossguide",
                     "max_leaves": 16, "max_depth": 0}, "e05442aefdc0"),
    ("wide_sparse", {"objective": "reg:squarederror", "max_depth": 6}, "9fe0cdded1bc"),
    ("wide_sparse", {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "3c86b010509c"),
    ("wide_dense", {"objective": "reg:squarederror", "max_depth": 8}, "469cd0c00bfd"),
    ("wide_dense", {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "ebd1af1c114a"),
    ("ranking", {"objective": "rank:ndcg", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "99dfddbfe368"),
    ("ranking", {"objective": "rank:map", "max_depth": 6}, "5caeaf8d153b"),
    ("ranking", {"objective": "rank:pairwise", "max_depth": 6}, "4fd7a0c941ed"),
]


@pytest.fixture(scope="module")
def matrices():
    return {name: build() for name, build in DATA.items()}


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("data,params,digest", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_saved_bytes_are_pinned(matrices, data, params, digest, threads):
    model, _ = train({"params": Params(dict(params, nthread=threads, eta=0.3)), "dtrain": matrices[data],
                      "num_boost_round": 8})
    assert hashlib.sha256(model.save("binary")).hexdigest()[:12] == digest
