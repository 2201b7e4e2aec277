"""Cost of a `dist:negbinomial` boosting round as the counts grow.

The Fisher information of the size parameter is a sum over the counts; its cost
per row must not grow with the counts' spread. On 3,500 rows of counts with a
mean of about 6 (depth-3 trees), the same labels are multiplied by 1, 100 and
1,000 and the seconds per round are printed at each thread count; a round at
x1,000 should cost a few times a round at x1, not hundreds.

    python bench/negbinomial_bench.py                      # 1 and 4 threads
    python bench/negbinomial_bench.py --threads 1 2 4 8 --rounds 20
"""

import argparse
import time

import numpy as np

ROWS, FEATURES = 3_500, 8


def counts(rows, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    mean = np.exp(1.6 + 0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * x[:, 2] * x[:, 3])
    size = 2.0
    y = rng.negative_binomial(size, size / (size + mean)).astype(np.float64)
    return x, y


def seconds_per_round(x, y, threads, rounds):
    from lorvane import DMatrix, Params, train

    dtrain = DMatrix.dense(np.ascontiguousarray(x), np.nan,
                           {"label": np.ascontiguousarray(y, dtype=np.float32), "categorical": None})
    params = Params({"objective": "dist:negbinomial", "max_depth": 3, "eta": 0.3, "nthread": threads})
    start = time.perf_counter()
    train({"params": params, "dtrain": dtrain, "num_boost_round": rounds})
    return (time.perf_counter() - start) / rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--scales", type=float, nargs="+", default=[1, 100, 1000])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3, help="the median of this many runs is reported")
    args = parser.parse_args()

    x, y = counts(ROWS)
    print(f"{ROWS} rows, label mean {y.mean():.2f}, depth 3, {args.rounds} rounds; seconds per round (median of "
          f"{args.repeats})")
    print("threads  " + "  ".join(f"x{scale:<10g}" for scale in args.scales) + "  x_max/x1")
    for threads in args.threads:
        row = [float(np.median([seconds_per_round(x, y * scale, threads, args.rounds) for _ in range(args.repeats)]))
               for scale in args.scales]
        print(f"{threads:<7d}  " + "  ".join(f"{value:<11.4g}" for value in row) + f"  {row[-1] / row[0]:.2f}")


if __name__ == "__main__":
    main()
