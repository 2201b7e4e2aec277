"""Benchmark datasets, generated from fixed seeds (no downloads), and their
on-disk cache (bench/data/NAME-SCALE.npz) so every worker process reads the
same arrays without regenerating them."""

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import scipy.sparse as sp

CACHE = Path(__file__).resolve().parent / "data"


@dataclass
class Dataset:
    name: str
    task: str  # "binary", "regression", "multiclass", "ranking"
    x_train: object
    y_train: np.ndarray
    x_test: object
    y_test: np.ndarray
    group_train: np.ndarray | None = None
    group_test: np.ndarray | None = None
    num_class: int = 0
    categorical: tuple = ()  # columns holding category codes 0, 1, ... (as floats)


def _split(x, y, test_fraction=0.2):
    n_test = int(x.shape[0] * test_fraction)
    return x[n_test:], y[n_test:], x[:n_test], y[:n_test]


def higgs_like(rows, rng):
    """Dense binary task, 28 features: low-level physics-like features and a few
    nonlinear combinations, with a label from a noisy logistic model."""
    x = rng.standard_normal((rows, 28), dtype=np.float32)
    x[:, 21:] = np.abs(x[:, 21:] * x[:, :7]) + 0.1 * x[:, 14:21]
    logit = (x[:, 0] - 0.8 * x[:, 1] * x[:, 2] + np.sin(2 * x[:, 3]) + 0.5 * x[:, 21]
             - 0.4 * np.abs(x[:, 4]) + 0.3 * x[:, 5] * (x[:, 6] > 0))
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    x[rng.random(x.shape) < 0.01] = np.nan
    return _split(x, y)


def dense_regression(rows, rng):
    x = rng.standard_normal((rows, 100), dtype=np.float32)
    w = rng.standard_normal(100).astype(np.float32) * (rng.random(100) < 0.3)
    y = x @ w + 2 * np.sin(x[:, 0] * x[:, 1]) + np.maximum(x[:, 2], 0) * x[:, 3]
    y = (y + 0.5 * rng.standard_normal(rows)).astype(np.float32)
    return _split(x, y)


def multiclass(rows, rng, classes=10):
    x = rng.standard_normal((rows, 50), dtype=np.float32)
    centers = rng.standard_normal((classes, 50)).astype(np.float32)
    scores = x @ centers.T + 0.5 * np.sin(3 * x[:, :classes])
    scores += rng.gumbel(size=scores.shape).astype(np.float32) * 2
    y = scores.argmax(axis=1).astype(np.float32)
    return _split(x, y)


def sparse_binary(rows, rng, cols=2000, density=0.01):
    nnz_per_row = int(cols * density)
    indices = np.sort(rng.random((rows, cols)).argpartition(nnz_per_row, axis=1)[:, :nnz_per_row], axis=1)
    values = rng.exponential(size=(rows, nnz_per_row)).astype(np.float32)
    indptr = np.arange(0, rows * nnz_per_row + 1, nnz_per_row, dtype=np.int64)
    x = sp.csr_matrix((values.ravel(), indices.ravel().astype(np.int64), indptr), shape=(rows, cols))
    w = rng.standard_normal(cols).astype(np.float32)
    logit = x @ w
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    return _split(x, y)


def wide_sparse(rows, rng, cols=50_000, per_row=20):
    """Wide CSR rows whose columns follow a heavy-tailed popularity, as term
    counts do: a few columns are common, most are rare. Every column holds many
    bins, so each node histogram is tens of megabytes."""
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    indices = rng.choice(cols, size=(rows, per_row), p=popularity / popularity.sum())
    indices.sort(axis=1)
    values = rng.exponential(size=(rows, per_row)).astype(np.float32)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
    x = sp.csr_matrix((values.ravel(), indices.ravel().astype(np.int64), indptr), shape=(rows, cols))
    x.sum_duplicates()
    w = rng.standard_normal(cols).astype(np.float32)
    logit = x @ w
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    return _split(x, y)


def bag_of_words(rows, rng, cols, per_row, informative=0.1):
    """Rows shaped like a bag-of-words or one-hot table: `per_row` distinct
    columns a row, each storing 1.0, drawn with a Zipf-like popularity (a few
    columns in most rows, most columns rare); a binary label from a noisy
    linear model of a tenth of the columns. Returns the CSR arrays (int64
    indptr and indices, float32 values) and the label."""
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    # Draws with replacement, three times as many as kept; of each row's
    # distinct draws, `per_row` picked at random (by random keys, a repeat's
    # key past every other).
    drawn = np.sort(rng.choice(cols, size=(rows, 3 * per_row), p=popularity / popularity.sum()), axis=1)
    keys = rng.random(drawn.shape)
    keys[:, 1:][drawn[:, 1:] == drawn[:, :-1]] = 2.0
    picked = np.argsort(keys, axis=1)[:, :per_row]
    assert (np.take_along_axis(keys, picked, axis=1) < 2.0).all(), "too few distinct columns drawn for a row"
    drawn = np.sort(np.take_along_axis(drawn, picked, axis=1), axis=1)
    indices = drawn.ravel().astype(np.int64)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
    values = np.ones(indices.size, dtype=np.float32)
    weights = rng.standard_normal(cols) * (rng.random(cols) < informative)
    logit = weights[drawn].sum(axis=1) + 0.5 * rng.standard_normal(rows)
    y = (logit > np.median(logit)).astype(np.float32)
    return (indptr, indices, values), y


def many_columns(rows, rng, cols=5000, per_row=30, informative=200):
    """CSR rows of `per_row` present cells at columns drawn uniformly without
    replacement, so every column is rare and no two columns are tied to each
    other; the label follows a noisy logistic model of `informative` columns."""
    # Floyd's sampling for all rows at once: step i draws from the first j + 1
    # columns and takes column j instead when the draw is already taken.
    chosen = np.empty((rows, per_row), dtype=np.int64)
    for i, j in enumerate(range(cols - per_row, cols)):
        draw = rng.integers(0, j + 1, size=rows)
        taken = (chosen[:, :i] == draw[:, None]).any(axis=1)
        chosen[:, i] = np.where(taken, j, draw)
    chosen.sort(axis=1)
    values = rng.exponential(size=(rows, per_row)).astype(np.float32)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
    x = sp.csr_matrix((values.ravel(), chosen.ravel(), indptr), shape=(rows, cols))
    w = np.zeros(cols, dtype=np.float32)
    w[rng.choice(cols, informative, replace=False)] = 2 * rng.standard_normal(informative).astype(np.float32)
    logit = x @ w - 0.5
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    return _split(x, y)


def indicators(rows, rng, cols=5000, per_row=30, informative=300):
    """CSR rows of about `per_row` stored ones (absent cells are missing), as
    bag-of-words or one-hot tables hold them: the columns follow a Zipf-like
    popularity, so a few are common and most are rare, and every column has
    one present value. The label follows a noisy logistic model of
    `informative` columns spread over the popularity ranks."""
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    indices = rng.choice(cols, size=(rows, per_row), p=popularity / popularity.sum())
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
    x = sp.csr_matrix((np.ones(rows * per_row, dtype=np.float32), indices.ravel().astype(np.int64), indptr),
                      shape=(rows, cols))
    # A column drawn twice in a row is one present cell.
    x.sum_duplicates()
    x.data[:] = 1.0
    w = np.zeros(cols, dtype=np.float32)
    w[rng.choice(cols, informative, replace=False)] = rng.standard_normal(informative).astype(np.float32)
    logit = x @ w - 0.3
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    return _split(x, y)


def categorical_columns(rows, rng, levels, numeric):
    """Columns of category codes, one per entry of `levels` (codes 0..L-1 as
    floats, drawn with a Zipf-like popularity so rare levels exist), then
    `numeric` standard-normal columns; a binary label from a noisy logistic
    model in which every category has an effect of its own, so the trees split
    on the categorical columns as sets, not as ordered values. 1% of the
    categorical cells are missing."""
    codes, logit = [], np.zeros(rows)
    for count in levels:
        popularity = 1.0 / np.arange(1, count + 1) ** 0.7
        code = rng.choice(count, size=rows, p=popularity / popularity.sum())
        logit += rng.standard_normal(count)[code]
        codes.append(code.astype(np.float32))
    values = rng.standard_normal((rows, numeric), dtype=np.float32)
    logit += 0.5 * values[:, 0] - 0.3 * values[:, 1] * values[:, 2] + 0.2 * np.sin(2 * values[:, 3])
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    x = np.column_stack(codes + [values]).astype(np.float32)
    cells = x[:, :len(levels)]
    cells[rng.random(cells.shape) < 0.01] = np.nan
    return _split(x, y)


def ranking(rows, rng, groups=10_000):
    x = rng.standard_normal((rows, 40), dtype=np.float32)
    relevance = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(rows)
    y = np.clip(np.floor(relevance + 2), 0, 4).astype(np.float32)
    group_size = rows // groups
    group = np.full(groups, group_size, dtype=np.int64)
    n_test_groups = groups // 5
    n_test = n_test_groups * group_size
    return (x[n_test:], y[n_test:], x[:n_test], y[:n_test], group[n_test_groups:], group[:n_test_groups])


def make(name, scale=1.0, seed=20261214):
    rng = np.random.default_rng(seed)
    def n(rows):
        return max(1000, int(rows * scale))
    if name == "higgs":
        return Dataset("higgs 1M x 28 (binary)", "binary", *higgs_like(n(1_000_000), rng))
    if name == "regression":
        return Dataset("dense 1M x 100 (regression)", "regression", *dense_regression(n(1_000_000), rng))
    if name == "multiclass":
        return Dataset("10-class 500k x 50", "multiclass", *multiclass(n(500_000), rng), num_class=10)
    if name == "sparse":
        return Dataset("sparse 500k x 2000, 1% (binary)", "binary", *sparse_binary(n(500_000), rng))
    if name == "widesparse":
        return Dataset("wide sparse 200k x 50k, 4M nonzeros (binary)", "binary", *wide_sparse(n(200_000), rng))
    if name == "manycolumns":
        return Dataset("sparse 1M x 5000, 30 a row (binary)", "binary", *many_columns(n(1_000_000), rng))
    if name == "indicators":
        return Dataset("sparse indicators 200k x 5000, 30 a row (binary)", "binary", *indicators(n(250_000), rng))
    if name == "ranking":
        xt, yt, xv, yv, gt, gv = ranking(n(200_000), rng, groups=max(50, int(10_000 * scale)))
        return Dataset("ranking 200k in 10k groups", "ranking", xt, yt, xv, yv, gt, gv)
    if name == "categorical":
        levels = (8, 50, 500, 5000)
        return Dataset("categorical 1M: 8, 50, 500, 5000 levels + 8 numeric (binary)", "binary",
                       *categorical_columns(n(1_000_000), rng, levels, 8), categorical=tuple(range(len(levels))))
    if name.startswith("categorical") and name[len("categorical"):].isdigit():
        # Two categorical columns of L levels and 8 numeric ones.
        levels = int(name[len("categorical"):])
        return Dataset(f"categorical 1M: 2 x {levels} levels + 8 numeric (binary)", "binary",
                       *categorical_columns(n(1_000_000), rng, (levels, levels), 8), categorical=(0, 1))
    if name.startswith("catpredict") and name[len("catpredict"):].isdigit():
        # The prediction sweep's data: one categorical column of L levels and 5 numeric ones.
        levels = int(name[len("catpredict"):])
        return Dataset(f"categorical 200k: 1 x {levels} levels + 5 numeric (binary)", "binary",
                       *categorical_columns(n(200_000), rng, (levels,), 5), categorical=(0,))
    raise ValueError(name)


NAMES = ["higgs", "regression", "multiclass", "sparse", "ranking", "widesparse", "manycolumns", "indicators"]
# The categorical section's datasets (category codes in float columns, which
# the numeric sections would take as numbers): training on the mixed set and on
# two columns of 500 and of 5,000 levels; prediction on one column of L levels.
CATEGORICAL_TRAIN = ["categorical", "categorical500", "categorical5000"]
CATEGORICAL_PREDICT_LEVELS = [8, 500, 5000, 50000]


def cache_path(name, scale):
    return CACHE / f"{name}-{scale:g}.npz"


def ensure_cached(name, scale):
    """Generates the dataset into the cache unless it is already there. Written
    under a temporary name and renamed, so a reader never sees half a file."""
    path = cache_path(name, scale)
    if path.exists():
        return path
    path.parent.mkdir(exist_ok=True)
    d = make(name, scale)
    arrays = {"y_train": d.y_train, "y_test": d.y_test, "task": d.task, "title": d.name, "num_class": d.num_class,
              "categorical": np.array(d.categorical, dtype=np.int64)}
    for part in ("x_train", "x_test"):
        x = getattr(d, part)
        if hasattr(x, "tocsr"):
            arrays.update({f"{part}_indptr": x.indptr.astype(np.int64), f"{part}_indices": x.indices.astype(np.int64),
                           f"{part}_values": x.data.astype(np.float32), f"{part}_shape": np.array(x.shape)})
        else:
            arrays[part] = x
    if d.group_train is not None:
        arrays.update(group_train=d.group_train, group_test=d.group_test)
    partial = path.with_name(f"{path.stem}.{os.getpid()}.partial.npz")
    np.savez(partial, **arrays)
    os.replace(partial, path)
    return path


def load(name, scale):
    """The cached dataset as a dict: x_train, y_train, x_test, y_test (CSR for
    sparse data), task, title, num_class, categorical (the columns of category
    codes, empty for most) and, for ranking, group_train/test."""
    data = dict(np.load(ensure_cached(name, scale), allow_pickle=False))
    for part in ("x_train", "x_test"):
        if f"{part}_indptr" in data:
            data[part] = sp.csr_matrix((data.pop(f"{part}_values"), data.pop(f"{part}_indices"),
                                        data.pop(f"{part}_indptr")), shape=tuple(data.pop(f"{part}_shape")))
    return data
