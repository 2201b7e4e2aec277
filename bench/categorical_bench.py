"""Categorical benchmark worker: one library, one process.

Two kinds of job:
- train: a library trains on a categorical dataset with its own native
  categorical support (lorvane: the DMatrix's `categorical` columns; XGBoost:
  pandas categorical columns with `enable_categorical`; LightGBM:
  `categorical_feature`), timed from the NumPy arrays to the trained model,
  binning included, then scored on the test rows. Each keeps its own
  categorical settings: lorvane one bin per category with its fixed
  `max_cat_to_onehot` 4 and `max_cat_threshold` 64; XGBoost one bin per
  category with the same two values, its defaults; LightGBM its defaults
  (`max_cat_to_onehot` 4, `max_cat_threshold` 32, `cat_smooth` 10, `cat_l2`
  10, `min_data_per_group` 100) and its own binning of a categorical column
  from its 200,000-row sample, which gives rare levels no bin of their own.
  `max_bin` 256 bounds lorvane's and XGBoost's numeric columns only.
- predict: on one categorical column of L levels and 5 numeric ones, lorvane
  trains a model of 200 trees of depth 6 and exports it as an XGBoost JSON
  document, which XGBoost loads, so that lorvane's value prediction (full and
  compact model) and SHAP contributions race XGBoost's `inplace_predict` and
  `pred_contribs` on the same trees; the outputs are compared. LightGBM trains
  its own model of the same size on the same data.
"""

import time

import numpy as np

import datasets

PREDICT_MODEL = {"trees": 200, "depth": 6, "eta": 0.1}
TRAIN_MODEL = {"depth": 8, "eta": 0.1}


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def frame(x, categorical, levels):
    """A pandas frame of `x` whose categorical columns are pandas categoricals
    with the codes as categories (NaN stays missing)."""
    import pandas as pd
    columns = {}
    for j in range(x.shape[1]):
        if j in categorical:
            codes = np.where(np.isnan(x[:, j]), -1, x[:, j]).astype(np.int64)
            columns[f"f{j}"] = pd.Categorical.from_codes(codes, categories=np.arange(levels[j]))
        else:
            columns[f"f{j}"] = x[:, j]
    return pd.DataFrame(columns)


def levels_of(data):
    """Levels per categorical column: one past the largest code seen."""
    x = np.concatenate([data["x_train"], data["x_test"]])
    return {int(j): int(np.nanmax(x[:, j])) + 1 for j in data["categorical"]}


def lorvane_matrix(x, categorical, label=None):
    import lorvane
    info = {"categorical": [int(j) for j in categorical]}
    if label is not None:
        info["label"] = label
    return lorvane._lorvane.DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), float("nan"), info)


# --- training ---------------------------------------------------------------------


def train_lorvane(data, threads, rounds):
    import lorvane
    lv = lorvane._lorvane
    categorical = data["categorical"]
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": TRAIN_MODEL["depth"],
              "eta": TRAIN_MODEL["eta"], "max_bin": 256, "nthread": threads}

    def fit():
        dtrain = lorvane_matrix(data["x_train"], categorical, data["y_train"])
        return lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})[0]

    train_s, booster = timed(fit)
    pred = booster.predict(lorvane_matrix(data["x_test"], categorical), "value")
    return train_s, pred


def train_xgboost(data, threads, rounds):
    import xgboost as xgb
    categorical, levels = set(int(j) for j in data["categorical"]), levels_of(data)
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": TRAIN_MODEL["depth"],
              "eta": TRAIN_MODEL["eta"], "max_bin": 256, "nthread": threads}
    # The frame is the caller's input, as the NumPy array is lorvane's: built untimed.
    x_train = frame(data["x_train"], categorical, levels)

    def fit():
        dtrain = xgb.QuantileDMatrix(x_train, data["y_train"], enable_categorical=True, max_bin=256, nthread=threads)
        return xgb.train(params, dtrain, rounds)

    train_s, booster = timed(fit)
    pred = booster.inplace_predict(frame(data["x_test"], categorical, levels))
    return train_s, pred


def lightgbm_params(threads, depth, leaves):
    return {"objective": "binary", "learning_rate": 0.1, "max_bin": 255, "num_leaves": leaves, "max_depth": depth,
            "num_threads": threads, "verbose": -1, "min_data_in_leaf": 1, "min_sum_hessian_in_leaf": 1.0,
            "lambda_l2": 1.0}


def train_lightgbm(data, threads, rounds):
    import lightgbm as lgb
    categorical = [int(j) for j in data["categorical"]]
    params = lightgbm_params(threads, TRAIN_MODEL["depth"], 2 ** TRAIN_MODEL["depth"] - 1)

    def fit():
        dtrain = lgb.Dataset(data["x_train"], data["y_train"], categorical_feature=categorical, params=params)
        return lgb.train(params, dtrain, rounds)

    train_s, booster = timed(fit)
    return train_s, booster.predict(data["x_test"], num_threads=threads)


TRAINERS = {"lorvane": train_lorvane, "xgboost": train_xgboost, "lightgbm": train_lightgbm}


def run_train(job):
    from sklearn.metrics import roc_auc_score
    data = datasets.load(job["dataset"], job["scale"])
    train_s, pred = TRAINERS[job["library"]](data, job["threads"], job["rounds"])
    return {"train": train_s, "auc": float(roc_auc_score(data["y_test"], pred))}


# --- prediction -------------------------------------------------------------------


def run_predict(job):
    if job["library"] != "lightgbm":
        # First: its thread-local storage does not fit once an OpenMP runtime took the static block.
        import lorvane  # noqa: F401
    from sklearn.metrics import roc_auc_score
    data = datasets.load(f"catpredict{job['levels']}", job["scale"])
    categorical = [int(j) for j in data["categorical"]]
    x_all = np.ascontiguousarray(np.concatenate([data["x_train"], data["x_test"]]), dtype=np.float32)
    x_shap = x_all[:min(job["shap_rows"], x_all.shape[0])]
    threads = job["threads"]
    out = {"rows": int(x_all.shape[0]), "shap_rows": int(x_shap.shape[0])}
    if job["library"] == "lightgbm":
        import lightgbm as lgb
        params = lightgbm_params(threads, PREDICT_MODEL["depth"], 2 ** PREDICT_MODEL["depth"])
        params["learning_rate"] = PREDICT_MODEL["eta"]
        booster = lgb.train(params, lgb.Dataset(data["x_train"], data["y_train"], categorical_feature=categorical,
                                                params=params), PREDICT_MODEL["trees"])
        out["auc"] = float(roc_auc_score(data["y_test"], booster.predict(data["x_test"], num_threads=threads)))
        booster.predict(x_all[:1000], num_threads=threads)
        out["values_s"], _ = timed(lambda: booster.predict(x_all, num_threads=threads))
        booster.predict(x_all[:100], pred_contrib=True, num_threads=threads)
        out["shap_s"], _ = timed(lambda: booster.predict(x_shap, pred_contrib=True, num_threads=threads))
        return out

    import lorvane
    lv = lorvane._lorvane
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": PREDICT_MODEL["depth"],
              "eta": PREDICT_MODEL["eta"], "max_bin": 256, "nthread": threads}
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": lorvane_matrix(data["x_train"], categorical,
                                                                                   data["y_train"]),
                           "num_boost_round": PREDICT_MODEL["trees"]})
    all_rows, shap_rows = lorvane_matrix(x_all, categorical), lorvane_matrix(x_shap, categorical)
    ours = booster.predict(all_rows, "value")
    out["auc"] = float(roc_auc_score(data["y_test"], ours[data["x_train"].shape[0]:]))
    if job["library"] == "lorvane":
        # The matrix is built inside the timed call, as a caller predicting from NumPy pays for it.
        booster.predict(lorvane_matrix(x_all[:1000], categorical), "value")
        out["values_s"], _ = timed(lambda: booster.predict(lorvane_matrix(x_all, categorical), "value"))
        compact = booster.to_compact()
        compact.predict(lorvane_matrix(x_all[:1000], categorical), False)
        out["compact_s"], compact_values = timed(lambda: compact.predict(lorvane_matrix(x_all, categorical), False))
        booster.predict(lorvane_matrix(x_shap[:100], categorical), "contribs")
        out["shap_s"], contribs = timed(lambda: booster.predict(lorvane_matrix(x_shap, categorical), "contribs"))
        out["compact_error"] = float(np.max(np.abs(np.asarray(compact_values) - ours)))
        margin = booster.predict(shap_rows, "margin")
        out["shap_additivity"] = float(np.max(np.abs(np.asarray(contribs).sum(axis=1, dtype=np.float64) - margin)))
        return out

    # XGBoost predicts with lorvane's trees, loaded from the exported document.
    import xgboost as xgb
    theirs = xgb.Booster()
    theirs.load_model(bytearray(booster.save("xgboost-json")))
    theirs.set_param({"nthread": threads})
    levels = levels_of(data)
    frame_all, frame_shap = frame(x_all, set(categorical), levels), frame(x_shap, set(categorical), levels)
    theirs.inplace_predict(frame_all.iloc[:1000])
    out["values_s"], values = timed(lambda: theirs.inplace_predict(frame_all))
    out["value_difference"] = float(np.max(np.abs(values - ours)))
    theirs.predict(xgb.DMatrix(frame_shap.iloc[:100], enable_categorical=True, nthread=threads), pred_contribs=True)
    out["shap_s"], contribs = timed(lambda: theirs.predict(xgb.DMatrix(frame_shap, enable_categorical=True,
                                                                      nthread=threads), pred_contribs=True))
    mine = booster.predict(shap_rows, "contribs")
    out["shap_difference"] = float(np.max(np.abs(np.asarray(contribs) - np.asarray(mine))))
    return out


def run(job):
    return run_train(job) if job["part"] == "train" else run_predict(job)
