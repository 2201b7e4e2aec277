"""Boulevard inference benchmark: the exact kernel ridge fit and smoother
norms beside NumPy's Cholesky of the same matrix, and the Nyström solver's
time and norm error.

Each thread count runs in a fresh worker process restricted to that many CPUs
(lorvane sizes its pool from them; OpenBLAS is given the same count), so the
two libraries factor the same K + d·I on the same cores. Not a test: nothing
here asserts a time.

    python bench/boulevard_bench.py                      # 8,192 rows, 2 and 8 threads
    python bench/boulevard_bench.py --rows 2048 --threads 2
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np


def matrix(lorvane, features, label=None):
    info = {"categorical": None}
    if label is not None:
        info["label"] = np.ascontiguousarray(label, dtype=np.float32)
    return lorvane.DMatrix.dense(np.ascontiguousarray(features, dtype=np.float32), np.nan, info)


def kernel_system(booster, train):
    """K + d·I rebuilt from the leaves, as the exact solver forms it."""
    record = booster.boulevard
    leaves = booster.predict_leaf(train)
    n, trees = leaves.shape
    s = record["reg_lambda"] / record["subsample"]
    system = np.zeros((n, n))
    for t in range(trees):
        nodes, inverse, counts = np.unique(leaves[:, t], return_inverse=True, return_counts=True)
        weights = 1.0 / ((counts + s) * trees)
        for leaf in range(len(nodes)):
            rows = np.flatnonzero(inverse == leaf)
            system[np.ix_(rows, rows)] += weights[leaf]
    lam = (1 - record["dropout"]) * record["learning_rate"]
    system[np.diag_indices(n)] += 1 / lam
    return system


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def worker(job):
    allowed = sorted(os.sched_getaffinity(0))
    if job["threads"] < len(allowed):
        os.sched_setaffinity(0, allowed[:job["threads"]])
    import lorvane

    rng = np.random.default_rng(0)
    n = job["rows"]
    features = rng.uniform(-1, 1, size=(n + job["queries"], 6))
    label = np.sin(3 * features[:, 0]) + features[:, 1] * features[:, 2] + rng.normal(scale=0.3, size=len(features))
    train = matrix(lorvane, features[:n], label[:n])
    queries = matrix(lorvane, features[n:])
    booster, _ = lorvane.train({"params": lorvane.Params({"booster": "boulevard", "max_depth": 4, "eta": 0.8,
                                                          "seed": 1}),
                                "dtrain": train, "num_boost_round": job["rounds"]})
    result = {"threads": job["threads"], "rows": n, "trees": booster.num_trees}

    exact, result["exact_fit_s"] = timed(lambda: lorvane.BoulevardInference.fit(booster, train, None, 1.0, None, 0))
    exact_errors, result["exact_norms_s"] = timed(lambda: exact.standard_errors(queries))
    system = kernel_system(booster, matrix(lorvane, features[:n]))
    _, result["numpy_cholesky_s"] = timed(lambda: np.linalg.cholesky(system))
    del system

    nystrom, result["nystrom_fit_s"] = timed(
        lambda: lorvane.BoulevardInference.fit(booster, train, None, 1.0, job["landmarks"], 0))
    nystrom_errors, result["nystrom_norms_s"] = timed(lambda: nystrom.standard_errors(queries))
    exact_norms, nystrom_norms = exact_errors ** 2, nystrom_errors ** 2
    result["nystrom_median_relative_norm_error"] = float(np.median(np.abs(nystrom_norms - exact_norms) / exact_norms))
    result["nystrom_max_relative_norm_error"] = float(np.max(np.abs(nystrom_norms - exact_norms) / exact_norms))
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=8192)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--landmarks", type=int, default=500)
    parser.add_argument("--threads", default="2,8")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    rows = []
    for threads in [int(t) for t in args.threads.split(",")]:
        job = {"threads": threads, "rows": args.rows, "queries": args.queries, "rounds": args.rounds,
               "landmarks": args.landmarks}
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True, text=True,
                             env=env, check=True)
        rows.append(json.loads(out.stdout.strip().splitlines()[-1]))
    keys = ["threads", "rows", "trees", "exact_fit_s", "numpy_cholesky_s", "exact_norms_s", "nystrom_fit_s",
            "nystrom_norms_s", "nystrom_median_relative_norm_error", "nystrom_max_relative_norm_error"]
    print(" | ".join(keys))
    for row in rows:
        print(" | ".join(f"{row[k]:.4g}" if isinstance(row[k], float) else str(row[k]) for k in keys))


if __name__ == "__main__":
    main()
