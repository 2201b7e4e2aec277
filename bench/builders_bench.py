"""Benchmark worker for the exact and vector-leaf builders: one library, one case, one process.

- exact: dense 100k x 50 (at scale 1) with 5% missing cells, squared error, depth 6, against XGBoost
  `tree_method="exact"`;
- vector_leaf: dense 200k x 50 with 4 targets, depth 6, 256 bins, against XGBoost `multi_strategy=
  "multi_output_tree"` (hist).
Both run 100 rounds at eta 0.1 by default. Data is generated from a fixed seed in the worker; `train` is
boosting alone (lorvane's binning, measured by a zero-round run, is taken off as in the training section).
"""

import time

import numpy as np

CASES = {
    "exact": {"rows": 100_000, "cols": 50, "missing": 0.05, "targets": 1,
              "params": {"tree_method": "exact", "max_depth": 6, "eta": 0.1}},
    "vector_leaf": {"rows": 200_000, "cols": 50, "missing": 0.0, "targets": 4,
                    "params": {"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": 6,
                               "eta": 0.1, "max_bin": 256}},
}


def make(case, scale, seed=20261214):
    spec = CASES[case]
    rng = np.random.default_rng(seed)
    rows = max(1000, int(spec["rows"] * scale))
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
    dtrain = lv.DMatrix.dense(x, float("nan"), {"label": y, "categorical": None})
    start = time.perf_counter()
    lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": 0})
    preparation = time.perf_counter() - start
    start = time.perf_counter()
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    train = max(time.perf_counter() - start - preparation, 0.0)
    return train, lambda test: booster.predict(lv.DMatrix.dense(test, float("nan"), {"categorical": None}), "value")


def run_xgboost(case, x, y, threads, rounds):
    import xgboost as xgb
    params = {**CASES[case]["params"], "nthread": threads}
    dtrain = xgb.DMatrix(x, label=y, nthread=threads)
    start = time.perf_counter()
    booster = xgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    return train, lambda test: booster.predict(xgb.DMatrix(test, nthread=threads))


def run(job):
    x, y, x_test, y_test = make(job["case"], job["scale"])
    runner = {"lorvane": run_lorvane, "xgboost": run_xgboost}[job["library"]]
    train, predict = runner(job["case"], x, y, job["threads"], job["rounds"])
    predicted = np.asarray(predict(x_test)).reshape(y_test.shape)
    return {"train": train, "rmse": float(np.sqrt(np.mean((predicted - y_test) ** 2))), "rows": len(x)}
