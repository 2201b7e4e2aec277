"""Exiting while another thread's call is in the middle of its work.

After the interpreter ends, `exit()` runs the finalizers of every shared
library (oneTBB's, the GPU driver's, the module's own); a round still running
then meets freed memory. The data here is large enough that a round takes well
over 100 ms, so the main thread ends while the work is under way, at a random
point of a round. Each child must end by itself, promptly, with the status
Python gives, and with nothing from the C++ runtime, the allocator or the GPU
client on stderr. Many runs per case: a crash in one run of twenty must show.
"""

import concurrent.futures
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


def run_once(work, ending, wait):
    source = PRELUDE + textwrap.dedent(WORKS[work]) + MAIN.format(wait=wait, ending=ENDINGS[ending][0])
    child = subprocess.run([sys.executable, "-c", source], capture_output=True, timeout=TIMEOUT)
    ended = time.time()
    stderr = child.stderr.decode(errors="replace")
    first = stderr.split("\n", 1)[0]
    try:
        lag = ended - float(first)
    except ValueError:
        lag = None
    return child.returncode, lag, stderr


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
