"""Benchmark of the diffusion regressor against the engine calls it is made of.

- fit: `DiffusionModel.fit` on 10k rows x 2 outputs (300 rounds, no early
  stopping) against `train` on the same augmented set, rebuilt here from the
  fit's random stream, with the same training settings; the fit should cost
  at most 10% more.
- sample: 1k rows x 100 draws per preset; the time per regressor evaluation
  against one `Booster.predict` of the regressor on a batch of the same size,
  width and kind of content (the regressor is loaded from the model's JSON
  document); at most 1.2x.
- statistics: mean, quantiles and CRPS of 10k x 1,000 x 4 draws, with the
  bandwidth each pass reaches (NumPy's mean over the same array for scale).

    python bench/diffusion_bench.py [--threads 2] [--repeats 3]
"""

import argparse
import json
import statistics
import time

import numpy as np

import lorvane as lv


def timed(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def request(preset, threads, **changes):
    req = lv.DiffusionParams.preset(preset)
    req["training"] = lv.Params(dict(req["training"], nthread=threads))
    if req["residualizer"] is not None:
        folds, settings, rounds = req["residualizer"]
        req["residualizer"] = (folds, lv.Params(dict(settings, nthread=threads)), rounds)
    req.update(changes)
    return lv.DiffusionParams(req)


def data(rows, outputs, features=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(rows, features)).astype(np.float32)
    y = (x[:, :outputs] * 3 + rng.normal(size=(rows, outputs)) * (0.2 + 0.5 * x[:, :1])).astype(np.float32)
    return x, y


MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class Xoshiro:
    """The fit's generator (xoshiro256++ seeded through SplitMix64), to rebuild its augmented set."""

    def __init__(self, seed):
        self.s = [mix64((seed + (i + 1) * GAMMA) & MASK) for i in range(4)]

    def uniform(self):
        s = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & MASK  # noqa: E731
        result = (rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return (result >> 11) * 2.0**-53


def augmented_set(x, y, repeats, seed=0):
    """The augmented set `fit` builds for the treeffuser method without early
    stopping: every time first, then Box-Muller noise output by output."""
    rng = Xoshiro(mix64(((seed ^ 0x5EED0003) + GAMMA) & MASK))
    rows, outputs = y.shape
    z = (y.astype(np.float64) - y.mean(0, dtype=np.float64)) / y.std(0, dtype=np.float64)
    t = np.array([rng.uniform() * 0.99999 + 1e-5 for _ in range(rows * repeats)])
    normals = []
    while len(normals) < rows * repeats * outputs:
        radius = np.sqrt(-2.0 * np.log(1.0 - rng.uniform()))
        angle = 6.283185307179586 * rng.uniform()
        normals += [radius * np.cos(angle), radius * np.sin(angle)]
    noise = np.array(normals[: rows * repeats * outputs]).reshape(rows * repeats, outputs)
    s = 0.01 * np.power(2000.0, t)
    sigma = np.sqrt(s * s - 0.01 * 0.01)[:, None]
    cells = np.column_stack([np.tile(z, (repeats, 1)) + sigma * noise, np.tile(x, (repeats, 1)), t])
    return cells.astype(np.float32), (-noise).astype(np.float32)


def bench_fit(args):
    rows, outputs, repeats, rounds = 10_000, 2, 10, 300
    x, y = data(rows, outputs)
    dtrain = lv.DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
    params = request("treeffuser", args.threads, n_repeats=repeats, num_boost_round=rounds, early_stopping=None)
    fit_time, model = timed(lambda: lv.DiffusionModel.fit(params, dtrain), args.repeats)

    cells, labels = augmented_set(x, y, repeats)
    augmented = lv.DMatrix.dense(cells, np.nan, {"label": labels, "categorical": None})
    settings = dict(lv.DiffusionParams.preset("treeffuser")["training"], nthread=args.threads)
    train_time, (booster, _) = timed(
        lambda: lv.train({"params": lv.Params(settings), "dtrain": augmented, "num_boost_round": rounds}), args.repeats)
    # The rebuilt set is the fit's own when both regressors predict alike.
    regressor = lv.Booster.load(json.dumps(json.loads(model.encode("json"))["regressor"]).encode(), "json")
    same = np.array_equal(regressor.predict(augmented, "value"), booster.predict(augmented, "value"))
    print(f"fit    {rows} rows x {outputs} outputs, {repeats} repeats, {rounds} rounds: "
          f"fit {fit_time:.2f}s, train on the augmented set {train_time:.2f}s, ratio {fit_time / train_time:.3f} "
          f"(same regressor: {same})")


def bench_sample(args):
    rows, draws = 1_000, 100
    x, y = data(2_000, 1, seed=2)
    dtrain = lv.DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
    dtest = lv.DMatrix.dense(x[:rows], np.nan, {"categorical": None})
    for preset in ("treeffuser", "default", "flow_matching"):
        model = lv.DiffusionModel.fit(
            request(preset, args.threads, n_repeats=10, num_boost_round=300, early_stopping=None), dtrain)
        sample_time, _ = timed(lambda: model.sample(dtest, draws, 1), args.repeats)
        evaluations = model.n_steps * (2 if '"heun"' in model.method else 1)
        document = json.loads(model.encode("json"))["regressor"]
        booster = lv.Booster.load(json.dumps(document).encode(), "json")
        # A batch like the ones sampling evaluates half way: noised standardized
        # draws, the rows' features, the time and (when used) ln σ.
        final = model.sample(dtest, draws, 2).reshape(rows * draws, -1)
        states = (final - final.mean(0)) / final.std(0)
        rng = np.random.default_rng(3)
        batch = np.column_stack([states + 0.5 * rng.normal(size=states.shape), np.repeat(x[:rows], draws, axis=0),
                                 np.full((rows * draws, booster.num_features - states.shape[1] - x.shape[1]), 0.5)])
        batch[:, states.shape[1] + x.shape[1] + 1:] = np.log(0.5)
        batch = batch.astype(np.float32)
        dbatch = lv.DMatrix.dense(batch, np.nan, {"categorical": None})
        predict_time, _ = timed(lambda: booster.predict(dbatch, "value"), args.repeats)
        per_step = sample_time / evaluations
        print(f"sample {preset:13s} {rows} rows x {draws} draws, {evaluations} evaluations: {sample_time:.2f}s, "
              f"{per_step * 1e3:.1f} ms per evaluation, one predict {predict_time * 1e3:.1f} ms, "
              f"ratio {per_step / predict_time:.3f}")


def bench_statistics(args):
    rows, draws_per_row, outputs = 10_000, 1_000, 4
    draws = np.random.default_rng(4).normal(size=(rows, draws_per_row, outputs)).astype(np.float32)
    labels = np.zeros((rows, outputs), dtype=np.float32)
    gigabytes = draws.nbytes / 1e9
    numpy_time, _ = timed(lambda: draws.mean(axis=1), args.repeats)
    for name, call in [("mean", lambda: lv.samples_mean(draws)),
                       ("quantiles", lambda: lv.samples_quantiles(draws, [0.05, 0.5, 0.95])),
                       ("crps", lambda: lv.samples_crps(draws, labels))]:
        seconds, _ = timed(call, args.repeats)
        print(f"stats  {name:9s} {rows} x {draws_per_row} x {outputs}: {seconds:.3f}s, {gigabytes / seconds:.2f} GB/s "
              f"(numpy mean {gigabytes / numpy_time:.2f} GB/s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="fit,sample,statistics")
    args = parser.parse_args()
    for section in args.only.split(","):
        {"fit": bench_fit, "sample": bench_sample, "statistics": bench_statistics}[section](args)


if __name__ == "__main__":
    main()
