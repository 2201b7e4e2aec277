"""Saved bytes of a handful of models, pinned: speed work on tree growth, EBM
rounds and model loading must leave every trained or imported model bit for bit
as it was."""

import hashlib
from pathlib import Path

import numpy as np
import pytest

from lorvane import Booster, DMatrix, OnlineModel, OnlineParams, Params, train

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


def indicators():
    # Binary indicators stored as their ones only, columns of Zipf-like
    # popularity: every feature has one bin, most of them rare.
    rng = np.random.default_rng(9)
    n_cols = 400
    popularity = 1.0 / np.arange(1, n_cols + 1) ** 0.8
    ones = np.zeros((ROWS, n_cols), bool)
    ones[np.arange(ROWS)[:, None], rng.choice(n_cols, size=(ROWS, 12), p=popularity / popularity.sum())] = True
    indptr = np.concatenate([[0], np.cumsum(ones.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(ones)[1].astype(np.int64)
    weight = rng.standard_normal(n_cols) * (rng.random(n_cols) < 0.3)
    label = (ones @ weight + rng.logistic(size=ROWS) > 0.2).astype(np.float32)
    return DMatrix.csr((indptr, indices, np.ones(indices.size, np.float32)), n_cols,
                       {"categorical": None, "label": label})


def ranking_weighted():
    # Queries of 2 to 40 rows, each with a weight of its own: the query weights' normaliser, and pair
    # lists cut at 1 and 8 upper positions.
    rng = np.random.default_rng(9)
    sizes = rng.integers(2, 41, 600)
    rows = int(sizes.sum())
    features = rng.standard_normal((rows, 10)).astype(np.float32)
    relevance = features[:, 0] - features[:, 3] + 0.3 * rng.standard_normal(rows)
    label = np.clip(np.floor(relevance + 2), 0, 4).astype(np.float32)
    weight = np.repeat(rng.uniform(0.2, 3.0, sizes.size), sizes).astype(np.float32)
    return DMatrix.dense(features, np.nan, {"categorical": None, "label": label, "weight": weight,
                                            "group": [int(g) for g in sizes]})


DATA = {"dense_nan": dense_nan, "sparse": sparse, "categorical": categorical, "wide_sparse": wide_sparse,
        "wide_dense": wide_dense, "ranking": ranking, "indicators": indicators, "ranking_weighted": ranking_weighted}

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
    ("wide_sparse", {"objective": "reg:squarederror", "use_quantized_grad": True, "max_depth": 6}, "dc00911c697d"),
    ("sparse", {"objective": "reg:pseudohubererror", "use_quantized_grad": True, "quant_train_renew_leaf": True,
                "stochastic_rounding": True, "grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0},
     "3cac0af167bc"),
    ("wide_sparse", {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "3c86b010509c"),
    ("wide_dense", {"objective": "reg:squarederror", "max_depth": 8}, "469cd0c00bfd"),
    ("wide_dense", {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "ebd1af1c114a"),
    # Explainable boosting: classic bags (with held-out early stopping, pairs, row subsampling, sparse and
    # approximate data) and Boulevard stages.
    ("wide_dense", {"booster": "ebm", "objective": "reg:squarederror", "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8,
                    "grow_policy": "lossguide", "max_leaves": 3, "max_depth": 0}, "ee8271d58d4b"),
    ("categorical", {"booster": "ebm", "objective": "reg:squarederror", "ebm_outer_bags": 2, "ebm_interactions": 3,
                     "max_depth": 2, "subsample": 0.8}, "600d89d68e01"),
    ("dense_nan", {"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 4, "ebm_bag_fraction": 0.7,
                   "ebm_interactions": 2, "ebm_early_stopping_rounds": 2, "max_depth": 2}, "d787e828df30"),
    ("sparse", {"booster": "ebm", "objective": "reg:squarederror", "ebm_outer_bags": 2, "ebm_interactions": 2,
                "max_depth": 2}, "03c438e11fb7"),
    ("dense_nan", {"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 2, "tree_method": "approx",
                   "max_depth": 2}, "0f0daccf6685"),
    ("categorical", {"booster": "ebm", "objective": "reg:squarederror", "ebm_boulevard": True, "ebm_interactions": 2,
                     "max_depth": 2, "subsample": 0.8}, "eed989e2986d"),
    ("dense_nan", {"booster": "ebm", "objective": "reg:squarederror", "ebm_boulevard": True, "max_depth": 3},
     "dfb3afd4015b"),
    ("ranking", {"objective": "rank:ndcg", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "99dfddbfe368"),
    ("ranking", {"objective": "rank:map", "max_depth": 6}, "5caeaf8d153b"),
    ("ranking", {"objective": "rank:pairwise", "max_depth": 6}, "4fd7a0c941ed"),
    # Features of one bin, split present against missing.
    ("indicators", {"objective": "binary:logistic", "max_depth": 8}, "9c7ab1410dd0"),
    ("indicators", {"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 63, "max_depth": 0},
     "51445a23d247"),
    ("indicators", {"objective": "reg:squarederror", "max_depth": 6, "min_child_weight": 0, "colsample_bynode": 0.7,
                    "seed": 2}, "8e36e9e42c54"),
    ("ranking", {"objective": "rank:ndcg", "max_depth": 6, "lambdarank_num_pair_per_sample": 3}, "a99141436332"),
    ("ranking_weighted", {"objective": "rank:ndcg", "max_depth": 6}, "32e2bbc4f148"),
    ("ranking_weighted", {"objective": "rank:map", "max_depth": 6, "lambdarank_num_pair_per_sample": 8}, "eb61cf796dae"),
    ("ranking_weighted", {"objective": "rank:pairwise", "max_depth": 6, "lambdarank_num_pair_per_sample": 1},
     "dc9c644cc032"),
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


# Online updates: the saved bytes after one or two updates of a model trained
# on all but the last rows (approximate-mode speed work must not move them).
ONLINE_ROWS = 20_000
ADDED = 200


def online_rows(kind):
    rng = np.random.default_rng(11)
    features = rng.standard_normal((ONLINE_ROWS, 10)).astype(np.float32)
    if kind == "nan":
        features[rng.random(features.shape) < 0.02] = np.nan
    signal = np.nan_to_num(features[:, 0]) * np.nan_to_num(features[:, 1]) + np.sin(np.nan_to_num(features[:, 2]))
    label = (signal + rng.normal(0, 0.3, ONLINE_ROWS)).astype(np.float32)
    if kind == "nan":
        label = (label > 0.2).astype(np.float32)
    # Added rows stay inside the training rows' range (the approximate mode keeps their bins).
    low, high = np.nanmin(features[:-ADDED], axis=0), np.nanmax(features[:-ADDED], axis=0)
    features[-ADDED:] = np.clip(features[-ADDED:], low * 0.99, high * 0.99)
    return features, label


def online_matrix(features, label, compressed):
    info = {"categorical": None, "label": label}
    if not compressed:
        return DMatrix.dense(np.ascontiguousarray(features), np.nan, info)
    features = np.where(np.abs(features) < 0.5, 0, features)
    mask = features != 0
    indptr = np.concatenate([[0], np.cumsum(mask.sum(axis=1))]).astype(np.int64)
    return DMatrix.csr((indptr, np.nonzero(mask)[1].astype(np.int64), features[mask]), features.shape[1], info)


def online_modes():
    return {"exact": OnlineParams.exact(), "loose": OnlineParams.approximate(0.5),
            "strict": OnlineParams.approximate(0.05)}


# (data, compressed, objective, mode, changes, (update reports, digest of save("binary") after the updates))
# A change is (added rows, deleted rows): the next ADDED rows and every `step`-th row from `first`.
ONLINE_CASES = [
    ("nan", False, "binary:logistic", "loose", [(ADDED, (3, 97))],
     ([(942, 2, 1155)], "9bfb43e6a90f")),
    ("nan", False, "binary:logistic", "exact", [(ADDED, (3, 97))],
     ([(441, 8, 19795)], "1e34f43487e3")),
    ("full", False, "reg:squarederror", "loose", [(0, (1, 40)), (ADDED // 2, (5, 300))],
     ([(973, 1, 4), (974, 0, 100)], "37098a30be4b")),
    ("full", False, "reg:squarederror", "strict", [(ADDED, (0, 150))],
     ([(967, 3, 7472)], "689fd507c992")),
    ("full", False, "reg:squarederror", "exact", [(0, (1, 40))],
     ([(474, 8, 19305)], "8260a9634bf0")),
    ("full", True, "reg:squarederror", "loose", [(ADDED, (2, 50))],
     ([(938, 2, 234)], "e2e423d0748c")),
    ("nan", False, "reg:squarederror", "strict", [(ADDED // 2, None), (0, (7, 60))],
     ([(996, 0, 100), (996, 0, 0)], "d1940f2063f6")),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind,compressed,objective,mode,changes,digest", ONLINE_CASES,
                         ids=[f"{c[0]}-{c[3]}-{i}" for i, c in enumerate(ONLINE_CASES)])
def test_online_updates_are_pinned(kind, compressed, objective, mode, changes, digest, threads):
    assert online_outcome(kind, compressed, objective, mode, changes, threads) == digest


def online_outcome(kind, compressed, objective, mode, changes, threads):
    features, label = online_rows(kind)
    first = ONLINE_ROWS - ADDED
    params = Params({"objective": objective, "max_depth": 6, "max_bin": 64, "eta": 0.3, "nthread": threads})
    online = OnlineModel.train(params, online_matrix(features[:first], label[:first], compressed), 8,
                               online_modes()[mode])
    reports = []
    for added, deleted in changes:
        additions = None
        if added:
            additions = online_matrix(features[first:first + added], label[first:first + added], compressed)
            first += added
        start, step = deleted or (0, 0)
        deletions = np.arange(start, online.num_row, step, dtype=np.int64) if step else np.zeros(0, np.int64)
        reports.append(online.update(additions, deletions))
    return reports, hashlib.sha256(online.model.save("binary")).hexdigest()[:12]


# XGBoost documents: the saved bytes of the models they load as. The files of
# older releases are kept in data/xgboost_old; the others XGBoost writes here,
# once as JSON and once as UBJSON, and both forms must load as the same model.
OLD_FILES = {
    "1.7.6-categorical.ubj": "921fedf42b75", "2.0.3-multiclass.ubj": "5ebf9ca45ee7",
    "2.1.4-onehot.ubj": "c4359775a289", "3.0.5-gamma.ubj": "b1a8202c3055", "3.0.5-categorical.json": "1bfded82d820",
    "1.7.6-regression.json": "0f8fb5c95ee5",
}


@pytest.mark.parametrize("name, digest", OLD_FILES.items())
def test_imported_old_files_are_pinned(name, digest):
    raw = (Path(__file__).parent / "data" / "xgboost_old" / name).read_bytes()
    assert hashlib.sha256(Booster.load(raw, "auto").save("binary")).hexdigest()[:12] == digest


def xgboost_written(kind):
    import xgboost
    rng = np.random.default_rng(11)
    features = rng.standard_normal((400, 6)).astype(np.float32)
    features[:, 5] = rng.integers(0, 7, 400)
    features[rng.random(features.shape) < 0.05] = np.nan
    signal = np.nan_to_num(features[:, 0]) + np.isin(features[:, 5], [1, 3]) - 0.5 * np.nan_to_num(features[:, 1])
    params = {"tree_method": "hist", "nthread": 1, "seed": 2, "eta": 0.3, "max_depth": 4}
    label = signal
    categorical = False
    if kind == "lossguide":
        params.update(grow_policy="lossguide", max_leaves=24, max_depth=0)
    elif kind == "multiclass":
        params.update(objective="multi:softprob", num_class=3, num_parallel_tree=2, subsample=0.8)
        label = np.digitize(signal, [0.0, 1.0])
    elif kind == "categorical":
        params.update(max_cat_to_onehot=1)
        categorical = True
    elif kind == "vector":
        params.update(multi_strategy="multi_output_tree")
        label = np.stack([signal, np.nan_to_num(features[:, 2])], axis=1)
    types = ["q"] * 5 + ["c" if categorical else "q"]
    dtrain = xgboost.DMatrix(features, label=label, feature_types=types, enable_categorical=categorical, nthread=1)
    booster = xgboost.train(params, dtrain, 6)
    return bytes(booster.save_raw("ubj")), bytes(booster.save_raw("json")), xgboost.__version__


WRITTEN = {"lossguide": "4f3dfbe937a7", "multiclass": "14bbb8c47d4c", "categorical": "e2fdc69d7171",
           "vector": "98bf1db8367f"}


@pytest.mark.parametrize("kind, digest", WRITTEN.items())
def test_imported_xgboost_models_are_pinned(kind, digest):
    ubj, text, version = xgboost_written(kind)
    saved = Booster.load(ubj, "xgboost-ubjson").save("binary")
    assert Booster.load(text, "xgboost-json").save("binary") == saved
    # XGBoost's own training is pinned only for the release the digests come from.
    if version.startswith("3.2."):
        assert hashlib.sha256(saved).hexdigest()[:12] == digest
