"""Memory of saving a large model in the text formats, beside XGBoost's own save.

A model of about 1.2 million nodes (1,800 trees of depth 10 grown on 25,000 rows of noise) is
trained once and cached in the binary format. Each measurement then runs in a
fresh process: it loads the model, resets the resident high-water mark, saves
once, and reports the peak the save adds (VmHWM after the save minus VmRSS
before it) beside the size of the text it returned.

    python bench/save_memory.py [--repeats 3] [--cache /tmp/lorvane-save-bench]

Targets: the peak at most 1.3x the text for "json" and at most 1.8x for
"xgboost-json". The text is built in pieces of about a megabyte and copied
piece by piece straight into the returned `bytes`, each piece freed once
copied, so the text is held about once; the XGBoost document is written a tree
at a time, never held whole as values. The peer row is XGBoost's `save_raw`
("json") of the same trees, loaded from lorvane's export.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import load_bench  # noqa: E402

CACHE = Path("/tmp/lorvane-save-bench")

# name: (file the process loads, imports, load, save). Imports and the load
# happen before the baseline, so only the save is measured.
SAVES = {
    "lorvane json": ("model.bin", "import lorvane",
                     "model = lorvane.Booster.load(data, 'binary')", "out = model.save('json')"),
    "lorvane xgboost-json": ("model.bin", "import lorvane",
                             "model = lorvane.Booster.load(data, 'binary')", "out = model.save('xgboost-json')"),
    "XGBoost save_raw json": ("model.xgb.json", "import xgboost",
                              "model = xgboost.Booster()\nmodel.load_model(bytearray(data))",
                              "out = model.save_raw('json')"),
}

# The model is loaded before the baseline, so only the save is measured.
WORKER = load_bench.WORKER_START + """{load}
del data
""" + load_bench.RESET_PEAK + """{save}
seconds = time.perf_counter() - start
print(seconds, resident("VmHWM") - before, len(out))
"""


def build_model(cache):
    """Trains the model once and writes its binary form and its XGBoost export."""
    binary = cache / "model.bin"
    if binary.exists() and (cache / "model.xgb.json").exists():
        return
    import numpy as np
    from lorvane import DMatrix, Params, train

    cache.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(25_000, 10)).astype(np.float32)
    y = rng.normal(size=25_000).astype(np.float32)
    data = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
    params = Params({"max_depth": 10, "eta": 0.1, "min_child_weight": 0.0})
    model, _ = train({"params": params, "dtrain": data, "num_boost_round": 1800})
    (cache / "model.xgb.json").write_bytes(model.save("xgboost-json"))
    binary.write_bytes(model.save("binary"))


def measure(cache, name, repeats):
    """(median seconds, median peak bytes added, text bytes) of `repeats` saves."""
    file, imports, load, save = SAVES[name]
    source = WORKER.format(imports=imports, load=load, save=save)
    runs = []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", source, str(cache / file)], capture_output=True, text=True,
                             check=True)
        seconds, peak, size = out.stdout.split()
        runs.append((float(seconds), int(peak), int(size)))
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), runs[0][2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cache", type=Path, default=CACHE)
    args = parser.parse_args()
    build_model(args.cache)
    results = {}
    for name in SAVES:
        seconds, peak, size = measure(args.cache, name, args.repeats)
        results[name] = {"seconds": seconds, "peak_bytes": peak, "text_bytes": size, "peak_over_text": peak / size}
        print(f"{name:24s} text {size / 1e6:8.1f} MB  peak +{peak / 1e6:8.1f} MB  "
              f"{peak / size:5.2f}x the text  {seconds:6.2f} s", flush=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
