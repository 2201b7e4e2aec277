"""Side-by-side benchmark of lorvane, XGBoost (hist) and LightGBM.

Sections, each measured in fresh worker processes (so peak memory is per run)
on the same data and the same thread count, reported as medians over repeats.
"All CPUs" below means the CPUs this process may run on (its affinity mask, as
`taskset` or a container's cpuset sets it), not the machine's count:
- train: data preparation, training, test prediction, peak memory and test
  metric on eight generated datasets, depthwise and lossguide growth (the
  5,000-column sparse sets depthwise only);
- train_one: the same at one thread, on four of the datasets;
- predict: value and SHAP throughput and single-row latency of a 100-tree,
  depth-6 binary model each library trains itself; and margins of a model of
  that size on wide bag-of-words CSR rows (10,000 and 50,000 columns, 20 and
  100 stored ones a row), lorvane against XGBoost on lorvane's exported trees;
- threads: training time at 1, 2, 4 and all CPUs on the 1M-row datasets;
- builders: the exact and vector-leaf builders, and the approximate method on
  bag-of-words rows, against XGBoost's at 1 and all threads.
- compact: native, compact and XGBoost UBJSON sizes of two lorvane models, and
  compact against full-model margin throughput at 1 and all CPUs.
- online: lorvane's in-place model updates (update cache, approximate and
  exact update, fresh training) on 200k x 50 rows.
- ebm: classic EBM training against InterpretML at 100 and 500 rounds on
  100k x 20 rows, FAST pair selection and EBM inference (ebm_bench.py).
- categorical: training on categorical data (columns of 8 to 5,000 levels)
  against XGBoost's and LightGBM's native categorical support at all CPUs and
  at one thread, binning included; and prediction of a 200-tree categorical
  model at 8, 500, 5,000 and 50,000 levels, lorvane (full and compact model,
  SHAP) against XGBoost on lorvane's own trees exported to it, LightGBM on a
  model of its own (categorical_bench.py); `--categorical-parts` picks the
  training or the prediction rows.
- load: loading a LightGBM text model and an XGBoost UBJSON document of 2,000
  trees with lorvane's importers beside the peers' own loaders, and the memory
  each load adds (load_bench.py).

Results accumulate in OUT/results.json (a run replaces only the sections it
measured) and are rendered to OUT/RESULTS.md and OUT/threads.svg.

    bash bench/run.sh                                # everything, full size
    python bench/run.py --only predict               # one section
    python bench/run.py --only categorical           # the categorical rows alone
    python bench/run.py --scale 0.02 --rounds 20 --repeats 1 --out /tmp/quick
"""

import argparse
import datetime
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
import load_bench  # noqa: E402
import report  # noqa: E402

CONFIGS = {
    # depth-wise against XGBoost depth-wise and LightGBM with `num_leaves` 255 at `max_depth` 8, which grows
    # the same full trees
    "depthwise": {"max_depth": 8, "grow_policy": "depthwise"},
    # loss-guided with 255 leaves against XGBoost lossguide and LightGBM
    "lossguide": {"max_depth": 0, "grow_policy": "lossguide", "max_leaves": 255},
}
# Datasets measured under some of the configurations only: the 5,000-column
# sparse sets track depth-wise histogram work over many rare columns (values,
# and binary indicators of one present value each); the 2,000-column sparse set
# already has a loss-guided row.
DATASET_CONFIGS = {"manycolumns": ("depthwise",), "indicators": ("depthwise",)}
COMMON = {"eta": 0.1, "max_bin": 256}
# Growth used for the thread-scaling runs: the one all three libraries share.
SCALING_CONFIG = "lossguide"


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
    # Binning happens inside every training call: a run of zero rounds
    # measures it, and it is taken off the measured run, so that `train` is
    # boosting alone as it is for the peers (whose binned matrices are built
    # in `prep`).
    binning_start = time.perf_counter()
    lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": 0})
    binning = time.perf_counter() - binning_start
    prep = time.perf_counter() - start
    start = time.perf_counter()
    booster, _ = lv.train({"params": lv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    train = max(time.perf_counter() - start - binning, 0.0)
    start = time.perf_counter()
    pred = booster.predict(dtest, "value")
    predict = time.perf_counter() - start
    return {"prep": prep, "binning": binning, "train": train, "predict": predict}, pred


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
    binning = time.perf_counter() - start
    dtest = xgb.DMatrix(data["x_test"], nthread=threads)
    prep = time.perf_counter() - start
    start = time.perf_counter()
    booster = xgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    start = time.perf_counter()
    pred = booster.predict(dtest)
    predict = time.perf_counter() - start
    return {"prep": prep, "binning": binning, "train": train, "predict": predict}, pred


def run_lightgbm(data, config, threads, rounds):
    import lightgbm as lgb
    task, num_class = str(data["task"]), int(data["num_class"])
    _, objective = objective_of(task, num_class)
    # LightGBM picks row-wise or column-wise histograms itself (its own best setting).
    params = {"objective": objective, "learning_rate": 0.1, "max_bin": 255, "num_leaves": 255,
              "max_depth": config["max_depth"] or -1, "num_threads": threads, "verbose": -1, "min_data_in_leaf": 1,
              "min_sum_hessian_in_leaf": 1.0, "lambda_l2": 1.0}
    if num_class:
        params["num_class"] = num_class
    start = time.perf_counter()
    dtrain = lgb.Dataset(data["x_train"], data["y_train"], group=data.get("group_train"), params=params).construct()
    prep = binning = time.perf_counter() - start
    start = time.perf_counter()
    booster = lgb.train(params, dtrain, rounds)
    train = time.perf_counter() - start
    start = time.perf_counter()
    pred = booster.predict(data["x_test"], num_threads=threads)
    predict = time.perf_counter() - start
    return {"prep": prep, "binning": binning, "train": train, "predict": predict}, pred


RUNNERS = {"lorvane": run_lorvane, "xgboost": run_xgboost, "lightgbm": run_lightgbm}


def peak_resident_mb():
    """This process's peak resident memory. `ru_maxrss` would carry over the
    parent's peak across exec, so the kernel's per-address-space mark is read."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def pin(threads):
    """Restricts this process to `threads` of the CPUs it may use. lorvane sizes
    its pool from the CPUs the process may run on (its prediction has no thread
    parameter), and OpenMP does the same for its defaults: pinned, every library
    runs every phase on at most `threads` CPUs."""
    allowed = sorted(os.sched_getaffinity(0))
    if threads < len(allowed):
        os.sched_setaffinity(0, allowed[:threads])


def worker(job):
    # Before any library starts its thread pool.
    if job.get("pin", True):
        pin(job["threads"])
    if job["kind"] == "predict":
        import predict_bench
        print(json.dumps(predict_bench.run(job)))
        return
    if job["kind"] == "online":
        import online_bench
        print(json.dumps(online_bench.run(job)))
        return
    if job["kind"] == "builders":
        import builders_bench
        result = builders_bench.run(job)
        print(json.dumps({**result, "peak_mb": peak_resident_mb()}))
        return
    if job["kind"] == "categorical":
        import categorical_bench
        print(json.dumps({**categorical_bench.run(job), "peak_mb": peak_resident_mb()}))
        return
    if job["kind"] == "compact":
        import compact_bench
        print(json.dumps(compact_bench.run(job)))
        return
    if job["kind"] == "ebm":
        import ebm_bench
        import lorvane
        settings = argparse.Namespace(rows=job["rows"], rounds=job["rounds"], threads=job["threads"])
        print(json.dumps(ebm_bench.SECTIONS[job["part"]](lorvane, settings)))
        return
    data = datasets.load(job["dataset"], job["scale"])
    times, pred = RUNNERS[job["library"]](data, CONFIGS[job["config"]], job["threads"], job["rounds"])
    metrics = score(str(data["task"]), data["y_test"], np.asarray(pred), data.get("group_test"))
    peak_mb = peak_resident_mb()
    print(json.dumps({**times, "metrics": metrics, "peak_mb": peak_mb}))


def measure(job, repeats, load_retries=0):
    """`measure_once`, repeated up to `load_retries` times (after a pause)
    while the load average before or after the cell exceeds its thread count;
    the cell measured under the lowest load is kept, with its loads."""
    best = None
    for attempt in range(load_retries + 1):
        if attempt:
            time.sleep(30)
        before = os.getloadavg()[0]
        result = measure_once(job, repeats)
        result["load"] = [before, os.getloadavg()[0]]
        if best is None or max(result["load"]) < max(best["load"]):
            best = result
        if "error" in result or max(result["load"]) <= job["threads"]:
            break
    return best


def measure_once(job, repeats):
    """Medians over `repeats` worker processes of every numeric result; other
    fields (the test metrics, deterministic) come from the first run."""
    runs = []
    for _ in range(repeats):
        try:
            # NumPy's BLAS is no library's training path; its idle threads
            # would only spin on the CPUs the measured library runs on.
            env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
            out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True,
                                 text=True, timeout=job["timeout"], env=env)
        except subprocess.TimeoutExpired:
            return {"error": f"no result within {job['timeout']:g} s"}
        if out.returncode != 0:
            return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    result = dict(runs[0])
    for key, value in runs[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            result[key] = statistics.median(r[key] for r in runs)
    return result


def versions(more=()):
    found = {}
    for name in ("lorvane", "xgboost", "lightgbm", "numpy", *more):
        try:
            found[name] = __import__(name).__version__
        except Exception as error:  # a missing peer is reported, not fatal
            found[name] = f"unavailable ({type(error).__name__})"
    return found


def usable_cpus():
    """The CPUs this process may run on. Under a CPU mask `os.cpu_count()`
    still counts the machine's CPUs, while lorvane sizes its pool from the
    mask: a default of the machine's count would hand the peers more threads
    than lorvane has, and more than the CPUs they run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # no affinity call on this platform
        return os.cpu_count() or 1


def cache_sizes():
    """The data caches of the first CPU, from sysfs: e.g. "L2 512 KiB per CPU",
    "L3 32 MiB shared by 8 CPUs"; empty where the system does not say."""
    caches = []
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            kind = (index / "type").read_text().strip()
            level = (index / "level").read_text().strip()
            size = (index / "size").read_text().strip()
            shared = (index / "shared_cpu_list").read_text().strip()
        except OSError:
            continue
        if kind == "Instruction" or not size.endswith("K"):
            continue
        kib = int(size[:-1])
        amount = f"{kib // 1024} MiB" if kib % 1024 == 0 else f"{kib} KiB"
        cpus = sum(int(b) - int(a) + 1 if "-" in part else 1
                   for part in shared.split(",") for a, _, b in [part.partition("-")])
        caches.append(f"L{level} {amount} " + ("per CPU" if cpus == 1 else f"shared by {cpus} CPUs"))
    return caches


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def section_meta(args, more_versions=(), **settings):
    # "cpus" is the usable count, the one the default thread counts come from.
    return {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "machine": cpu_name(),
            "cpus": usable_cpus(), "logical_cpus": os.cpu_count(), "versions": versions(more_versions),
            "scale": args.scale, "repeats": args.repeats,
            "timeout": args.timeout, "pinned": not args.no_pin, "load_average": [os.getloadavg()[0]], **settings}


def finish(meta):
    meta["load_average"].append(os.getloadavg()[0])
    return meta


def log(*parts):
    print(*parts, flush=True)


def run_train(args, libraries, threads=None, names=None):
    threads = threads or args.threads
    meta = section_meta(args, rounds=args.rounds, threads=threads)
    rows = []
    for name in names or args.datasets:
        datasets.ensure_cached(name, args.scale)
        for config in DATASET_CONFIGS.get(name, CONFIGS):
            for library in libraries:
                job = {"kind": "train", "library": library, "dataset": name, "config": config,
                       "threads": threads, "rounds": args.rounds, "scale": args.scale,
                       "timeout": args.timeout, "pin": not args.no_pin}
                result = measure(job, args.repeats, args.load_retries)
                log("train", name, config, library, result)
                rows.append({"dataset": name, "config": config, "library": library, **result})
    return finish(meta), rows


def run_train_one(args, libraries):
    return run_train(args, libraries, threads=1, names=args.one_thread_datasets)


def run_predict(args, libraries):
    meta = section_meta(args, threads=args.threads, shap_rows=args.shap_rows, latency_calls=args.latency_calls)
    datasets.ensure_cached("higgs", args.scale)
    rows = []
    for library in libraries:
        job = {"kind": "predict", "library": library, "threads": args.threads, "scale": args.scale,
               "shap_rows": args.shap_rows, "latency_calls": args.latency_calls, "timeout": args.timeout,
               "pin": not args.no_pin}
        result = measure(job, args.repeats)
        log("predict", library, result)
        rows.append({"library": library, **result})
    # Wide sparse rows: lorvane against XGBoost on lorvane's exported trees.
    import predict_bench
    for cols, per_row in predict_bench.WIDE_CASES:
        for library in [name for name in libraries if name in ("lorvane", "xgboost")]:
            job = {"kind": "predict", "part": "wide", "library": library, "cols": cols, "per_row": per_row,
                   "threads": args.threads, "scale": args.scale, "timeout": args.timeout, "pin": not args.no_pin}
            result = measure(job, args.repeats, args.load_retries)
            log("predict wide", cols, per_row, library, result)
            rows.append({"part": "wide", "library": library, "cols": cols, "per_row": per_row, **result})
    return finish(meta), rows


def run_threads(args, libraries):
    counts = args.scaling_threads
    meta = section_meta(args, rounds=args.scaling_rounds, thread_counts=counts, config=SCALING_CONFIG)
    rows = []
    for name in args.scaling_datasets:
        datasets.ensure_cached(name, args.scale)
        for library in libraries:
            for threads in counts:
                job = {"kind": "train", "library": library, "dataset": name, "config": SCALING_CONFIG,
                       "threads": threads, "rounds": args.scaling_rounds, "scale": args.scale,
                       "timeout": args.timeout, "pin": not args.no_pin}
                result = measure(job, args.repeats, args.load_retries)
                row = {"dataset": name, "library": library, "threads": threads, "load": result["load"]}
                row.update({key: result[key] for key in ("binning", "train") if key in result}
                           if "train" in result else {"error": result["error"]})
                log("threads", row)
                rows.append(row)
    return finish(meta), rows


def run_builders(args, libraries):
    import builders_bench
    counts = sorted({1, usable_cpus()})
    meta = section_meta(args, rounds=args.builder_rounds, thread_counts=counts)
    rows = []
    for case in builders_bench.CASES:
        for library in [name for name in libraries if name in ("lorvane", "xgboost")]:
            for threads in counts:
                job = {"kind": "builders", "library": library, "case": case, "threads": threads,
                       "rounds": args.builder_rounds, "scale": args.scale, "timeout": args.timeout,
                       "pin": not args.no_pin}
                result = measure(job, args.repeats)
                log("builders", case, library, threads, result)
                rows.append({"case": case, "library": library, "threads": threads, **result})
    return finish(meta), rows


def run_compact(args, libraries):
    import compact_bench
    counts = sorted({1, usable_cpus()})
    meta = section_meta(args, thread_counts=counts)
    datasets.ensure_cached("higgs", args.scale)
    rows = []
    for model in compact_bench.MODELS:
        for threads in counts:
            job = {"kind": "compact", "model": model, "threads": threads, "scale": args.scale,
                   "timeout": args.timeout, "pin": not args.no_pin}
            result = measure(job, args.repeats)
            log("compact", model, threads, result)
            rows.append({"library": "lorvane", "model": model, "threads": threads, **result})
    return finish(meta), rows


def run_categorical(args, libraries):
    counts = sorted({1, args.threads})
    meta = section_meta(args, rounds=args.categorical_rounds, thread_counts=counts, shap_rows=args.shap_rows,
                        caches=cache_sizes())
    parts = args.categorical_parts.split(",")
    rows = []
    for name in datasets.CATEGORICAL_TRAIN if "train" in parts else []:
        datasets.ensure_cached(name, args.scale)
        for threads in counts:
            for library in libraries:
                job = {"kind": "categorical", "part": "train", "library": library, "dataset": name,
                       "threads": threads, "rounds": args.categorical_rounds, "scale": args.scale,
                       "timeout": args.timeout, "pin": not args.no_pin}
                result = measure(job, args.repeats, args.load_retries)
                log("categorical train", name, library, threads, result)
                rows.append({"part": "train", "dataset": name, "library": library, "threads": threads, **result})
    for levels in datasets.CATEGORICAL_PREDICT_LEVELS if "predict" in parts else []:
        datasets.ensure_cached(f"catpredict{levels}", args.scale)
        for threads in counts:
            for library in libraries:
                job = {"kind": "categorical", "part": "predict", "library": library, "levels": levels,
                       "threads": threads, "scale": args.scale, "shap_rows": args.shap_rows,
                       "timeout": args.timeout, "pin": not args.no_pin}
                result = measure(job, args.repeats, args.load_retries)
                log("categorical predict", levels, library, threads, result)
                rows.append({"part": "predict", "dataset": f"catpredict{levels}", "levels": levels,
                             "library": library, "threads": threads, **result})
    return finish(meta), rows


def run_online(args, libraries):
    meta = section_meta(args, threads=args.threads)
    job = {"kind": "online", "library": "lorvane", "threads": args.threads, "scale": args.scale,
           "timeout": args.timeout, "pin": not args.no_pin}
    result = measure(job, args.repeats)
    log("online", result)
    return finish(meta), [{"library": "lorvane", **result}]


# Classic EBM training is measured at these round counts whatever `--rounds` says:
# the short run shows the fixed costs (binning, bags), the long one the rounds.
EBM_ROUNDS = (100, 500)


def run_ebm(args, libraries):
    import ebm_bench
    rows = max(1000, int(ebm_bench.ROWS * args.scale))
    meta = section_meta(args, more_versions=("interpret",), threads=args.threads, rows=rows, rounds=list(EBM_ROUNDS))
    # FAST and inference are lorvane-only figures of secondary interest: one run each.
    parts = [("classic", rounds, args.repeats, args.load_retries) for rounds in EBM_ROUNDS]
    parts += [("fast", None, 1, 0), ("inference", None, 1, 0)]
    out = []
    for part, rounds, repeats, load_retries in parts:
        job = {"kind": "ebm", "part": part, "rounds": rounds, "rows": rows, "threads": args.threads,
               "timeout": args.timeout, "pin": not args.no_pin}
        result = measure(job, repeats, load_retries)
        if "lorvane_s" in result:
            # The medians of the two times, not the median of the runs' ratios.
            result["ratio"] = result["lorvane_s"] / result["interpret_s"]
        log("ebm", part, rounds, result)
        out.append({"library": "lorvane", "part": part, **result, "rounds": rounds})
    return finish(meta), out


def run_load(args, libraries):
    # The loads run in processes of load_bench's own, not pinned: loading has no
    # thread parameter to match.
    meta = section_meta(args, trees=args.load_trees, pinned=False)
    load_bench.build_models(args.load_cache, args.load_trees)
    rows = []
    for name, (file, _) in load_bench.LOADERS.items():
        before = os.getloadavg()[0]
        try:
            result = load_bench.measure(args.load_cache, name, args.repeats, args.load_trees)
        except subprocess.CalledProcessError as error:
            result = {"error": (error.stderr.strip().splitlines() or ["failed"])[-1]}
        result["load"] = [before, os.getloadavg()[0]]
        log("load", name, result)
        rows.append({"library": name.split()[0].lower(), "loader": name, "file": file, **result})
    return finish(meta), rows


def thread_counts(text):
    cpus = usable_cpus()
    counts = {cpus if part == "all" else int(part) for part in text.split(",")}
    return sorted(n for n in counts if 1 <= n <= cpus)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--only", default=",".join(report.SECTIONS),
                        help="sections to run, comma-separated: train, train_one, predict, threads, builders, "
                             "compact, online, ebm, load, categorical (default: all)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full dataset sizes")
    parser.add_argument("--rounds", type=int, default=300,
                        help="boosting rounds of the training section (the ebm section always runs 100 and 500)")
    parser.add_argument("--repeats", type=int, default=3, help="runs per measurement, each in its own process")
    parser.add_argument("--threads", type=int, default=usable_cpus(),
                        help="threads of the training and prediction sections (default: the CPUs this "
                             "process may use, %(default)s here)")
    parser.add_argument("--load-retries", type=int, default=2,
                        help="reruns of a cell measured while the load average exceeded its thread count")
    parser.add_argument("--datasets", default=",".join(datasets.NAMES), help="datasets of the training section")
    parser.add_argument("--one-thread-datasets", default="higgs,regression,ranking,indicators",
                        help="datasets of the one-thread training section (train_one)")
    parser.add_argument("--libraries", default="lorvane,xgboost,lightgbm")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds allowed for one measured run")
    parser.add_argument("--scaling-datasets", default="higgs,regression", help="datasets of the threads section")
    parser.add_argument("--scaling-threads", default="1,2,4,all",
                        help="thread counts of the threads section (all: the CPUs this process may use; counts "
                             "above that are dropped)")
    parser.add_argument("--scaling-rounds", type=int,
                        help="boosting rounds of the threads section (default: --rounds, at most 100: the "
                             "efficiency hardly depends on it, and 8-thread OpenMP runs here are slow)")
    parser.add_argument("--categorical-rounds", type=int, default=50,
                        help="boosting rounds of the categorical section's training rows")
    parser.add_argument("--categorical-parts", default="train,predict",
                        help="rows of the categorical section to run: train, predict or both (the others are "
                             "kept from earlier runs of the same settings)")
    parser.add_argument("--builder-rounds", type=int, default=100, help="boosting rounds of the builders section")
    parser.add_argument("--shap-rows", type=int, default=20_000, help="rows of the SHAP throughput measurement")
    parser.add_argument("--latency-calls", type=int, default=2000, help="single-row calls per latency measurement")
    parser.add_argument("--load-trees", type=int, default=load_bench.TREES,
                        help="trees of the models the load section loads")
    parser.add_argument("--load-cache", type=Path, default=load_bench.CACHE,
                        help="directory where the load section keeps the models it builds")
    parser.add_argument("--no-pin", action="store_true", help="do not pin workers to as many CPUs as threads")
    parser.add_argument("--out", type=Path, default=HERE,
                        help="directory of results.json, RESULTS.md and threads.svg (default: bench/)")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    sections = args.only.split(",")
    unknown = set(sections) - set(report.SECTIONS)
    if unknown:
        parser.error(f"unknown section(s) {', '.join(sorted(unknown))}; expected train, train_one, predict, threads, builders, "
                     "compact, online, ebm, load or categorical")
    args.datasets = args.datasets.split(",")
    args.one_thread_datasets = args.one_thread_datasets.split(",")
    args.scaling_datasets = args.scaling_datasets.split(",")
    for name in args.datasets + args.one_thread_datasets + args.scaling_datasets:
        if name not in datasets.NAMES:
            parser.error(f"unknown dataset {name}; expected one of {', '.join(datasets.NAMES)}")
    args.scaling_threads = thread_counts(args.scaling_threads)
    if args.scaling_rounds is None:
        args.scaling_rounds = min(args.rounds, 100)
    libraries = args.libraries.split(",")
    args.out.mkdir(parents=True, exist_ok=True)
    store = args.out / "results.json"

    runners = {"train": run_train, "train_one": run_train_one, "predict": run_predict, "threads": run_threads, "builders": run_builders,
               "compact": run_compact, "online": run_online, "ebm": run_ebm, "load": run_load,
               "categorical": run_categorical}
    for section in report.SECTIONS:
        if section not in sections:
            continue
        meta, rows = runners[section](args, libraries)
        # Saved after each section, so an interrupted run keeps what it finished.
        results = report.load(store)
        report.merge(results, section, meta, rows)
        report.save(store, results)

    results = report.load(store)
    if "threads" in results:
        report.plot_threads(results["threads"], args.out / "threads.svg")
    text = report.render(results, "threads.svg")
    (args.out / "RESULTS.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
