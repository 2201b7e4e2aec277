"""Prediction benchmark worker: one library, one process.

Each library trains its own model of 100 trees of depth 6 on the binary
higgs-like data, then the worker measures
- value throughput on every row of the dataset (1M rows at full scale),
- SHAP contribution throughput on the first `shap_rows` rows,
- single-row latency of values and of contributions: the median (and 99th
  percentile) over many calls, each predicting one row straight from NumPy,
  including whatever the library builds around the row (lorvane's and
  XGBoost's DMatrix) since that is what a caller pays per row.

Contributions are checked for additivity (row sums against the raw margin),
and single-row outputs against the batch ones, so a fast but wrong path shows
up in the table.

The wide rows (`part` "wide") measure prediction on bag-of-words shaped CSR
rows: lorvane trains a model of the same size on rows of `cols` columns and
`per_row` stored ones (`datasets.bag_of_words`), then the margins of as many
other rows are timed, lorvane's `predict` (the DMatrix built inside the timed
call, as a caller predicting from arrays pays for it, and on a matrix built
beforehand) against XGBoost's
`inplace_predict` on lorvane's own trees, loaded from its "xgboost-ubjson"
export; the largest margin difference between the two is reported too.
"""

import time

import numpy as np

import datasets

MODEL = {"trees": 100, "depth": 6, "eta": 0.1}


class Lorvane:
    def __init__(self, threads):
        import lorvane
        self.lv = lorvane._lorvane
        self.threads = threads
        self.booster = None

    def matrix(self, x, y=None):
        info = {"categorical": None}
        if y is not None:
            info["label"] = y
        return self.lv.DMatrix.dense(x, float("nan"), info)

    def train(self, x, y):
        params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": MODEL["depth"],
                  "eta": MODEL["eta"], "max_bin": 256, "nthread": self.threads}
        self.booster, _ = self.lv.train({"params": self.lv.Params(params), "dtrain": self.matrix(x, y),
                                         "num_boost_round": MODEL["trees"]})

    def values(self, x):
        return self.booster.predict(self.matrix(x), "value")

    def margin(self, x):
        return self.booster.predict(self.matrix(x), "margin")

    def contribs(self, x):
        return self.booster.predict(self.matrix(x), "contribs")


class XGBoost:
    def __init__(self, threads):
        import xgboost
        self.xgb = xgboost
        self.threads = threads
        self.booster = None

    def train(self, x, y):
        params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": MODEL["depth"],
                  "eta": MODEL["eta"], "max_bin": 256, "nthread": self.threads}
        dtrain = self.xgb.QuantileDMatrix(x, y, max_bin=256, nthread=self.threads)
        self.booster = self.xgb.train(params, dtrain, MODEL["trees"])

    def values(self, x):
        return self.booster.inplace_predict(x)

    def margin(self, x):
        return self.booster.inplace_predict(x, predict_type="margin")

    def contribs(self, x):
        return self.booster.predict(self.xgb.DMatrix(x, nthread=self.threads), pred_contribs=True)


class LightGBM:
    def __init__(self, threads):
        import lightgbm
        self.lgb = lightgbm
        self.threads = threads
        self.booster = None

    def train(self, x, y):
        # Depth 6 with room for every leaf of a full tree, and the minimum-child
        # settings matched to XGBoost's defaults as in the training benchmark.
        params = {"objective": "binary", "learning_rate": MODEL["eta"], "max_depth": MODEL["depth"],
                  "num_leaves": 2 ** MODEL["depth"], "max_bin": 255, "num_threads": self.threads, "verbose": -1,
                  "min_data_in_leaf": 1, "min_sum_hessian_in_leaf": 1.0, "lambda_l2": 1.0, "force_row_wise": True}
        self.booster = self.lgb.train(params, self.lgb.Dataset(x, y, params=params), MODEL["trees"])

    def values(self, x):
        return self.booster.predict(x, num_threads=self.threads)

    def margin(self, x):
        return self.booster.predict(x, raw_score=True, num_threads=self.threads)

    def contribs(self, x):
        return self.booster.predict(x, pred_contrib=True, num_threads=self.threads)


LIBRARIES = {"lorvane": Lorvane, "xgboost": XGBoost, "lightgbm": LightGBM}


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def latency_us(fn, x, calls):
    """Median and 99th percentile, in µs, of `fn` on one row at a time, cycling
    through the rows so no call finds the previous one's row in cache; and the
    outputs of the untimed warm-up calls on the first rows (first-call set-up is
    not per-row cost), to be checked against the batch predictions."""
    n = x.shape[0]
    warm = [fn(x[i:i + 1]) for i in range(min(50, n))]
    samples = np.empty(calls)
    for i in range(calls):
        row = x[i % n:i % n + 1]
        start = time.perf_counter_ns()
        fn(row)
        samples[i] = time.perf_counter_ns() - start
    return float(np.median(samples)) / 1e3, float(np.percentile(samples, 99)) / 1e3, np.concatenate(warm)


# Columns and stored ones a row of the wide rows, and their rows (at scale 1).
WIDE_CASES = [(10_000, 20), (10_000, 100), (50_000, 20), (50_000, 100)]
WIDE_ROWS = 20_000


def median_time(fn, calls=7):
    """The median time of `calls` calls after one untimed call, and the last
    call's output: one call takes milliseconds here."""
    fn()
    times = []
    for _ in range(calls):
        seconds, out = timed(fn)
        times.append(seconds)
    return float(np.median(times)), out


def run_wide(job):
    import lorvane
    lv = lorvane._lorvane
    cols, per_row, threads = job["cols"], job["per_row"], job["threads"]
    rows = max(1000, int(WIDE_ROWS * job["scale"]))
    rng = np.random.default_rng(cols + per_row)
    train_csr, label = datasets.bag_of_words(rows, rng, cols, per_row)
    test_csr, _ = datasets.bag_of_words(rows, rng, cols, per_row)
    no_info = {"categorical": None}
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": MODEL["depth"],
              "eta": MODEL["eta"], "max_bin": 256, "nthread": threads}
    booster, _ = lv.train({"params": lv.Params(params),
                           "dtrain": lv.DMatrix.csr(train_csr, cols, {"label": label, "categorical": None}),
                           "num_boost_round": MODEL["trees"]})
    ours = booster.predict(lv.DMatrix.csr(test_csr, cols, no_info), "margin")
    out = {"rows": rows, "trees": booster.num_trees}
    if job["library"] == "lorvane":
        out["margins_s"], _ = median_time(lambda: booster.predict(lv.DMatrix.csr(test_csr, cols, no_info), "margin"))
        # The walk alone, on a matrix built beforehand.
        built = lv.DMatrix.csr(test_csr, cols, no_info)
        out["walk_s"], _ = median_time(lambda: booster.predict(built, "margin"))
        return out
    import scipy.sparse as sp
    import xgboost as xgb
    theirs = xgb.Booster()
    theirs.load_model(bytearray(booster.save("xgboost-ubjson")))
    theirs.set_param({"nthread": threads})
    x = sp.csr_matrix((test_csr[2], test_csr[1], test_csr[0]), shape=(rows, cols))
    out["margins_s"], margins = median_time(lambda: theirs.inplace_predict(x, predict_type="margin"))
    out["margin_difference"] = float(np.max(np.abs(margins - ours)))
    return out


def run(job):
    if job.get("part") == "wide":
        return run_wide(job)
    from sklearn.metrics import roc_auc_score

    data = datasets.load("higgs", job["scale"])
    x_all = np.ascontiguousarray(np.concatenate([data["x_train"], data["x_test"]]), dtype=np.float32)
    x_shap = x_all[:min(job["shap_rows"], x_all.shape[0])]
    library = LIBRARIES[job["library"]](job["threads"])

    train_s, _ = timed(lambda: library.train(data["x_train"], data["y_train"]))
    auc = roc_auc_score(data["y_test"], library.values(data["x_test"]))

    library.values(x_all[:1000])
    values_s, values = timed(lambda: library.values(x_all))
    assert values.shape == (x_all.shape[0],), values.shape

    library.contribs(x_all[:100])
    shap_s, contribs = timed(lambda: library.contribs(x_shap))
    assert contribs.shape == (x_shap.shape[0], x_all.shape[1] + 1), contribs.shape
    additivity = float(np.max(np.abs(contribs.sum(axis=1, dtype=np.float64) - library.margin(x_shap))))

    value_p50, value_p99, single_values = latency_us(library.values, x_all, job["latency_calls"])
    shap_p50, shap_p99, single_contribs = latency_us(library.contribs, x_all, job["latency_calls"])
    # One row at a time must give what the batch gave.
    k = min(len(single_contribs), len(contribs))
    single_row_error = max(float(np.max(np.abs(single_values - values[:len(single_values)]))),
                           float(np.max(np.abs(single_contribs[:k] - contribs[:k]))))
    return {"model_train": train_s, "auc": auc, "rows": int(x_all.shape[0]), "shap_rows": int(x_shap.shape[0]),
            "values_s": values_s, "values_rows_per_s": x_all.shape[0] / values_s,
            "shap_s": shap_s, "shap_rows_per_s": x_shap.shape[0] / shap_s, "shap_additivity": additivity,
            "value_latency_us": value_p50, "value_latency_p99_us": value_p99,
            "shap_latency_us": shap_p50, "shap_latency_p99_us": shap_p99, "single_row_error": single_row_error}
