"""Cost of `dist:negbinomial` training as the counts grow and as they shrink.

The Fisher information of the size parameter is a sum over the counts; its cost
per row must neither grow with the counts' spread nor jump on tiny means.
- spread: on 3,500 rows of counts with a mean of about 6 (depth-3 trees), the
  same labels are multiplied by 1, 100 and 1,000 and the seconds per round are
  printed at each thread count; a round at x1,000 should cost a few times a
  round at x1, not hundreds.
- means: 50,000 rows and 20 rounds on counts with means near 1e-3 and on counts
  with means near 6, at each thread count; training on the tiny means should
  cost no more than on the means near 6.

    python bench/negbinomial_bench.py                      # both, 1 and 4 threads
    python bench/negbinomial_bench.py --only spread --threads 1 2 4 8 --rounds 20
    python bench/negbinomial_bench.py --only means --threads 4
"""

import argparse
import time

import numpy as np

ROWS, FEATURES = 3_500, 8
MEAN_ROWS, MEAN_ROUNDS, MEAN_LEVELS = 50_000, 20, (1e-3, 6.0)


def counts(rows, level=None, seed=7):
    """Negative-binomial counts of size 2 whose means vary with the features around `level`
    (about 6 when it is None)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    offset = 1.6 if level is None else np.log(level)
    mean = np.exp(offset + 0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * x[:, 2] * x[:, 3])
    size = 2.0
    y = rng.negative_binomial(size, size / (size + mean)).astype(np.float64)
    return x, y


def seconds(x, y, threads, rounds):
    from lorvane import DMatrix, Params, train

    dtrain = DMatrix.dense(np.ascontiguousarray(x), np.nan,
                           {"label": np.ascontiguousarray(y, dtype=np.float32), "categorical": None})
    params = Params({"objective": "dist:negbinomial", "max_depth": 3, "eta": 0.3, "nthread": threads})
    start = time.perf_counter()
    train({"params": params, "dtrain": dtrain, "num_boost_round": rounds})
    return time.perf_counter() - start


def median_seconds(x, y, threads, rounds, repeats):
    return float(np.median([seconds(x, y, threads, rounds) for _ in range(repeats)]))


def spread(args):
    x, y = counts(ROWS)
    print(f"{ROWS} rows, label mean {y.mean():.2f}, depth 3, {args.rounds} rounds; seconds per round (median of "
          f"{args.repeats})")
    print("threads  " + "  ".join(f"x{scale:<10g}" for scale in args.scales) + "  x_max/x1")
    for threads in args.threads:
        row = [median_seconds(x, y * scale, threads, args.rounds, args.repeats) / args.rounds for scale in args.scales]
        print(f"{threads:<7d}  " + "  ".join(f"{value:<11.4g}" for value in row) + f"  {row[-1] / row[0]:.2f}")


def means(args):
    sets = [counts(MEAN_ROWS, level) for level in MEAN_LEVELS]
    print(f"{MEAN_ROWS} rows, depth 3, {MEAN_ROUNDS} rounds; seconds to train (median of {args.repeats}); label means "
          + ", ".join(f"{y.mean():.3g}" for _, y in sets))
    print("threads  " + "  ".join(f"mean~{level:<8g}" for level in MEAN_LEVELS) + "  ratio")
    for threads in args.threads:
        row = [median_seconds(x, y, threads, MEAN_ROUNDS, args.repeats) for x, y in sets]
        print(f"{threads:<7d}  " + "  ".join(f"{value:<13.4g}" for value in row) + f"  {row[0] / row[1]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=("spread", "means"), help="run one of the two measurements")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--scales", type=float, nargs="+", default=[1, 100, 1000], help="label factors (spread)")
    parser.add_argument("--rounds", type=int, default=10, help="rounds per run (spread)")
    parser.add_argument("--repeats", type=int, default=3, help="the median of this many runs is reported")
    args = parser.parse_args()
    if args.only in (None, "spread"):
        spread(args)
    if args.only in (None, "means"):
        means(args)


if __name__ == "__main__":
    main()
