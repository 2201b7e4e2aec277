"""Exiting while another thread's call is in the middle of its work.

After the interpreter ends, `exit()` runs the finalizers of every shared
library (oneTBB's, the GPU driver's, the module's own); a round still running
then meets freed memory. The data here is large enough that a round takes well
over 100 ms, so the main thread ends while the work is under way, at a random
point of a round. Each child must end by itself, promptly, with the status
Python gives, and with nothing from the C++ runtime, the allocator or the GPU
client on stderr. Many runs per case: a crash in one run of twenty must show.

Calls made of long steps (a SHAP request over many rows, the text of a large
model) must also stop in time for the normal exit: the exit handler waits a
second for them, and past that ends the process without the libraries'
finalizers. Whether those ran is what the dynamic linker reports with
LD_DEBUG=files ("calling fini: <library>"), which asks nothing of the library.
"""

import concurrent.futures
import glob
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

RUNS = int(os.environ.get("LORVANE_EXIT_RUNS", "10"))  # per case and ending
PARALLEL = max(2, (os.cpu_count() or 2) // 2)
TIMEOUT = 120  # seconds for one child; a hang fails its run
# From the main thread's last statement to the process's end: the grace of the
# exit handler is one second, the rest is the interpreter's own finalization on
# a loaded machine.
EXIT_BOUND = 8.0
BAD_TEXTS = ("terminate called", "FATAL", "Fatal Python error", "Segmentation fault", "Aborted", "corrupted",
             "double free", "free():", "malloc", "munmap_chunk", "pure virtual", "panicked", "InternalError",
             "no longer alive", "does not exist")

PRELUDE = """
import sys, threading, time
import numpy as np
from lorvane import DMatrix, OnlineModel, OnlineParams, Params, cv, train

ROWS, COLS = 400_000, 50
rng = np.random.default_rng(0)
x = rng.normal(size=(ROWS, COLS)).astype(np.float32)
y = (x[:, 0] - 2 * x[:, 1] + rng.normal(size=ROWS)).astype(np.float32)
params = Params({"max_depth": 8, "nthread": 2})
inside = threading.Event()
ENDLESS = 10**6
"""

WORKS = {
    "train": """
        d = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
        def work():
            inside.set()
            train({"params": params, "dtrain": d, "num_boost_round": ENDLESS})
        """,
    "online model training": """
        d = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
        def work():
            inside.set()
            OnlineModel.train(params, d, ENDLESS, OnlineParams.approximate(0.5))
        """,
    "cv on sparse input": """
        x[np.abs(x) < 1.0] = 0.0
        present = x != 0
        indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
        indices = np.nonzero(present)[1].astype(np.int64)
        d = DMatrix.csr((indptr, indices, x[present]), COLS, {"label": y, "categorical": None})
        rows = np.arange(ROWS, dtype=np.int64)
        folds = [(rows[rows % 3 != k], rows[rows % 3 == k]) for k in range(3)]
        def work():
            inside.set()
            cv(params, d, ENDLESS, folds)
        """,
    # Level ensembles trained side by side, each with loops of its own: the
    # abandon check stops one ensemble's task while its siblings' loops run.
    "generative forest fit": """
        from lorvane import ForestModel, ForestParams
        table = x[:30_000, :5].copy()
        request = ForestParams.preset("forest_flow")
        request["training"] = Params(request["training"])
        request.update(n_t=10, duplicate_k=10, num_boost_round=30)
        forest = ForestParams(request)
        d = DMatrix.dense(table, np.nan, {"categorical": None})
        def work():
            inside.set()
            while True:
                ForestModel.fit(forest, d)
        """,
    # The process's first GPU use: the device is still being made (the driver
    # loading) when the main thread ends early in the window.
    "first GPU training": """
        small = DMatrix.dense(x[:4000, :8].copy(), np.nan, {"label": y[:4000].copy(), "categorical": None})
        gpu = Params({"max_depth": 6, "device": "webgpu"})
        def work():
            inside.set()
            train({"params": gpu, "dtrain": small, "num_boost_round": ENDLESS})
        """,
}

# How the main thread ends, and the status Python gives for it.
ENDINGS = {
    "end of script": ("", 0),
    "sys.exit(3)": ("sys.exit(3)", 3),
    "unhandled exception": ("raise RuntimeError('the main thread gives up')", 1),
}

MAIN = """
threading.Thread(target=work, daemon=True).start()
if not inside.wait(60):
    sys.exit("the thread never got inside the call")
time.sleep({wait})
print(time.time(), file=sys.stderr, flush=True)
{ending}
"""


def run_child(source, trace=None):
    """Runs `source` in a child; its status, the seconds from the main thread's
    end (the first line of its stderr) to the child's end, and its stderr. With
    `trace`, the dynamic linker writes its LD_DEBUG=files report to
    `trace`.<pid>."""
    env = None if trace is None else dict(os.environ, LD_DEBUG="files", LD_DEBUG_OUTPUT=trace)
    child = subprocess.run([sys.executable, "-c", source], capture_output=True, timeout=TIMEOUT, env=env)
    ended = time.time()
    stderr = child.stderr.decode(errors="replace")
    first = stderr.split("\n", 1)[0]
    try:
        lag = ended - float(first)
    except ValueError:
        lag = None
    return child.returncode, lag, stderr


def run_once(work, ending, wait):
    return run_child(PRELUDE + textwrap.dedent(WORKS[work]) + MAIN.format(wait=wait, ending=ENDINGS[ending][0]))


@pytest.mark.parametrize("work", [pytest.param(work, marks=pytest.mark.gpu) if "GPU" in work else work
                                  for work in WORKS])
def test_exit_while_a_round_runs(work):
    # The main thread ends at a random point: inside device creation for the
    # GPU, anywhere in a round (200-400 ms each) otherwise.
    window = (0.0, 0.4) if "GPU" in work else (0.2, 1.5)
    draw = random.Random(f"{work}")
    runs = [(ending, round(draw.uniform(*window), 3)) for ending in ENDINGS for _ in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda run: run_once(work, *run), runs))
    failures = []
    for (ending, wait), (status, lag, stderr) in zip(runs, results):
        expected = ENDINGS[ending][1]
        bad = [text for text in BAD_TEXTS if text in stderr]
        if status != expected or bad or lag is None or lag > EXIT_BOUND:
            failures.append(f"{ending}, main thread ended after {wait} s: status {status} (expected {expected}), "
                            f"exit took {lag if lag is None else round(lag, 2)} s, stderr {stderr[-600:]!r}")
    assert not failures, f"{len(failures)} of {len(runs)} runs failed:\n" + "\n".join(failures)


# Models for calls made of long steps, each sized so that a call with no check
# inside its steps goes on well past the exit handler's second: (rows,
# features, categories of each feature or 0 for numeric ones, params, rounds)
# of the training data, whose label is noise so that the trees grow as deep
# and as wide as allowed.
LONG_STEP_MODELS = {
    "60 trees": (20_000, 30, 0, {"max_depth": 8}, 60),
    # A million nodes: its JSON text takes over a second.
    "1M nodes": (20_000, 10, 0, {"max_depth": 10, "eta": 0.1, "min_child_weight": 0.0}, 1500),
    # Splits on sets of about a thousand categories: its compact form takes
    # over a second.
    "large category sets": (50_000, 4, 2000, {"max_depth": 8, "eta": 0.1, "lambda": 0.0}, 300),
}

LONG_STEP_PRELUDE = """
import sys, threading, time
import numpy as np
from lorvane import Booster, DMatrix
model = Booster.load(open({path!r}, "rb").read(), "binary")
inside = threading.Event()
"""

# The model each call uses, and the call.
LONG_STEPS = {
    "contributions": ("60 trees", """
        x = np.random.default_rng(1).normal(size=(1_000_000, 30)).astype(np.float32)
        d = DMatrix.dense(x, np.nan, {"label": None, "categorical": None})
        def work():
            inside.set()
            model.predict(d, "contribs")
        """),
    "batch prediction": ("1M nodes", """
        x = np.random.default_rng(1).normal(size=(1_000_000, 10)).astype(np.float32)
        d = DMatrix.dense(x, np.nan, {"label": None, "categorical": None})
        def work():
            inside.set()
            while True:
                model.predict(d, "value")
        """),
    "JSON save": ("1M nodes", """
        def work():
            inside.set()
            while True:
                model.save("json")
        """),
    "XGBoost JSON save": ("1M nodes", """
        def work():
            inside.set()
            while True:
                model.save("xgboost-json")
        """),
    "compact export": ("large category sets", """
        def work():
            inside.set()
            while True:
                model.to_compact()
        """),
}

# Calls whose child runs on one core: there the pool leaves a loop whole, one
# range of all its chunks, which only the checks between chunks can stop (a
# prediction lasts many seconds).
ONE_CORE = {"batch prediction"}


@pytest.fixture(scope="module")
def long_step_models(tmp_path_factory):
    import numpy as np
    from lorvane import DMatrix, Params, train

    folder = tmp_path_factory.mktemp("long_step_models")
    paths = {}
    for name, (rows, features, categories, params, rounds) in LONG_STEP_MODELS.items():
        rng = np.random.default_rng(0)
        if categories:
            x = rng.integers(0, categories, size=(rows, features)).astype(np.float32)
        else:
            x = rng.normal(size=(rows, features)).astype(np.float32)
        y = rng.normal(size=rows).astype(np.float32)
        info = {"label": y, "categorical": list(range(features)) if categories else None}
        d = DMatrix.dense(x, np.nan, info)
        model, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": rounds})
        paths[name] = folder / f"{len(paths)}.bin"
        paths[name].write_bytes(model.save("binary"))
    return paths


def finalizers_ran(trace):
    """Whether the dynamic linker ran the module's finalizer, from the child's
    LD_DEBUG=files report; None when the linker wrote no report."""
    reports = glob.glob(f"{trace}.*")
    if not reports:
        return None
    with open(reports[0], errors="replace") as report:
        return any("calling fini:" in line and "_lorvane" in line for line in report)


@pytest.mark.parametrize("work", list(LONG_STEPS))
def test_exit_while_a_long_step_runs(work, long_step_models, tmp_path):
    # The main thread ends anywhere in a call (a save or an export takes one
    # or two seconds, the contributions far longer).
    model, body = LONG_STEPS[work]
    prelude = LONG_STEP_PRELUDE.format(path=str(long_step_models[model])) + textwrap.dedent(body)
    draw = random.Random(work)
    runs = [(ending, round(draw.uniform(0.0, 2.0), 3)) for ending in ENDINGS for _ in range(RUNS)]

    cores = sorted(os.sched_getaffinity(0))

    def run(index, ending, wait):
        trace = tmp_path / f"run{index}"
        pin = f"import os; os.sched_setaffinity(0, {{{cores[index % len(cores)]}}})\n" if work in ONE_CORE else ""
        outcome = run_child(pin + prelude + MAIN.format(wait=wait, ending=ENDINGS[ending][0]), trace)
        return outcome + (finalizers_ran(trace),)

    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda item: run(item[0], *item[1]), enumerate(runs)))
    if all(finalized is None for *_, finalized in results):
        pytest.skip("the dynamic linker writes no LD_DEBUG report here")
    failures = []
    for (ending, wait), (status, lag, stderr, finalized) in zip(runs, results):
        expected = ENDINGS[ending][1]
        bad = [text for text in BAD_TEXTS if text in stderr]
        if status != expected or bad or lag is None or lag > EXIT_BOUND or not finalized:
            how = {None: "no linker report", False: "without the finalizers", True: "normally"}[finalized]
            failures.append(f"{ending}, main thread ended after {wait} s: status {status} (expected {expected}), "
                            f"exit took {lag if lag is None else round(lag, 2)} s, {how}, stderr {stderr[-600:]!r}")
    assert not failures, f"{len(failures)} of {len(runs)} runs failed:\n" + "\n".join(failures)
