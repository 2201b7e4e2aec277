"""Explainable boosting machine benchmark: classic EBM training beside
InterpretML, FAST pair selection, and EBM inference with the exact solver
beside Nyström. Not a test: nothing here asserts a time.

Sections (all by default):
  classic    100,000 × 20, 8 bags, 500 rounds, no pairs; InterpretML with the
             same bags, rounds, learning rate and leaves, its early stopping
             off, the same threads; both scored by RMSE on 20,000 new rows.
  fast       FAST over 50 features × 100,000 rows: one main round with one
             pair requested, minus the same run without pairs.
  inference  a Boulevard EBM on 8,192 rows: `EbmInference.fit` and standard
             errors of 1,000 rows, exact and with 256 Nyström landmarks.

    python bench/ebm_bench.py
    python bench/ebm_bench.py --only classic --rows 20000 --rounds 100 --threads 4
"""

import argparse
import json
import time

import numpy as np

# Training rows of the classic and FAST sections at full size.
ROWS = 100_000


def matrix(lorvane, features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = np.ascontiguousarray(label, dtype=np.float32)
    return lorvane.DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, info)


def data(rows, features, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(rows, features)).astype(np.float32)
    y = np.sin(3 * x[:, 0]) + x[:, 1] ** 2 + 2 * x[:, 2] * x[:, 3] + 0.5 * x[:, 4] + rng.normal(0, 0.3, rows)
    return x, y.astype(np.float32)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def classic(lorvane, args):
    x, y = data(args.rows, 20)
    x_test, y_test = data(20_000, 20, seed=4)
    params = lorvane.Params({"booster": "ebm", "ebm_outer_bags": 8, "eta": 0.05, "max_leaves": 3,
                             "grow_policy": "lossguide", "max_depth": 0, "nthread": args.threads})
    ours, (booster, _) = timed(lambda: lorvane.train({"params": params, "dtrain": matrix(lorvane, x, y),
                                                      "num_boost_round": args.rounds}))
    from interpret.glassbox import ExplainableBoostingRegressor
    theirs, model = timed(lambda: ExplainableBoostingRegressor(
        interactions=0, outer_bags=8, max_rounds=args.rounds, early_stopping_rounds=0, learning_rate=0.05,
        max_leaves=3, n_jobs=args.threads).fit(x, y))

    def rmse(predicted):
        return float(np.sqrt(np.mean((np.asarray(predicted, dtype=np.float64) - y_test) ** 2)))

    return {"rows": args.rows, "rounds": args.rounds, "lorvane_s": ours, "interpret_s": theirs,
            "ratio": ours / theirs, "lorvane_test_rmse": rmse(booster.predict(matrix(lorvane, x_test), "value")),
            "interpret_test_rmse": rmse(model.predict(x_test))}


def fast(lorvane, args):
    x, y = data(args.rows, 50, seed=1)
    train = matrix(lorvane, x, y)

    def run(pairs):
        params = lorvane.Params({"booster": "ebm", "ebm_interactions": pairs, "max_depth": 2,
                                 "nthread": args.threads})
        return timed(lambda: lorvane.train({"params": params, "dtrain": train, "num_boost_round": 1}))[0]

    without, with_pairs = run(0), run(1)
    return {"rows": args.rows, "features": 50, "pairs_scored": 50 * 49 // 2, "fast_s": with_pairs - without,
            "main_round_s": without}


def inference(lorvane, args):
    x, y = data(8192, 6, seed=2)
    params = lorvane.Params({"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "max_depth": 3,
                             "eta": 0.5, "nthread": args.threads})
    booster, _ = lorvane.train({"params": params, "dtrain": matrix(lorvane, x, y), "num_boost_round": 20})
    query = matrix(lorvane, data(1000, 6, seed=3)[0])
    out = {"rows": 8192}
    exact_errors = None
    for name, landmarks in (("exact", None), ("nystrom_256", 256)):
        fit_s, fitted = timed(lambda: lorvane.EbmInference.fit(booster, matrix(lorvane, x), None, 0.09, landmarks, 0))
        errors_s, errors = timed(lambda: fitted.standard_errors(query))
        out[f"{name}_fit_s"] = fit_s
        out[f"{name}_errors_s"] = errors_s
        if exact_errors is None:
            exact_errors = errors
        else:
            out[f"{name}_max_relative_error"] = float(np.max(np.abs(errors / exact_errors - 1)))
    return out


SECTIONS = {"classic": classic, "fast": fast, "inference": inference}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(SECTIONS), help="sections, comma-separated")
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    import lorvane
    for section in args.only.split(","):
        print(json.dumps({section: SECTIONS[section](lorvane, args)}), flush=True)


if __name__ == "__main__":
    main()
