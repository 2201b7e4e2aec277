"""Compact model benchmark worker: one model, one thread count, one process.

Two binary models of lorvane's own: 300 trees of depth 6 on 50 continuous
features (trained on at most 100,000 rows), and the prediction section's model (100 trees of depth 6 on the
higgs-like data). For each, the sizes of the native file, the compact file,
the "xgboost-ubjson" export and XGBoost's own `save_raw("ubj")` of that export
(the same trees), and the margin throughput of `CompactModel.predict` against
`Booster.predict` on 1M rows at full scale. The worker is pinned to its thread
count, which sizes lorvane's prediction pool.
"""

import time

import numpy as np

import datasets

MODELS = {
    "continuous_300x6": {"trees": 300, "depth": 6, "features": 50},
    "predict_section_100x6": {"trees": 100, "depth": 6, "features": None},
}


def training_data(model, scale):
    if model == "predict_section_100x6":
        data = datasets.load("higgs", scale)
        x_all = np.ascontiguousarray(np.concatenate([data["x_train"], data["x_test"]]), dtype=np.float32)
        return data["x_train"], data["y_train"], x_all
    rng = np.random.default_rng(17)
    rows = max(1000, int(1_000_000 * scale))
    x = rng.standard_normal((rows, 50), dtype=np.float32)
    logit = x[:, :10].sum(axis=1) * 0.3 + np.sin(x[:, 10] * 2) - 0.5 * x[:, 11] * x[:, 12]
    y = (rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    train_rows = max(1000, min(rows // 5, 100_000))
    return x[:train_rows], y[:train_rows], x


def best_of(fn, repeats=3):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def run(job):
    import lorvane
    lv = lorvane._lorvane
    shape = MODELS[job["model"]]
    x_train, y_train, x_all = training_data(job["model"], job["scale"])
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": shape["depth"], "eta": 0.1,
              "max_bin": 256}
    dtrain = lv.DMatrix.dense(np.ascontiguousarray(x_train, dtype=np.float32), float("nan"),
                              {"label": y_train, "categorical": None})
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": shape["trees"]})
    compact = booster.to_compact()
    report = booster.size_report()

    sizes = {"native_bytes": report["native_bytes"], "compact_bytes": report["compact_bytes"],
             "ubjson_bytes": None, "xgboost_ubj_bytes": None}
    try:
        export = booster.save("xgboost-ubjson")
        sizes["ubjson_bytes"] = len(export)
        import xgboost
        theirs = xgboost.Booster()
        theirs.load_model(bytearray(export))
        sizes["xgboost_ubj_bytes"] = len(theirs.save_raw("ubj"))
    except Exception as error:  # the exporter may be missing from this build
        sizes["ubjson_error"] = str(error).splitlines()[0]

    matrix = lv.DMatrix.dense(x_all, float("nan"), {"categorical": None})
    booster.predict(lv.DMatrix.dense(x_all[:1000], float("nan"), {"categorical": None}), "margin")
    booster_s, full = best_of(lambda: booster.predict(matrix, "margin"))
    compact_s, packed = best_of(lambda: compact.predict(matrix, True))
    return {**sizes, "trees": report["trees"], "rows": int(x_all.shape[0]), "booster_s": booster_s,
            "compact_s": compact_s, "booster_rows_per_s": x_all.shape[0] / booster_s,
            "compact_rows_per_s": x_all.shape[0] / compact_s,
            "bit_equal": bool(np.array_equal(full.view(np.uint32), packed.view(np.uint32)))}
