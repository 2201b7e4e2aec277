"""Benchmark results: the JSON store, RESULTS.md and the thread-scaling plot.

`results.json` holds one entry per section ("train", "predict", "threads", ...),
each with the settings of the run that produced it and its rows. A run
replaces only the sections it measured; when its settings equal the stored
section's, rows are merged by key so a run on a subset of datasets or
libraries updates those rows and keeps the others. RESULTS.md and the plot
are always rendered from the whole store, so a partial run loses nothing.
"""

import json
import math
import os

SECTIONS = ("train", "train_one", "predict", "threads", "builders", "compact", "online", "ebm", "load", "categorical")

# The fields that identify a row within its section (a row without one of them
# has None there).
KEYS = {"train": ("dataset", "config", "library"), "train_one": ("dataset", "config", "library"),
        "predict": ("part", "library", "cols", "per_row"),
        "threads": ("dataset", "library", "threads"), "builders": ("case", "library", "threads"),
        "compact": ("model", "threads"), "online": ("library",), "ebm": ("part", "rounds"), "load": ("loader",),
        "categorical": ("part", "dataset", "library", "threads")}

# Settings that must agree for two runs' rows to share one table.
SETTINGS = ("scale", "rounds", "repeats", "threads", "thread_counts", "config", "shap_rows", "latency_calls",
            "pinned", "rows", "trees")

LIBRARY_ORDER = {"lorvane": 0, "xgboost": 1, "lightgbm": 2}
DATASET_ORDER = {"higgs": 0, "regression": 1, "multiclass": 2, "sparse": 3, "ranking": 4, "categorical": 5,
                 "categorical500": 6, "categorical5000": 7, "catpredict8": 8, "catpredict500": 9,
                 "catpredict5000": 10, "catpredict50000": 11}
CONFIG_ORDER = {"depthwise": 0, "lossguide": 1}
CASE_ORDER = {"exact": 0, "vector_leaf": 1}
PART_ORDER = {"classic": 0, "fast": 1, "inference": 2, "train": 3, "predict": 4}
# Each importer beside the peer loader of the same file.
LOADER_ORDER = {"lorvane lightgbm": 0, "LightGBM": 1, "lorvane xgboost-ubjson": 2, "XGBoost": 3}


def load(path):
    if path.exists():
        return json.loads(path.read_text())
    return {}


def save(path, results):
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")
    os.replace(partial, path)


def merge(results, section, meta, rows):
    rows = [{"date": meta["date"], **r} for r in rows]
    old = results.get(section)
    same = old is not None and all(old["meta"].get(k) == meta.get(k) for k in SETTINGS)
    if same:
        key = KEYS[section]
        fresh = {tuple(r.get(k) for k in key) for r in rows}
        rows = [r for r in old["rows"] if tuple(r.get(k) for k in key) not in fresh] + rows
    results[section] = {"meta": meta, "rows": sort_rows(section, rows)}


def sort_rows(section, rows):
    def order(r):
        return (PART_ORDER.get(r.get("part"), 99), r.get("cols") or 0, r.get("per_row") or 0, r.get("rounds") or 0,
                LOADER_ORDER.get(r.get("loader"), 99),
                CASE_ORDER.get(r.get("case"), 99), DATASET_ORDER.get(r.get("dataset"), 99),
                CONFIG_ORDER.get(r.get("config"), 99),
                LIBRARY_ORDER.get(r["library"], 99), r.get("threads", 0))
    return sorted(rows, key=lambda r: (r.get("model", ""), order(r)))


# --- RESULTS.md ---------------------------------------------------------------------


def run_line(meta, rows):
    versions = ", ".join(f"{k} {v}" for k, v in meta["versions"].items())
    load = meta.get("load_average")
    load_text = f"; load average before/after {load[0]:.1f}/{load[1]:.1f}" if load else ""
    source = f" ({meta['source']})" if meta.get("source") else ""
    earlier = sorted({r["date"] for r in rows if r.get("date", meta["date"]) != meta["date"]})
    earlier_text = f" Rows this run did not measure come from the run(s) of {', '.join(earlier)}." if earlier else ""
    return f"Run {meta['date']}{source}: {versions}{load_text}.{earlier_text}"


def number(value, digits):
    return "n/a" if value is None or (isinstance(value, float) and math.isnan(value)) else f"{value:.{digits}f}"


def rate(value):
    if value is None:
        return "n/a"
    if value >= 1e6:
        return f"{value / 1e6:.2f} M"
    if value >= 1e3:
        return f"{value / 1e3:.1f} k"
    return f"{value:.0f}"


def micro(value):
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"


def train_section(section, title="Training"):
    meta, lines = section["meta"], []
    lines += [f"## {title}", "",
              f"{meta['rounds']} rounds, eta 0.1, 256 bins; depthwise at depth 8 (LightGBM `num_leaves` 255 at "
              f"`max_depth` 8, the same full trees), lossguide with 255 leaves (LightGBM `num_leaves` 255). "
              f"Dataset scale {meta['scale']:g}; {meta['threads']} thread{'s' if meta['threads'] != 1 else ''}; medians of "
              f"{meta['repeats']} runs, each "
              "in its own process. prep: building the library's matrices, binning included; binning: the training "
              "matrix's binning alone; train: boosting alone; vs peer: lorvane's train time over the faster peer's "
              "on the same row; predict: the test set; load: the load average before and after the cell.",
              "", run_line(meta, section["rows"]), "",
              "| dataset | growth | library | prep s | binning s | train s | vs peer | predict s | peak MB | "
              "test metric | load |",
              "|---|---|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in section["rows"]:
        head = f"| {r['dataset']} | {r['config']} | {r['library']} |"
        if "error" in r:
            lines.append(f"{head} | | | | | | error: {r['error']} | |")
            continue
        metric = ", ".join(f"{k} {v:.4f}" for k, v in r["metrics"].items())
        load = "/".join(f"{x:.1f}" for x in r.get("load", []))
        lines.append(f"{head} {number(r['prep'], 2)} | {number(r.get('binning'), 2)} | {number(r['train'], 2)} | "
                     f"{peer_ratio(section['rows'], r)} | {number(r['predict'], 3)} | {number(r.get('peak_mb'), 0)} | "
                     f"{metric} | {load} |")
    return lines


def peer_ratio(rows, row):
    """lorvane's boosting time over the faster peer's on the same dataset and
    growth, for lorvane's rows; blank elsewhere or without a peer result."""
    if row["library"] != "lorvane":
        return ""
    peers = [r["train"] for r in rows if r["library"] != "lorvane" and "train" in r
             and r["dataset"] == row["dataset"] and r["config"] == row["config"]]
    if not peers or min(peers) <= 0:
        return ""
    return f"{row['train'] / min(peers):.2f}×"


def predict_section(section):
    meta, lines = section["meta"], []
    library_rows = [r for r in section["rows"] if r.get("part") != "wide"]
    rows = [r for r in library_rows if "error" not in r]
    n_rows = rows[0]["rows"] if rows else "?"
    shap_rows = rows[0]["shap_rows"] if rows else meta["shap_rows"]
    lines += ["## Prediction", "",
              "Each library trains its own binary model of 100 trees of depth 6 (eta 0.1) on the higgs-like data "
              f"(scale {meta['scale']:g}) and predicts with {meta['threads']} threads. Values: every row of the "
              f"dataset ({n_rows:,} rows) in one call; SHAP contributions: the first {shap_rows:,} rows. Latency: one "
              f"row from NumPy per call, median (99th percentile) over {meta['latency_calls']:,} calls, including "
              "the DMatrix lorvane and XGBoost build around the row. Calls: lorvane `predict(DMatrix.dense(...), "
              "\"value\" | \"contribs\")`; XGBoost `inplace_predict` | `predict(DMatrix, pred_contribs=True)`; "
              "LightGBM `predict` | `predict(pred_contrib=True)`. Medians of "
              f"{meta['repeats']} runs, each in its own process. SHAP check: largest |row sum of contributions - "
              "raw margin|; 1-row check: largest difference between one-row and batch outputs (values and SHAP) "
              "on the first 50 rows.", "", run_line(meta, library_rows), "",
              "| library | test AUC | values s | values rows/s | SHAP s | SHAP rows/s | value latency µs | "
              "SHAP latency µs | SHAP check | 1-row check |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in library_rows:
        if "error" in r:
            lines.append(f"| {r['library']} | | | | | | | | | error: {r['error']} |")
            continue
        lines.append(f"| {r['library']} | {r['auc']:.4f} | {r['values_s']:.3f} | {rate(r['values_rows_per_s'])} | "
                     f"{r['shap_s']:.3f} | {rate(r['shap_rows_per_s'])} | "
                     f"{micro(r['value_latency_us'])} ({micro(r['value_latency_p99_us'])}) | "
                     f"{micro(r['shap_latency_us'])} ({micro(r['shap_latency_p99_us'])}) | {r['shap_additivity']:.1e} | "
                     f"{r['single_row_error']:.1e} |")
    return lines + wide_predict_lines(meta, [r for r in section["rows"] if r.get("part") == "wide"])


def wide_predict_lines(meta, rows):
    if not rows:
        return []
    n_rows = next((r["rows"] for r in rows if "rows" in r), "?")
    lines = ["", "### Wide sparse rows", "",
             f"Margins of {n_rows:,} bag-of-words CSR rows (each storing 1.0 at its columns, drawn with a Zipf-like "
             "popularity) from a 100-tree depth-6 binary model that lorvane trains on as many such rows, with "
             f"{meta['threads']} threads: lorvane `predict(DMatrix.csr(...), \"margin\")`, the matrix built inside "
             "the timed call (walk: on a matrix built beforehand); XGBoost `inplace_predict(csr, "
             "predict_type=\"margin\")` on lorvane's trees loaded "
             "from its \"xgboost-ubjson\" export. Each time the median of 7 calls after a warm-up, then the median "
             f"over {meta['repeats']} runs, each in its own process. vs XGBoost: lorvane's time over XGBoost's; "
             "difference: the largest |lorvane margin - XGBoost margin|.", "",
             "| columns | stored a row | library | margins s | vs XGBoost | walk s | vs XGBoost | difference | load |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        if "error" in r:
            lines.append(f"| {r['cols']:,} | {r['per_row']} | {r['library']} | | | | | | error: {r['error']} |")
            continue
        peer = next((p for p in rows if p["library"] == "xgboost" and p["cols"] == r["cols"]
                     and p["per_row"] == r["per_row"] and "error" not in p), None)
        ours = peer is not None and r["library"] == "lorvane"
        ratio = f"{r['margins_s'] / peer['margins_s']:.2f}" if ours else ""
        walk = f"{r['walk_s']:.4f}" if "walk_s" in r else ""
        walk_ratio = f"{r['walk_s'] / peer['margins_s']:.2f}" if ours and "walk_s" in r else ""
        difference = f"{r['margin_difference']:.1e}" if "margin_difference" in r else ""
        load = "/".join(f"{value:.1f}" for value in r.get("load", []))
        lines.append(f"| {r['cols']:,} | {r['per_row']} | {r['library']} | {r['margins_s']:.4f} | {ratio} | {walk} | "
                     f"{walk_ratio} | {difference} | {load} |")
    return lines


def categorical_section(section):
    meta, lines = section["meta"], []
    rows = section["rows"]
    train = [r for r in rows if r["part"] == "train"]
    predict = [r for r in rows if r["part"] == "predict"]
    lines += ["## Categorical data", "",
              "Each library with its native categorical support and its own categorical settings. lorvane: the "
              "DMatrix's `categorical` columns, one bin per category, `max_cat_to_onehot` 4 and "
              "`max_cat_threshold` 64 (fixed). XGBoost (hist): pandas categorical columns with "
              "`enable_categorical`, one bin per category, its defaults `max_cat_to_onehot` 4 and "
              "`max_cat_threshold` 64. LightGBM: `categorical_feature` with its defaults `max_cat_to_onehot` 4, "
              "`max_cat_threshold` 32, `cat_smooth` 10, `cat_l2` 10 and `min_data_per_group` 100; it bins a "
              "categorical column from its 200,000-row binning sample, a bin per level from the most frequent "
              "down until the levels cover 99% of the sample and `max_bin` (255) bins are reached, stopping at "
              "the first level of fewer than 3 sampled rows (`min_data_in_bin`): rare levels get no bin of their "
              "own (at scale 1 it makes 486 bins of the 500-level columns and 4,767 to 4,770 of the 5,000-level "
              "ones). Numeric columns: `max_bin` 256 (LightGBM 255). "
              f"Training: binary, {meta['rounds']} rounds, depth 8 (LightGBM `num_leaves` 255 at `max_depth` 8), "
              "eta 0.1, `lambda` 1 and `min_child_weight` 1 (LightGBM `lambda_l2` 1, `min_sum_hessian_in_leaf` 1, "
              "`min_data_in_leaf` 1), timed from the NumPy arrays (XGBoost: the pandas frame) to the trained "
              "model, binning included; vs peer: lorvane's time over the faster peer's on the same dataset and "
              "threads. "
              "Category levels follow a Zipf-like popularity; 1% of the categorical cells are missing. "
              f"Dataset scale {meta['scale']:g}; medians of {meta['repeats']} runs, each in its own process.",
              "", run_line(meta, rows), "",
              "| dataset | threads | library | train s | vs peer | test AUC | peak MB | load |",
              "|---|---:|---|---:|---:|---:|---:|---|"]
    titles = {"categorical": "8, 50, 500, 5000 levels + 8 numeric", "categorical500": "2 × 500 levels + 8 numeric",
              "categorical5000": "2 × 5000 levels + 8 numeric"}
    for r in train:
        head = f"| {titles.get(r['dataset'], r['dataset'])} | {r['threads']} | {r['library']} |"
        if "error" in r:
            lines.append(f"{head} | | | | error: {r['error']} |")
            continue
        peers = [p["train"] for p in train if p["library"] != "lorvane" and "train" in p
                 and p["dataset"] == r["dataset"] and p["threads"] == r["threads"]]
        ratio = f"{r['train'] / min(peers):.2f}×" if r["library"] == "lorvane" and peers and min(peers) > 0 else ""
        load = "/".join(f"{x:.1f}" for x in r.get("load", []))
        lines.append(f"{head} {number(r['train'], 2)} | {ratio} | {r['auc']:.4f} | {number(r.get('peak_mb'), 0)} | "
                     f"{load} |")
    lines += ["", "Prediction: one categorical column of L levels and 5 numeric ones (200k rows at scale 1); lorvane "
              "trains 200 trees of depth 6 (eta 0.1) and exports them as an XGBoost JSON document, which XGBoost "
              "loads: XGBoost's rows predict lorvane's trees (`inplace_predict` on a pandas frame with a categorical "
              "column; `predict(DMatrix, pred_contribs=True)`). LightGBM trains its own model of that size. Values: "
              f"every row in one call; SHAP: the first {meta['shap_rows']:,} rows. lorvane's calls build the "
              "DMatrix from NumPy inside the timing; compact: the same trees as a `CompactModel`. vs XGBoost: "
              "lorvane's time over XGBoost's on the same trees. check: largest |difference| from lorvane's own "
              "outputs (XGBoost: values, SHAP; lorvane: compact values, SHAP row sums against the margin). load: "
              "the load average before/after the cell; a cell run under a load above its thread count is rerun "
              "and the run under the lowest load kept."
              + (f" The machine's data caches: {', '.join(meta['caches'])}." if meta.get("caches") else ""), "",
              "| levels | threads | library | test AUC | values s | values rows/s | compact s | vs XGBoost | SHAP s | "
              "SHAP rows/s | SHAP vs XGBoost | check | load |",
              "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in predict:
        head = f"| {r['levels']} | {r['threads']} | {r['library']} |"
        if "error" in r:
            lines.append(f"{head} | | | | | | | | | error: {r['error']} | |")
            continue
        xgb = next((p for p in predict if p["library"] == "xgboost" and p["levels"] == r["levels"]
                    and p["threads"] == r["threads"] and "values_s" in p), None)
        value_ratio = shap_ratio = ""
        if r["library"] == "lorvane" and xgb:
            value_ratio = f"{r['values_s'] / xgb['values_s']:.2f}× ({r['compact_s'] / xgb['values_s']:.2f}× compact)"
            shap_ratio = f"{r['shap_s'] / xgb['shap_s']:.2f}×"
        if r["library"] == "lorvane":
            check = f"compact {r['compact_error']:.1e}, SHAP sum {r['shap_additivity']:.1e}"
        elif r["library"] == "xgboost":
            check = f"values {r['value_difference']:.1e}, SHAP {r['shap_difference']:.1e}"
        else:
            check = ""
        compact = number(r.get("compact_s"), 3) if "compact_s" in r else ""
        load = "/".join(f"{x:.1f}" for x in r.get("load", []))
        lines.append(f"{head} {r['auc']:.4f} | {r['values_s']:.3f} | {rate(r['rows'] / r['values_s'])} | {compact} | "
                     f"{value_ratio} | {r['shap_s']:.3f} | {rate(r['shap_rows'] / r['shap_s'])} | {shap_ratio} | "
                     f"{check} | {load} |")
    loaded = [f"{r['levels']:,} levels at {r['threads']} thread{'s' if r['threads'] > 1 else ''} ({r['library']})"
              for r in predict if max(r.get("load", [0.0])) > r["threads"]]
    if loaded:
        lines += ["", "Measured under a load above the cell's thread count even after the rerun: "
                  + ", ".join(loaded) + "."]
    return lines


def compact_section(section):
    meta, lines = section["meta"], []
    lines += ["## Compact model", "",
              "Two binary models of lorvane's own, both depth 6: 300 trees on 50 continuous features, and the "
              "prediction section's 100 trees on the higgs-like data (scale "
              f"{meta['scale']:g}). Sizes in bytes: the native file (`save(\"binary\")`), the compact file, the "
              "\"xgboost-ubjson\" export and XGBoost's own `save_raw(\"ubj\")` of that export (the same trees). "
              "Throughput: raw margins of every row, `CompactModel.predict(data, True)` against "
              "`Booster.predict(data, \"margin\")`, best of three calls, the worker pinned to the thread count; "
              "\"equal\" checks the two agree bit for bit.", "", run_line(meta, section["rows"]), "",
              "| model | threads | native | compact | compact / native | UBJSON export | XGBoost ubj | "
              "compact / XGBoost | Booster rows/s | compact rows/s | compact / Booster | equal |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]

    def size(value):
        return "n/a" if value is None else f"{value:,}"

    for r in section["rows"]:
        if "error" in r:
            lines.append(f"| {r['model']} | {r['threads']} | | | | | | | | | | error: {r['error']} |")
            continue
        xgb = r.get("xgboost_ubj_bytes")
        lines.append(f"| {r['model']} | {r['threads']} | {size(r['native_bytes'])} | {size(r['compact_bytes'])} | "
                     f"{r['compact_bytes'] / r['native_bytes']:.2f} | {size(r.get('ubjson_bytes'))} | {size(xgb)} | "
                     f"{'n/a' if not xgb else format(r['compact_bytes'] / xgb, '.3f')} | "
                     f"{rate(r['booster_rows_per_s'])} | {rate(r['compact_rows_per_s'])} | "
                     f"{r['compact_rows_per_s'] / r['booster_rows_per_s']:.2f} | {'yes' if r['bit_equal'] else 'NO'} |")
    errors = sorted({r["ubjson_error"] for r in section["rows"] if r.get("ubjson_error")})
    if errors:
        lines += ["", f"UBJSON sizes n/a: {errors[0]}"]
    return lines


def scaling_table(rows):
    """{(dataset, library): {threads: seconds or None}} and the thread counts."""
    table, counts = {}, set()
    for r in rows:
        counts.add(r["threads"])
        table.setdefault((r["dataset"], r["library"]), {})[r["threads"]] = r.get("train")
    return table, sorted(counts)


def threads_section(section, plot_name):
    meta, lines = section["meta"], []
    table, counts = scaling_table(section["rows"])
    scaled = [n for n in counts if n > 1]
    lines += ["## Thread scaling", "",
              f"Training seconds ({meta['config']}, {meta['rounds']} rounds, dataset scale {meta['scale']:g}, "
              f"medians of {meta['repeats']} runs) at each thread count; efficiency t1 / (n · tn), 1.00 being "
              f"linear. Plot: `{plot_name}`.", "", run_line(meta, section["rows"]), "",
              "| dataset | library | " + " | ".join(f"{n} thr s" for n in counts) + " | "
              + " | ".join(f"eff. {n}" for n in scaled) + " |",
              "|---|---|" + "---:|" * (len(counts) + len(scaled))]
    for (dataset, library), times in table.items():
        cells = [number(times.get(n), 2) for n in counts]
        t1 = times.get(1)
        for n in scaled:
            tn = times.get(n)
            cells.append(number(t1 / (n * tn), 2) if t1 and tn else "n/a")
        lines.append(f"| {dataset} | {library} | " + " | ".join(cells) + " |")
    errors = [r for r in section["rows"] if "error" in r]
    if errors:
        lines.append("")
        lines += [f"- {r['dataset']}, {r['library']}, {r['threads']} threads: {r['error']}" for r in errors]
    return lines


def builders_section(section):
    meta, lines = section["meta"], []
    lines += ["## Other tree builders", "",
              "exact: dense rows x 50 features (100k rows at scale 1) with 5% missing cells, squared error, depth 6, "
              "against XGBoost `tree_method=\"exact\"`; vector_leaf: dense rows x 50 (200k at scale 1) with 4 "
              "targets, depth 6, 256 bins, against XGBoost `multi_strategy=\"multi_output_tree\"`; both "
              f"{meta['rounds']} rounds at eta 0.1, train is boosting alone. approx_bow: bag-of-words CSR, 40k "
              "rows (at scale 1) x 10,000 columns with about 100 stored ones a row at Zipf-like column "
              "frequencies, binary logistic, depth 6, 30 rounds, against XGBoost `tree_method=\"approx\"`; train "
              f"is the whole training call. Dataset scale {meta['scale']:g}, medians of {meta['repeats']} runs, "
              "each in its own process.", "", run_line(meta, section["rows"]), "",
              "| case | library | threads | train s | peak MB | test metric |", "|---|---|---:|---:|---:|---:|"]
    for r in section["rows"]:
        head = f"| {r['case']} | {r['library']} | {r['threads']} |"
        if "error" in r:
            lines.append(f"{head} | | error: {r['error']} |")
            continue
        metric = f"AUC {number(r['auc'], 4)}" if "auc" in r else f"RMSE {number(r.get('rmse'), 4)}"
        lines.append(f"{head} {number(r['train'], 2)} | {number(r.get('peak_mb'), 0)} | {metric} |")
    return lines


def online_section(section):
    meta, lines = section["meta"], []
    lines += ["## Online updates", "",
              "lorvane only: a 100-tree, depth-6 model (64 bins) on 200k x 50 rows at scale 1, then 1% of the rows "
              f"added and 1% deleted. Dataset scale {meta['scale']:g}; {meta['threads']} threads; medians of "
              f"{meta['repeats']} runs. cache: building the approximate mode's statistics and the memory they "
              "take; approximate: the update at tolerance 0.5 (its report: nodes kept, subtrees regrown, rows "
              "refreshed), then one adding and deleting 0.1% (approximate 0.1%); exact: the 1% change by "
              "retraining; fresh: training on the changed data; test RMSE: both models after the 1% change, on new rows. The approximate update corrects, tree by tree, "
              "every node a changed row reaches (its sums, and its histogram in ranges of features, in parallel) "
              "and ranks the node's split among the candidates of its corrected histogram; a subtree whose split "
              "lost its place is regrown on its own rows. It still reads the whole histogram of every node a "
              "changed row reaches, and a regrowth near a root refreshes every row below it for the later trees, "
              "whose changes then reach every node.",
              "", run_line(meta, section["rows"]), "",
              "| rows | cache s | cache MB | approximate s | approximate 0.1% s | exact s | fresh s | "
              "approximate / exact | 0.1% / exact | report | test RMSE approximate / exact |",
              "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in section["rows"]:
        if "error" in r:
            lines.append(f"| | | | | | | | | | error: {r['error']} | |")
            continue
        small = r.get("approximate_small_s")
        rmse_pair = (f"{number(r['approximate_rmse'], 4)} / {number(r['exact_rmse'], 4)}"
                     if "approximate_rmse" in r else "")
        lines.append(f"| {r['rows']} | {number(r['cache_s'], 2)} | {number(r['cache_mb'], 0)} | "
                     f"{number(r['approximate_s'], 2)} | {number(small, 2) if small is not None else ''} | "
                     f"{number(r['exact_s'], 2)} | {number(r['fresh_s'], 2)} | "
                     f"{number(r['approximate_s'] / r['exact_s'], 2)} | "
                     f"{number(small / r['exact_s'], 2) if small is not None else ''} | ({r['kept']}, {r['regrown']}, "
                     f"{r['refreshed']}) | {rmse_pair} |")
    return lines


def ebm_section(section):
    meta, lines = section["meta"], []
    others = {r["part"]: r for r in section["rows"] if r["part"] != "classic"}
    lines += ["## EBM training", "",
              "Classic EBM training: lorvane's `booster` \"ebm\" (8 outer bags, eta 0.05, 3 leaves, no pairs) "
              "against InterpretML's `ExplainableBoostingRegressor` with the same bags, rounds, learning rate and "
              f"leaves, its early stopping off, both on {meta['rows']:,} x 20 generated rows (100,000 at scale 1) "
              f"with {meta['threads']} threads, at {' and '.join(str(n) for n in meta['rounds'])} rounds, and both "
              "scored by RMSE on 20,000 new rows. Times are whole training calls, binning included; medians of "
              f"{meta['repeats']} runs, each in its own process; lorvane / InterpretML: the ratio of the two "
              "medians. Target: at most 1.0x InterpretML's time at equal test RMSE. FAST: the pair selection's "
              "time, one main round over 50 features with one pair requested less the same round without pairs. "
              "Inference: `EbmInference.fit` on a 20-round Boulevard EBM of 8,192 rows and the standard errors of "
              "1,000 rows, exact and with 256 Nyström landmarks (with their largest relative difference from the "
              "exact ones). FAST and inference: one run each.", "", run_line(meta, section["rows"]), "",
              "| rounds | rows | lorvane s | InterpretML s | lorvane / InterpretML | lorvane test RMSE | "
              "InterpretML test RMSE | load |",
              "|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in section["rows"]:
        if r["part"] != "classic":
            continue
        if "error" in r:
            lines.append(f"| {r['rounds']} | | | | | | error: {r['error']} | |")
            continue
        load = "/".join(f"{x:.1f}" for x in r.get("load", []))
        lines.append(f"| {r['rounds']} | {r['rows']:,} | {number(r['lorvane_s'], 2)} | {number(r['interpret_s'], 2)} | "
                     f"{number(r['ratio'], 2)}× | {number(r['lorvane_test_rmse'], 4)} | "
                     f"{number(r['interpret_test_rmse'], 4)} | {load} |")
    fast = others.get("fast")
    if fast:
        lines += ["", "| FAST | rows | features | pairs scored | FAST s | main round s |",
                  "|---|---:|---:|---:|---:|---:|"]
        if "error" in fast:
            lines.append(f"| lorvane | | | | | error: {fast['error']} |")
        else:
            lines.append(f"| lorvane | {fast['rows']:,} | {fast['features']} | {fast['pairs_scored']:,} | "
                         f"{number(fast['fast_s'], 3)} | {number(fast['main_round_s'], 3)} |")
    inference = others.get("inference")
    if inference:
        lines += ["", "| inference solver | rows | fit s | standard errors s | largest relative difference |",
                  "|---|---:|---:|---:|---:|"]
        if "error" in inference:
            lines.append(f"| | | | | error: {inference['error']} |")
        else:
            for solver, name in (("exact", "exact"), ("nystrom_256", "Nyström 256")):
                difference = inference.get(f"{solver}_max_relative_error")
                lines.append(f"| {name} | {inference['rows']:,} | {number(inference[f'{solver}_fit_s'], 3)} | "
                             f"{number(inference[f'{solver}_errors_s'], 3)} | "
                             f"{'' if difference is None else format(difference, '.1e')} |")
    return lines


def load_section(section):
    meta, lines = section["meta"], []
    lines += ["## Loading foreign models", "",
              "lorvane's importers (`Booster.load(data, \"lightgbm\")`, `Booster.load(data, \"xgboost-ubjson\")`) "
              "beside the peers' own loaders (LightGBM `Booster(model_str=...)`, XGBoost `Booster().load_model`) "
              f"on the same bytes: a LightGBM text model of {meta['trees']:,} trees of up to 255 leaves and an "
              f"XGBoost UBJSON document of {meta['trees']:,} loss-guided trees of up to 255 leaves (100 trained "
              "trees repeated: loading cost depends on the trees' sizes, not their values). Each load runs in a "
              "fresh process, the file already read and the library imported; seconds: the median of "
              f"{meta['repeats']} loads; added MB: the resident high-water mark after the load less the resident "
              "memory before it (median; MB of 10^6 bytes); vs peer: the importer's time over the peer loader's "
              "on the same file. Targets: each import no slower than the peer's own loader, and adding at most 2x "
              "its input in memory.", "", run_line(meta, section["rows"]), "",
              "| loader | input MB | seconds | vs peer | added MB | added / input | load |",
              "|---|---:|---:|---:|---:|---:|---|"]
    peers = {r["file"]: r["seconds"] for r in section["rows"] if r["library"] != "lorvane" and "seconds" in r}
    for r in section["rows"]:
        load = "/".join(f"{x:.1f}" for x in r.get("load", []))
        if "error" in r:
            lines.append(f"| {r['loader']} | | | | | error: {r['error']} | {load} |")
            continue
        peer = peers.get(r["file"]) if r["library"] == "lorvane" else None
        versus = f"{r['seconds'] / peer:.2f}×" if peer else ""
        lines.append(f"| {r['loader']} | {r['input_bytes'] / 1e6:.1f} | {number(r['seconds'], 3)} | {versus} | "
                     f"{r['peak_added_bytes'] / 1e6:.1f} | {r['peak_added_bytes'] / r['input_bytes']:.2f} | {load} |")
    return lines


def notes(results):
    out = ["## Notes", "",
           "- The training and prediction tables use all the CPUs the run may use by default (`--threads`): its "
           "affinity mask (`taskset`, a container's cpuset), not the machine's count; the scaling section "
           "measures 1, 2, 4 and all of them. Each library runs with its own best settings on the same work: LightGBM "
           "chooses row-wise or column-wise histograms itself.",
           "- Each worker process is pinned to as many CPUs as it has threads (unless `--no-pin`): lorvane's "
           "prediction runs on the process-wide pool, sized by the CPUs the process may use, so without the pin it "
           "would predict on every CPU while the others use the thread count asked for.",
           "- Peak memory is the worker's own high-water mark (`VmHWM`); `ru_maxrss` would carry the parent's peak "
           "(e.g. sparse-data generation) across exec.",
           "- lorvane bins its training matrix inside every training call: its prep time includes a zero-round run "
           "that measures the binning, and its train time is the measured run less that binning, so that train is "
           "boosting alone for every library (the scaling section times training the same way).",
           "- Other work on the machine distorts the timings, the scaling ones most: every cell records the load "
           "average before and after it ran, and a cell measured under a load above its thread count is rerun "
           "(`--load-retries`, default 2) and the run under the lowest load kept."]
    for section in SECTIONS:
        entry = results.get(section)
        if entry and any("no result within" in r.get("error", "") for r in entry["rows"]):
            out.append(f"- Rows of the {section} section marked \"no result within ... s\" hit the per-run time "
                       f"limit of that run (`--timeout`, {entry['meta'].get('timeout', 0):g} s).")
    out.append("- `bash bench/run.sh` with no options runs everything at full size (300 rounds, 100 for the scaling "
               "runs; 3 repeats); `--only train|train_one|predict|threads|builders|compact|online|ebm|load|categorical`, `--scale`, `--rounds`, "
               "`--builder-rounds`, `--repeats`, `--datasets` select less, `--out DIR` writes elsewhere than bench/.")
    return out


def cpus_text(meta):
    """The run's CPUs. Runs that recorded only "cpus" recorded the machine's
    logical count; later ones record the CPUs the run could use (its affinity
    mask) as "cpus", beside the machine's count."""
    if "logical_cpus" not in meta:
        return f"{meta['cpus']} logical CPUs"
    if meta["cpus"] == meta["logical_cpus"]:
        return f"{meta['cpus']} logical CPUs, all usable by the run"
    return f"{meta['logical_cpus']} logical CPUs, {meta['cpus']} of them usable by the run (its CPU affinity mask)"


def render(results, plot_name):
    meta = next((results[s]["meta"] for s in SECTIONS if s in results), None)
    lines = ["# Benchmark results", ""]
    if meta:
        lines += [f"Machine: {meta['machine']}, {cpus_text(meta)}. lorvane against XGBoost (hist) and "
                  "LightGBM on the same data and thread count.", ""]
    if "train" in results:
        lines += train_section(results["train"]) + [""]
    if "train_one" in results:
        lines += train_section(results["train_one"], "Training at one thread") + [""]
    if "predict" in results:
        lines += predict_section(results["predict"]) + [""]
    if "threads" in results:
        lines += threads_section(results["threads"], plot_name) + [""]
    if "builders" in results:
        lines += builders_section(results["builders"]) + [""]
    if "compact" in results:
        lines += compact_section(results["compact"]) + [""]
    if "online" in results:
        lines += online_section(results["online"]) + [""]
    if "ebm" in results:
        lines += ebm_section(results["ebm"]) + [""]
    if "load" in results:
        lines += load_section(results["load"]) + [""]
    if "categorical" in results:
        lines += categorical_section(results["categorical"]) + [""]
    lines += notes(results) + [""]
    return "\n".join(lines)


# --- threads.svg ----------------------------------------------------------------------

COLOURS = {"lorvane": "#d62728", "xgboost": "#1f77b4", "lightgbm": "#2ca02c"}


def log_ticks(low, high):
    """1-2-5 ticks spanning [low, high], and the axis range they round it to."""
    ticks, exponent = [], math.floor(math.log10(low))
    while True:
        for m in (1, 2, 5):
            tick = m * 10.0 ** exponent
            if tick >= low / 2.0001 and (not ticks or ticks[-1] < high):
                ticks.append(tick)
        if ticks and ticks[-1] >= high:
            break
        exponent += 1
    ticks = [t for t in ticks if t <= high * 2.0001]
    below = [t for t in ticks if t <= low]
    above = [t for t in ticks if t >= high]
    bottom, top = (below[-1] if below else ticks[0]), (above[0] if above else ticks[-1])
    return [t for t in ticks if bottom <= t <= top], bottom, top


def panel(dataset, series, counts, left, width, height, pad):
    """One chart: training seconds against threads on log-log axes, one line per
    library, with the linear scaling of each library's 1-thread time dashed (a
    straight line of slope -1 there), so a flattening or rising curve reads as
    lost efficiency and one outlier does not flatten the others."""
    values = [s for times in series.values() for s in times.values() if s]
    for times in series.values():
        if times.get(1):
            values.append(times[1] / max(counts))
    ticks, bottom, top = log_ticks(min(values, default=1.0), max(values, default=1.0))
    def x(t):
        return left + pad + (width - 2 * pad) * (counts.index(t) / max(1, len(counts) - 1))
    def y(s):
        span = math.log10(top) - math.log10(bottom) or 1.0
        return height - pad - (height - 2 * pad) * (math.log10(s) - math.log10(bottom)) / span
    parts = [f'<text x="{left + width / 2}" y="{pad - 20}" text-anchor="middle" font-weight="bold">{dataset}</text>',
             f'<line x1="{left + pad}" y1="{height - pad}" x2="{left + width - pad}" y2="{height - pad}" stroke="black"/>',
             f'<line x1="{left + pad}" y1="{pad}" x2="{left + pad}" y2="{height - pad}" stroke="black"/>',
             f'<text x="{left + width / 2}" y="{height - 12}" text-anchor="middle">threads</text>',
             f'<text x="{left + 14}" y="{height / 2}" transform="rotate(-90 {left + 14} {height / 2})" '
             'text-anchor="middle">training seconds (log scale)</text>']
    for t in counts:
        parts.append(f'<text x="{x(t):.1f}" y="{height - pad + 16}" text-anchor="middle">{t}</text>')
    for s in ticks:
        parts.append(f'<line x1="{left + pad}" y1="{y(s):.1f}" x2="{left + width - pad}" y2="{y(s):.1f}" '
                     'stroke="#ddd"/>')
        parts.append(f'<text x="{left + pad - 6}" y="{y(s) + 4:.1f}" text-anchor="end">{s:g}</text>')
    for library in sorted(series, key=lambda name: LIBRARY_ORDER.get(name, 99)):
        times = {t: s for t, s in series[library].items() if s}
        colour = COLOURS.get(library, "black")
        if 1 in times:
            ideal = " ".join(f"{x(t):.1f},{y(times[1] / t):.1f}" for t in counts)
            parts.append(f'<polyline points="{ideal}" fill="none" stroke="{colour}" stroke-width="1" '
                         'stroke-dasharray="4 3" opacity="0.6"/>')
        coords = " ".join(f"{x(t):.1f},{y(s):.1f}" for t, s in sorted(times.items()))
        parts.append(f'<polyline points="{coords}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for t, s in times.items():
            parts.append(f'<circle cx="{x(t):.1f}" cy="{y(s):.1f}" r="3" fill="{colour}"/>')
    return parts


def plot_threads(section, path):
    table, counts = scaling_table(section["rows"])
    by_dataset = {}
    for (dataset, library), times in table.items():
        by_dataset.setdefault(dataset, {})[library] = times
    width, height, pad = 420, 340, 56
    total = width * max(1, len(by_dataset))
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{total}" height="{height + 20}" '
             'font-family="sans-serif" font-size="12">',
             f'<rect width="{total}" height="{height + 20}" fill="white"/>']
    for i, (dataset, series) in enumerate(sorted(by_dataset.items(), key=lambda d: DATASET_ORDER.get(d[0], 99))):
        parts += panel(dataset, series, counts, i * width, width, height, pad)
    libraries = sorted({library for _, library in table}, key=lambda name: LIBRARY_ORDER.get(name, 99))
    legend = "".join(f'<tspan fill="{COLOURS.get(name, "black")}" font-weight="bold">{name}</tspan>&#160;&#160;'
                     for name in libraries)
    parts.append(f'<text x="{total / 2}" y="{height + 12}" text-anchor="middle" fill="#555">{legend}'
                 '(dashed: linear scaling from each library\'s 1-thread time)</text>')
    parts.append("</svg>")
    path.write_text("\n".join(parts) + "\n")
