"""Online-update benchmark worker: lorvane only (no peer updates a model in
place), one process.

On 200k x 50 rows (at full scale) a 100-tree, depth-6 model with 64 bins is
trained, then the worker measures
- the update cache: the time to build it (`OnlineModel.from_model` in the
  approximate mode) and the resident memory it adds;
- an approximate update (tolerance 0.5) adding 1% new rows and deleting 1%,
  then a second one adding and deleting 0.1%;
- the same change in the exact mode (a full retrain on the composed data);
- a fresh training on the composed data, for comparison with both;
- the test RMSE (on new rows of the same distribution) of the approximate and
  the exact model after the 1% change.
The approximate update's report (nodes kept, subtrees regrown, rows
refreshed) shows how much of the model it had to rebuild.
"""

import time

import numpy as np

ROWS, FEATURES = 200_000, 50
MODEL = {"trees": 100, "depth": 6, "max_bin": 64, "eta": 0.3}


def resident_mb():
    with open("/proc/self/statm") as statm:
        import os
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.2 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def run(job):
    from lorvane import DMatrix, OnlineModel, OnlineParams, Params, train

    def matrix(x, y):
        return DMatrix.dense(np.ascontiguousarray(x), np.nan, {"label": np.ascontiguousarray(y), "categorical": None})

    rows = max(1000, int(ROWS * job["scale"]))
    x, y = data(rows, 1)
    # Added rows come from the same distribution, clipped into the training
    # range: the approximate mode keeps the training data's bins.
    x_new, y_new = data(rows // 100, 2)
    x_new = np.clip(x_new, x.min(axis=0) * 0.99, x.max(axis=0) * 0.99)
    deletions = np.sort(np.random.default_rng(3).choice(rows, rows // 100, replace=False)).astype(np.int64)
    x_small, y_small = data(rows // 1000, 4)
    x_small = np.clip(x_small, x.min(axis=0) * 0.99, x.max(axis=0) * 0.99)
    small_deletions = np.sort(np.random.default_rng(5).choice(rows, rows // 1000, replace=False)).astype(np.int64)
    params = Params({"max_depth": MODEL["depth"], "max_bin": MODEL["max_bin"], "eta": MODEL["eta"],
                     "base_score": 0.5, "nthread": job["threads"]})
    dtrain = matrix(x, y)
    booster, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": MODEL["trees"]})

    before = resident_mb()
    start = time.perf_counter()
    approximate = OnlineModel.from_model(booster, params, dtrain, OnlineParams.approximate(0.5))
    cache_s = time.perf_counter() - start
    cache_mb = resident_mb() - before
    exact = OnlineModel.from_model(booster, params, dtrain, OnlineParams.exact())

    additions = matrix(x_new, y_new)
    start = time.perf_counter()
    report = approximate.update(additions, deletions)
    approximate_s = time.perf_counter() - start
    x_test, y_test = data(max(1000, rows // 5), 6)
    test = matrix(x_test, y_test)

    def rmse(online):
        return float(np.sqrt(np.mean((online.model.predict(test, "value") - y_test) ** 2)))

    approximate_rmse = rmse(approximate)
    small = matrix(x_small, y_small)
    start = time.perf_counter()
    approximate.update(small, small_deletions)
    approximate_small_s = time.perf_counter() - start
    start = time.perf_counter()
    exact.update(additions, deletions)
    exact_s = time.perf_counter() - start
    exact_rmse = rmse(exact)
    composed = exact.data
    start = time.perf_counter()
    train({"params": params, "dtrain": composed, "num_boost_round": MODEL["trees"]})
    fresh_s = time.perf_counter() - start
    return {"rows": rows, "cache_s": cache_s, "cache_mb": cache_mb, "approximate_s": approximate_s,
            "approximate_small_s": approximate_small_s, "exact_s": exact_s, "fresh_s": fresh_s, "kept": report[0], "regrown": report[1],
            "refreshed": report[2], "approximate_rmse": approximate_rmse, "exact_rmse": exact_rmse}
