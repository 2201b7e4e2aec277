"""Benchmark of the generative forest.

- fit: 1,000 rows x 5 columns, n_t 50, duplicate_k 100, joint (no missing
  cell) and per-output (one missing cell), at 1 and at 4 threads; each thread
  count runs in a subprocess pinned to that many CPUs (the process-wide pool
  sizes itself from the CPUs it may use). The level ensembles train in
  parallel: the 4-thread fit should reach at least 60% of ideal scaling.
- sample and impute: 1,000 rows from the joint model (impute: 20% of one
  column missing, one imputation, with and without RePaint (3, 0.5)).

    python bench/forest_bench.py [--rounds 100] [--threads 4] [--repeats 1]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import lorvane as lv


def timed(call, repeats):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def table(rows=1_000, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 2))
    x = np.column_stack([base, base @ [[0.8], [0.3]], rng.gamma(2.0, size=(rows, 1)), rng.integers(0, 4, rows)])
    return x.astype(np.float32)


def params(preset, rounds, **changes):
    request = lv.ForestParams.preset(preset)
    request["training"] = lv.Params(request["training"])
    request.update(n_t=50, duplicate_k=100, num_boost_round=rounds, **changes)
    return lv.ForestParams(request)


def fit_times(args):
    """Runs in the pinned subprocess: the two fit times as JSON."""
    x = table()
    holes = x.copy()
    holes[3, 1] = np.nan
    out = {}
    for name, cells in (("joint", x), ("per_output", holes)):
        data = lv.DMatrix.dense(cells, np.nan, {"categorical": None})
        out[name], _ = timed(lambda: lv.ForestModel.fit(params("forest_diffusion", args.rounds), data), args.repeats)
    print(json.dumps(out))


def bench_fit(args):
    results = {}
    # Each run is pinned to the first CPUs this process may use (a container's
    # cpuset need not start at CPU 0).
    allowed = sorted(os.sched_getaffinity(0))
    for threads in (1, args.threads):
        cpus = set(allowed[:threads])
        script = (f"import os, sys; os.sched_setaffinity(0, {cpus!r}); sys.argv = {sys.argv[:1]!r} + "
                  f"['--fit-only', '--rounds', '{args.rounds}', '--repeats', '{args.repeats}']; "
                  f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); import forest_bench; "
                  f"forest_bench.main()")
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
        results[threads] = json.loads(out.strip().splitlines()[-1])
    for layout in ("joint", "per_output"):
        one, many = results[1][layout], results[args.threads][layout]
        print(f"fit    {layout:10s} 1,000 x 5, n_t 50, duplicate_k 100, {args.rounds} rounds: 1 thread {one:.2f}s, "
              f"{args.threads} threads {many:.2f}s, {one / many / args.threads:.0%} of ideal scaling")


def bench_sample(args):
    x = table(seed=1)
    data = lv.DMatrix.dense(x, np.nan, {"categorical": None})
    model = lv.ForestModel.fit(params("forest_diffusion", args.rounds), data)
    seconds, _ = timed(lambda: model.sample(1_000, 1), args.repeats)
    print(f"sample 1,000 rows, n_t 50: {seconds:.2f}s")
    holes = x.copy()
    holes[np.random.default_rng(2).random(1_000) < 0.2, 1] = np.nan
    data = lv.DMatrix.dense(holes, np.nan, {"categorical": None})
    for repaint in (None, (3, 0.5)):
        seconds, _ = timed(lambda: model.impute(data, 1, repaint, 1), args.repeats)
        print(f"impute 1,000 rows, repaint {repaint}: {seconds:.2f}s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--only", default="fit,sample")
    parser.add_argument("--fit-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.fit_only:
        fit_times(args)
        return
    for section in args.only.split(","):
        {"fit": bench_fit, "sample": bench_sample}[section](args)


if __name__ == "__main__":
    main()
