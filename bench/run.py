"""Side-by-side benchmark of lorvane, XGBoost (hist) and LightGBM.

Every measurement runs in a fresh subprocess (so peak memory is per run) on the
same data and the same thread count; the table reports medians over repeats and
is written to bench/RESULTS.md, with a plot of training time against threads in
bench/threads.svg.

    python bench/run.py                 # full suite (datasets at full size)
    python bench/run.py --scale 0.1     # a quick pass on smaller data
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402

CONFIGS = {
    # depth-wise against XGBoost depth-wise (LightGBM has no depth-wise growth)
    "depthwise": {"max_depth": 8, "grow_policy": "depthwise"},
    # loss-guided with 255 leaves against XGBoost lossguide and LightGBM
    "lossguide": {"max_depth": 0, "grow_policy": "lossguide", "max_leaves": 255},
}
COMMON = {"eta": 0.1, "max_bin": 256}


def cache_path(name, scale):
    return HERE / "data" / f"{name}-{scale:g}.npz"


def load(name, scale):
    path = cache_path(name, scale)
    if not path.exists():
        path.parent.mkdir(exist_ok=True)
        d = datasets.make(name, scale)
        arrays = {"y_train": d.y_train, "y_test": d.y_test, "task": d.task, "title": d.name,
                  "num_class": d.num_class}
        for part in ("x_train", "x_test"):
            x = getattr(d, part)
            if hasattr(x, "tocsr"):
                arrays.update({f"{part}_indptr": x.indptr.astype(np.int64), f"{part}_indices": x.indices.astype(np.int64),
                               f"{part}_values": x.data.astype(np.float32), f"{part}_shape": np.array(x.shape)})
            else:
                arrays[part] = x
        if d.group_train is not None:
            arrays.update(group_train=d.group_train, group_test=d.group_test)
        np.savez(path, **arrays)
    data = dict(np.load(path, allow_pickle=False))
    for part in ("x_train", "x_test"):
        if f"{part}_indptr" in data:
            import scipy.sparse as sp
            data[part] = sp.csr_matrix((data.pop(f"{part}_values"), data.pop(f"{part}_indices"), data.pop(f"{part}_indptr")),
                                       shape=tuple(data.pop(f"{part}_shape")))
    return data


def objective_of(task, num_class):
    return {"binary": ("binary:logistic", "binary"), "regression": ("reg:squarederror", "regression"),
            "multiclass": ("multi:softprob", "multiclass"), "ranking": ("rank:ndcg", "lambdarank")}[task]


def score(task, y, pred, groups=None):
    if task == "binary":
        from sklearn.metrics import log_loss, roc_auc_score
        return {"auc": roc_auc_score(y, pred), "logloss": log_loss(y, np.clip(pred, 1e-7, 1 - 1e-7))}
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((y - pred) ** 2)))}
    if task == "multiclass":
        from sklearn.metrics import log_loss
        pred = pred.reshape(len(y), -1)
        return {"mlogloss": log_loss(y, pred, labels=np.arange(pred.shape[1])), "accuracy": float(np.mean(pred.argmax(1) == y))}
    if task == "ranking":
        from sklearn.metrics import ndcg_score
        scores, start = [], 0
        for g in groups:
            if g > 1:
                scores.append(ndcg_score([y[start:start + g]], [pred[start:start + g]], k=10))
            start += g
        return {"ndcg@10": float(np.mean(scores))}
    raise ValueError(task)


def run_lorvane(data, config, threads, rounds):
    import lorvane
    lv = lorvane._lorvane
    task, num_class = str(data["task"]), int(data["num_class"])
    objective, _ = objective_of(task, num_class)

    def matrix(x, y, group):
        info = {"label": y, "categorical": None}
        if group is not None:
            info["group"] = [int(g) for g in group]
        if hasattr(x, "tocsr"):
            return lv.DMatrix.csr((x.indptr.astype(np.int64), x.indices.astype(np.int64), x.data.astype(np.float32)),
                                  x.shape[1], info)
        return lv.DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), float("nan"), info)

    params = {**COMMON, **config, "objective": objective, "nthread": threads, "tree_method": "hist"}
    if num_class:
        params["num_class"] = num_class
    start = time.perf_counter()
    dtrain = matrix(data["x_train"], data["y_train"], data.get("group_train"))
    dtest = matrix(data["x_test"], data["y_test"], data.get("group_test"))
    # Binning happens inside training: a run of zero rounds measures it.
    lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": 0})
    prep = time.perf_counter() - start
    start = time.perf_counter()
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    train = time.perf_counter() - start
    start = time.perf_counter()
    pred = booster.predict(dtest, "value")
    predict = time.perf_counter() - start
    return prep, train, predict, pred


def run_xgboost(data, config, threads, rounds):
    import xgboost as xgb
    task, num_class = str(data["task"]), int(data["num_class"])
    objective, _ = objective_of(task, num_class)
    params = {**COMMON, **config, "objective": objective, "nthread": threads, "tree_method": "hist"}
    if num_class:
        params["num_class"] = num_class
    start = time.perf_counter()
    dtrain = xgb.QuantileDMatrix(data["x_train"], data["y_train"], max_bin=256, nthread=threads,
                                 group=data.get("group_train"))
    dtest = xgb.DMatrix(data["x_test"], nthread=threads)
    prep = time.perf_counter() - start
    start = time.perf_counter()
    booster = xgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    start = time.perf_counter()
    pred = booster.predict(dtest)
    predict = time.perf_counter() - start
    return prep, train, predict, pred


def run_lightgbm(data, config, threads, rounds):
    import lightgbm as lgb
    task, num_class = str(data["task"]), int(data["num_class"])
    _, objective = objective_of(task, num_class)
    params = {"objective": objective, "learning_rate": 0.1, "max_bin": 255, "num_leaves": 255, "max_depth": -1,
              "num_threads": threads, "verbose": -1, "min_data_in_leaf": 1, "min_sum_hessian_in_leaf": 1.0,
              "lambda_l2": 1.0, "force_row_wise": True}
    if num_class:
        params["num_class"] = num_class
    start = time.perf_counter()
    dtrain = lgb.Dataset(data["x_train"], data["y_train"], group=data.get("group_train"), params=params).construct()
    prep = time.perf_counter() - start
    start = time.perf_counter()
    booster = lgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    start = time.perf_counter()
    pred = booster.predict(data["x_test"], num_threads=threads)
    predict = time.perf_counter() - start
    return prep, train, predict, pred


RUNNERS = {"lorvane": run_lorvane, "xgboost": run_xgboost, "lightgbm": run_lightgbm}


def peak_resident_mb():
    """This process's peak resident memory. `ru_maxrss` would carry over the
    parent's peak across exec, so the kernel's per-address-space mark is read."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def worker(job):
    data = load(job["dataset"], job["scale"])
    prep, train, predict, pred = RUNNERS[job["library"]](data, CONFIGS[job["config"]], job["threads"], job["rounds"])
    metrics = score(str(data["task"]), data["y_test"], np.asarray(pred), data.get("group_test"))
    peak_mb = peak_resident_mb()
    print(json.dumps({"prep": prep, "train": train, "predict": predict, "metrics": metrics, "peak_mb": peak_mb}))


def measure(job, repeats):
    runs = []
    for _ in range(repeats):
        try:
            out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True,
                                 text=True, timeout=job["timeout"])
        except subprocess.TimeoutExpired:
            return {"error": f"no result within {job['timeout']} s"}
        if out.returncode != 0:
            return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    median = {k: statistics.median(r[k] for r in runs) for k in ("prep", "train", "predict", "peak_mb")}
    median["metrics"] = runs[0]["metrics"]
    return median


def versions():
    found = {}
    for name in ("lorvane", "xgboost", "lightgbm", "numpy"):
        try:
            found[name] = __import__(name).__version__
        except Exception as error:  # a missing peer is reported, not fatal
            found[name] = f"unavailable ({type(error).__name__})"
    return found


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def plot_threads(points, path):
    """A small SVG line chart: training seconds against threads, one line per library."""
    width, height, pad = 560, 360, 50
    threads = sorted({t for series in points.values() for t, _ in series})
    top = max((s for series in points.values() for _, s in series), default=1) * 1.1
    def x(t):
        return pad + (width - 2 * pad) * (threads.index(t) / max(1, len(threads) - 1))
    def y(s):
        return height - pad - (height - 2 * pad) * s / top
    colours = {"lorvane": "#d62728", "xgboost": "#1f77b4", "lightgbm": "#2ca02c"}
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
             f'<line x1="{pad}" y1="{height - pad}" x2="{width - pad}" y2="{height - pad}" stroke="black"/>',
             f'<line x1="{pad}" y1="{pad}" x2="{pad}" y2="{height - pad}" stroke="black"/>',
             f'<text x="{width / 2}" y="{height - 10}" text-anchor="middle">threads</text>',
             f'<text x="15" y="{height / 2}" transform="rotate(-90 15 {height / 2})" text-anchor="middle">training seconds</text>']
    for t in threads:
        parts.append(f'<text x="{x(t)}" y="{height - pad + 16}" text-anchor="middle">{t}</text>')
    for i in range(5):
        s = top * i / 4
        parts.append(f'<text x="{pad - 6}" y="{y(s) + 4}" text-anchor="end">{s:.0f}</text>')
    for row, (library, series) in enumerate(sorted(points.items())):
        colour = colours.get(library, "black")
        coords = " ".join(f"{x(t):.1f},{y(s):.1f}" for t, s in sorted(series))
        parts.append(f'<polyline points="{coords}" fill="none" stroke="{colour}" stroke-width="2"/>')
        parts.append(f'<text x="{width - pad - 80}" y="{pad + 16 * row}" fill="{colour}">{library}</text>')
    parts.append("</svg>")
    path.write_text("\n".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full dataset sizes")
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--datasets", default=",".join(datasets.NAMES))
    parser.add_argument("--libraries", default="lorvane,xgboost,lightgbm")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds allowed for one measured run")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    libraries = args.libraries.split(",")
    rows = []
    for name in args.datasets.split(","):
        load(name, args.scale)
        for config in CONFIGS:
            for library in libraries:
                if library == "lightgbm" and config == "depthwise":
                    continue
                job = {"library": library, "dataset": name, "config": config, "threads": args.threads,
                       "rounds": args.rounds, "scale": args.scale, "timeout": args.timeout}
                result = measure(job, args.repeats)
                print(name, config, library, result, flush=True)
                rows.append((name, config, library, result))

    thread_points = {}
    counts = sorted({1, 2, 4, args.threads} & set(range(1, args.threads + 1)))
    for library in libraries:
        config = "lossguide"
        for t in counts:
            job = {"library": library, "dataset": "higgs", "config": config, "threads": t, "rounds": args.rounds,
                   "scale": args.scale, "timeout": args.timeout}
            result = measure(job, 1)
            if "error" not in result:
                thread_points.setdefault(library, []).append((t, result["train"]))
    plot_threads(thread_points, HERE / "threads.svg")

    lines = ["# Benchmark results", "",
             f"Machine: {cpu_name()}, {os.cpu_count()} logical CPUs; threads per run: {args.threads}.",
             "Versions: " + ", ".join(f"{k} {v}" for k, v in versions().items()) + ".",
             f"Training: {args.rounds} rounds, eta 0.1, 256 bins; depthwise at depth 8, lossguide with 255 leaves. "
             f"Dataset scale {args.scale:g}; medians of {args.repeats} runs, each in its own process.", "",
             "| dataset | growth | library | prep s | train s | predict s | peak MB | test metric |",
             "|---|---|---|---:|---:|---:|---:|---|"]
    for name, config, library, r in rows:
        if "error" in r:
            lines.append(f"| {name} | {config} | {library} | | | | | error: {r['error']} |")
            continue
        metric = ", ".join(f"{k} {v:.4f}" for k, v in r["metrics"].items())
        lines.append(f"| {name} | {config} | {library} | {r['prep']:.2f} | {r['train']:.2f} | {r['predict']:.3f} | "
                     f"{r['peak_mb']:.0f} | {metric} |")
    lines += ["", "Training time against threads (higgs, lossguide): `threads.svg`.", ""]
    (HERE / "RESULTS.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
