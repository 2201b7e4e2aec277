"""Loading foreign models: lorvane's importers beside the peers' own loaders.

A LightGBM text model of 2,000 trees x 255 leaves and an XGBoost UBJSON document
of similar size (2,000 loss-guided trees of up to 255 leaves) are built once and
cached. Each load then runs in a fresh process on the same bytes; reported
are the median time over repeats and the peak memory the load adds (resident
high-water mark after the load minus before it), beside the input size.

    python bench/load_bench.py [--trees 2000] [--repeats 5] [--cache /tmp/lorvane-load-bench]

Targets: each import no slower than the peer's own loader; the memory a load
adds at most 2x its input (LightGBM text about 1x). The XGBoost importer checks
the whole document first but converts its trees one at a time, each read from
the input only when it is converted, so it holds one tree's value at a time
beside the growing model.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

TREES = 2000
CACHE = Path("/tmp/lorvane-load-bench")

LOADERS = {
    "lorvane lightgbm": ("lightgbm.txt", "import lorvane\nmodel = lorvane.Booster.load(data, 'lightgbm')"),
    "LightGBM": ("lightgbm.txt", "import lightgbm\nmodel = lightgbm.Booster(model_str=data.decode())"),
    "lorvane xgboost-ubjson": ("xgboost.ubj", "import lorvane\nmodel = lorvane.Booster.load(data, 'xgboost-ubjson')"),
    "XGBoost": ("xgboost.ubj",
                "import xgboost\nmodel = xgboost.Booster()\nmodel.load_model(bytearray(data))"),
}

# The start of a measuring worker: its imports, a reader of its own memory
# figures, and the file named on its command line as `data`. Writing 5 to
# clear_refs resets the resident high-water mark (VmHWM, Linux), so a worker
# measures a step by resetting it just before (`RESET_PEAK`).
WORKER_START = """
import sys, time
{imports}


def resident(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024


data = open(sys.argv[1], "rb").read()
"""

RESET_PEAK = """
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = resident("VmRSS")
start = time.perf_counter()
"""

# Imports happen before the baseline so that only the load itself is measured,
# not hidden below a higher peak of the imports.
WORKER = WORKER_START + RESET_PEAK + """{load}
seconds = time.perf_counter() - start
print(seconds, resident("VmHWM") - before)
"""


def build_models(cache, trees):
    """Trains 100 trees per library and repeats them up to `trees`: loading cost
    depends on the trees' sizes, not on their values, and training 2,000 trees of
    255 leaves would dominate the benchmark."""
    cache.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    features = rng.normal(size=(20000, 20)).astype(np.float32)
    label = features[:, 0] * 2 + np.sin(features[:, 1] * 3) + features[:, 2] * features[:, 3] + rng.normal(
        size=20000) * 0.5
    trained = 100
    light = cache / f"lightgbm-{trees}.txt"
    if not light.exists():
        import lightgbm
        booster = lightgbm.train({"objective": "regression", "num_leaves": 255, "min_data_in_leaf": 5,
                                  "learning_rate": 0.05, "verbose": -1, "num_threads": 2},
                                 lightgbm.Dataset(features, label), trained)
        text = booster.model_to_string()
        head, rest = text.split("\nTree=0\n", 1)
        body, tail = rest.split("end of trees", 1)
        blocks = ("Tree=0\n" + body).split("\n\n\n")
        blocks = [block for block in blocks if block.strip()]
        out = []
        for i in range(trees):
            block = blocks[i % len(blocks)]
            out.append(f"Tree={i}" + block[block.index("\n"):] + "\n\n\n")
        sizes = " ".join(str(len(block.encode())) for block in out)
        lines = [f"tree_sizes={sizes}" if line.startswith("tree_sizes=") else line for line in head.split("\n")]
        light.write_text("\n".join(lines) + "\n\n" + "".join(out) + "end of trees" + tail)
        lightgbm.Booster(model_file=str(light))  # the peer reads the file it is timed on
    ubj = cache / f"xgboost-{trees}.ubj"
    if not ubj.exists():
        import xgboost
        booster = xgboost.train({"tree_method": "hist", "grow_policy": "lossguide", "max_leaves": 255,
                                 "max_depth": 0, "min_child_weight": 0.1, "eta": 0.05, "nthread": 2},
                                xgboost.DMatrix(features, label=label), trained)
        document = json.loads(booster.save_raw("json"))
        model = document["learner"]["gradient_booster"]["model"]
        model["trees"] = [dict(model["trees"][i % trained], id=i) for i in range(trees)]
        model["tree_info"] = [0] * trees
        model["iteration_indptr"] = list(range(trees + 1))
        model["gbtree_model_param"]["num_trees"] = str(trees)
        repeated = xgboost.Booster()
        repeated.load_model(bytearray(json.dumps(document).encode()))
        ubj.write_bytes(bytes(repeated.save_raw("ubj")))


def measure(cache, name, repeats, trees):
    file, code = LOADERS[name]
    stem, suffix = file.split(".")
    file = f"{stem}-{trees}.{suffix}"
    imports, load = code.split("\n", 1)
    script = WORKER.format(imports=imports, load=load)
    times, memory = [], []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", script, str(cache / file)], check=True, capture_output=True,
                             text=True).stdout.split()
        times.append(float(out[0]))
        memory.append(int(out[1]))
    return {"input_bytes": (cache / file).stat().st_size, "seconds": statistics.median(times),
            "peak_added_bytes": statistics.median(memory)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trees", type=int, default=TREES)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cache", type=Path, default=CACHE)
    args = parser.parse_args()
    build_models(args.cache, args.trees)
    load_before = os.getloadavg()[0]
    results = {name: measure(args.cache, name, args.repeats, args.trees) for name in LOADERS}
    print(f"load average before/after: {load_before:.1f}/{os.getloadavg()[0]:.1f}")
    print(f"{'loader':<24}{'input MB':>10}{'seconds':>10}{'peak MB':>10}{'peak/input':>12}")
    for name, row in results.items():
        print(f"{name:<24}{row['input_bytes'] / 1e6:>10.1f}{row['seconds']:>10.3f}"
              f"{row['peak_added_bytes'] / 1e6:>10.1f}{row['peak_added_bytes'] / row['input_bytes']:>12.2f}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
