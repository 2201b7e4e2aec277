"""Writes the small XGBoost model files of this folder with an older XGBoost release.

Run once per release, each in a virtual environment of its own that holds only that
release and a NumPy it supports (no other packages):

    python3 -m venv /tmp/xgb-1.7.6
    /tmp/xgb-1.7.6/bin/pip install "numpy<2" "xgboost==1.7.6"
    /tmp/xgb-1.7.6/bin/python tests/python/data/xgboost_old/generate.py

The files in this folder were written this way by XGBoost 1.7.6, 2.0.3 (package
`xgboost`), 2.1.4 and 3.0.5 (package `xgboost-cpu`), each with NumPy 1.26.4.
For each release and each case the script saves `<release>-<case>.json` and
`<release>-<case>.ubj`, and `<release>-margins.json` holds the rows it predicted
on and the margins XGBoost itself gives for them (float32 values written as
exact doubles).
"""

import json
import os

import numpy as np
import xgboost

ROWS = 120
ROUNDS = 3
CATEGORICAL = 3  # the column that holds categories 0..4 in the categorical cases
TYPES = ["q", "q", "q", "c"]


def features():
    # The legacy generator gives the same numbers under every NumPy release.
    rng = np.random.RandomState(7)
    values = rng.normal(size=(ROWS, 4)).astype(np.float32)
    values[:, CATEGORICAL] = rng.randint(0, 5, size=ROWS)
    values[rng.uniform(size=values.shape) < 0.08] = np.nan
    return values


def labels(values):
    rng = np.random.RandomState(11)
    signal = (np.nan_to_num(values[:, 0]) + 0.5 * np.nan_to_num(values[:, 1]) ** 2
              + np.isin(values[:, CATEGORICAL], [1, 4]) - 0.7 * (values[:, CATEGORICAL] == 2))
    return {
        "regression": (signal + 0.1 * rng.normal(size=ROWS)).astype(np.float32),
        "binary": (signal + rng.normal(size=ROWS) > 0.7).astype(np.float32),
        "multiclass": np.digitize(signal, [0.0, 1.0]).astype(np.float32),
        "gamma": np.exp(0.3 * signal).astype(np.float32),
    }


# case: (objective, label kind, extra parameters, categorical column)
CASES = {
    "regression": ("reg:squarederror", "regression", {}, False),
    "binary": ("binary:logistic", "binary", {}, False),
    "multiclass": ("multi:softprob", "multiclass", {"num_class": 3}, False),
    "gamma": ("reg:gamma", "gamma", {}, False),
    "categorical": ("reg:squarederror", "regression", {"max_cat_to_onehot": 1}, True),
    "onehot": ("reg:squarederror", "regression", {"max_cat_to_onehot": 8}, True),
}


def matrix(values, categorical, label=None):
    if categorical:
        return xgboost.DMatrix(values, label=label, feature_types=TYPES, enable_categorical=True, nthread=1)
    return xgboost.DMatrix(values, label=label, nthread=1)


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    release = xgboost.__version__
    values = features()
    label = labels(values)
    record = {"xgboost": release, "numpy": np.__version__, "categorical_feature": CATEGORICAL,
              "features": [[None if np.isnan(v) else float(v) for v in row] for row in values], "margins": {}}
    for case, (objective, kind, extra, categorical) in CASES.items():
        params = dict(objective=objective, max_depth=2, eta=0.5, tree_method="hist", nthread=1, seed=1, **extra)
        booster = xgboost.train(params, matrix(values, categorical, label[kind]), ROUNDS)
        for suffix in ("json", "ubj"):
            booster.save_model(os.path.join(folder, f"{release}-{case}.{suffix}"))
        margins = booster.predict(matrix(values, categorical), output_margin=True).astype(np.float32)
        record["margins"][case] = margins.astype(np.float64).tolist()
    with open(os.path.join(folder, f"{release}-margins.json"), "w") as out:
        json.dump(record, out, separators=(",", ":"))
        out.write("\n")


if __name__ == "__main__":
    main()
