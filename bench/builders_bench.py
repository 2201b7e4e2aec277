"""Benchmark worker for the exact and vector-leaf builders: one library, one case, one process.

- exact: dense 100k x 50 (at scale 1) with 5% missing cells, squared error, depth 6, against XGBoost
  `tree_method="exact"`;
- vector_leaf: dense 200k x 50 with 4 targets, depth 6, 256 bins, against XGBoost `multi_strategy=
  "multi_output_tree"` (hist).
- approx_bow: bag-of-words CSR, 40k x 10,000 (rows at scale 1) with about 100 stored ones a row at
  Zipf-like column frequencies, binary logistic, depth 6, against XGBoost `tree_method="approx"`; 30 rounds
  whatever the section's round count, as the cuts are re-sketched from every tree's hessians.
exact and vector_leaf run 100 rounds at eta 0.1 by default. Data is generated from a fixed seed in the worker;
`train` is boosting alone for those two (lorvane's binning, measured by a zero-round run, is taken off as in the
training section); for approx_bow it is the whole training call, since the approximate method bins inside its
rounds. Binary cases report test AUC, the others test RMSE.
"""

import time

import numpy as np
import scipy.sparse as sp

CASES = {
    "exact": {"rows": 100_000, "cols": 50, "missing": 0.05, "targets": 1,
              "params": {"tree_method": "exact", "max_depth": 6, "eta": 0.1}},
    "vector_leaf": {"rows": 200_000, "cols": 50, "missing": 0.0, "targets": 4,
                    "params": {"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": 6,
                               "eta": 0.1, "max_bin": 256}},
    "approx_bow": {"rows": 50_000, "cols": 10_000, "per_row": 100, "rounds": 30, "bag_of_words": True,
                   "params": {"tree_method": "approx", "objective": "binary:logistic", "max_depth": 6,
                              "eta": 0.3}},
}


def bag_of_words(rows, cols, per_row, rng):
    """CSR rows of `per_row` column draws (repeats merged) at a Zipf-like popularity, every stored value 1, and a
    binary label from a noisy logistic model over a twentieth of the columns."""
    popularity = 1.0 / np.arange(1, cols + 1) ** 0.8
    indices = rng.choice(cols, size=(rows, per_row), p=popularity / popularity.sum())
    indices.sort(axis=1)
    x = sp.csr_matrix((np.ones(rows * per_row, dtype=np.float32), indices.ravel(),
                       np.arange(0, rows * per_row + 1, per_row)), shape=(rows, cols))
    x.sum_duplicates()
    x.data[:] = 1.0
    weights = rng.standard_normal(cols).astype(np.float32) * (rng.random(cols) < 0.05)
    logit = x @ weights - 0.3
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    return x, y


def make(case, scale, seed=20261214):
    spec = CASES[case]
    rng = np.random.default_rng(seed)
    rows = max(1000, int(spec["rows"] * scale))
    if spec.get("bag_of_words"):
        x, y = bag_of_words(rows, spec["cols"], spec["per_row"], rng)
        split = int(rows * 0.8)
        return x[:split], y[:split], x[split:], y[split:]
    x = rng.normal(size=(rows, spec["cols"])).astype(np.float32)
    filled = x.copy()
    if spec["missing"]:
        x[rng.random(x.shape) < spec["missing"]] = np.nan
    mixes = rng.normal(size=(8, spec["targets"]))
    signal = np.column_stack([filled[:, 0], np.sin(2 * filled[:, 1]), filled[:, 2] * filled[:, 3],
                              np.abs(filled[:, 4]), filled[:, 5] > 0.5, filled[:, 6] ** 2, filled[:, 7],
                              np.cos(filled[:, 8])])
    y = (signal @ mixes + rng.normal(size=(rows, spec["targets"]))).astype(np.float32)
    if spec["targets"] == 1:
        y = y[:, 0]
    split = int(rows * 0.8)
    return x[:split], y[:split], x[split:], y[split:]


def run_lorvane(case, x, y, threads, rounds):
    import lorvane
    lv = lorvane._lorvane
    params = {**CASES[case]["params"], "nthread": threads}

    def matrix(rows, info):
        if sp.issparse(rows):
            return lv.DMatrix.csr((rows.indptr.astype(np.int64), rows.indices.astype(np.int64),
                                   rows.data.astype(np.float32)), rows.shape[1], {**info, "categorical": None})
        return lv.DMatrix.dense(rows, float("nan"), {**info, "categorical": None})

    dtrain = matrix(x, {"label": y})
    preparation = 0.0
    if not CASES[case].get("bag_of_words"):
        start = time.perf_counter()
        lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": 0})
        preparation = time.perf_counter() - start
    start = time.perf_counter()
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    train = max(time.perf_counter() - start - preparation, 0.0)
    return train, lambda test: booster.predict(matrix(test, {}), "value")


def run_xgboost(case, x, y, threads, rounds):
    import xgboost as xgb
    params = {**CASES[case]["params"], "nthread": threads}
    dtrain = xgb.DMatrix(x, label=y, nthread=threads)
    start = time.perf_counter()
    booster = xgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    return train, lambda test: booster.predict(xgb.DMatrix(test, nthread=threads))


def auc(y, score):
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    positive = y > 0.5
    n_pos = positive.sum()
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * (len(y) - n_pos)))


def run(job):
    x, y, x_test, y_test = make(job["case"], job["scale"])
    runner = {"lorvane": run_lorvane, "xgboost": run_xgboost}[job["library"]]
    rounds = CASES[job["case"]].get("rounds", job["rounds"])
    train, predict = runner(job["case"], x, y, job["threads"], rounds)
    predicted = np.asarray(predict(x_test)).reshape(y_test.shape)
    result = {"train": train, "rows": x.shape[0], "rounds": rounds}
    if CASES[job["case"]]["params"].get("objective", "").startswith("binary"):
        result["auc"] = auc(y_test, predicted)
    else:
        result["rmse"] = float(np.sqrt(np.mean((predicted - y_test) ** 2)))
    return result
