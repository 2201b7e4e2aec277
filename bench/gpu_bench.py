"""Times the WebGPU backend against the processor on the same data: training
with device "webgpu" and "cpu", and prediction through `to_gpu` against
`Booster.predict`. On a software adapter (Mesa's lavapipe) the GPU is slower
than the processor; the figures record where time goes, not a target.

    python bench/gpu_bench.py [--rows N] [--rounds R] [--out bench/GPU_RESULTS.md]
"""

import argparse
import platform
import time

import numpy as np

import lorvane
from lorvane import DMatrix, GpuModel, Params, train


def best_of(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default="bench/GPU_RESULTS.md")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    features = rng.integers(0, 64, size=(args.rows, 28)).astype(np.float32)
    features[rng.random(features.shape) < 0.01] = np.nan
    label = np.clip(3 + np.nan_to_num(features[:, 0]) / 32 - np.nan_to_num(features[:, 1]) / 64, 1, 9).astype(np.float32)
    dtrain = DMatrix.dense(features, np.nan, {"categorical": None, "label": label})

    lines = [f"# GPU backend ({GpuModel.device_name(None)}, {platform.machine()})", "",
             f"{args.rows} rows x 28 features, depth 6, {args.rounds} rounds, best of {args.repeats}.", "",
             "| measure | cpu (s) | webgpu (s) |", "|---|---|---|"]
    models = {}
    for device in ("cpu", "webgpu"):
        params = Params({"objective": "reg:squarederror", "max_depth": 6, "device": device})

        def fit():
            models[device] = train({"params": params, "dtrain": dtrain, "num_boost_round": args.rounds})[0]

        models[device + "_time"] = best_of(args.repeats, fit)
    assert models["cpu"].save("binary") == models["webgpu"].save("binary")
    lines.append(f"| training | {models['cpu_time']:.3f} | {models['webgpu_time']:.3f} |")

    model = models["cpu"]
    gpu = model.to_gpu(None)
    cpu_predict = best_of(args.repeats, lambda: model.predict(dtrain, "margin", (0, 0)))
    gpu_predict = best_of(args.repeats, lambda: gpu.predict(dtrain, "margin", None))
    lines.append(f"| prediction (margins) | {cpu_predict:.3f} | {gpu_predict:.3f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
