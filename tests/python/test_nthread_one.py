"""A call with `nthread` 1 runs on its calling thread alone.

Each call runs in a fresh process whose thread pool has not started: the
process has as many threads after the call as before it (the call's own
worker thread has ended), so no pool thread was started for it, not even for
a step after the training proper (the check of the finished model, which runs
in parallel over groups of 16 trees: hence 20 rounds). A call with `nthread` 0 in the same
setting does start the pool, which shows that the count would see it.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import os, sys, time
    import numpy as np
    import lorvane

    call, nthread = sys.argv[1], int(sys.argv[2])

    def threads():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 4)).astype(np.float32)
    y = (x[:, 0] - x[:, 1] * x[:, 2]).astype(np.float32)
    data = lorvane.DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
    settings = {"max_depth": 3, "nthread": nthread}
    params = lorvane.Params(settings)
    rounds = 20  # more than one group of 16 trees for the check of the model

    def train():
        lorvane.train({"params": params, "dtrain": data, "num_boost_round": rounds})

    def ebm():
        ebm_params = lorvane.Params({"booster": "ebm", "ebm_interactions": 1, "nthread": nthread})
        lorvane.train({"params": ebm_params, "dtrain": data, "num_boost_round": rounds})

    def budget():
        lorvane.train_with_budget(lorvane.Params({"nthread": nthread}), data, 1.0, iteration_limit=rounds)

    def cv():
        lorvane.cv(params, data, rounds, lorvane.k_fold(400, 3, 0))

    def online():
        model = lorvane.OnlineModel.train(params, data, rounds, lorvane.OnlineParams.approximate(0.5))
        model.update(None, np.array([0, 5], dtype=np.int64))
        exact = lorvane.OnlineModel.from_model(model.model, params, model.data, lorvane.OnlineParams.exact())
        exact.update(None, np.array([1], dtype=np.int64))

    def diffusion():
        request = lorvane.DiffusionParams.preset("default")
        request["training"] = lorvane.Params(dict(request["training"], **settings))
        folds, residual, _ = request["residualizer"]
        request["residualizer"] = (folds, lorvane.Params(dict(residual, nthread=nthread)), rounds)
        request.update(n_repeats=3, num_boost_round=rounds, early_stopping=None)
        lorvane.DiffusionModel.fit(lorvane.DiffusionParams(request), data)

    def forest():
        request = lorvane.ForestParams.preset("forest_flow")
        request["training"] = lorvane.Params(dict(request["training"], **settings))
        request.update(n_t=3, duplicate_k=3, num_boost_round=rounds)
        lorvane.ForestModel.fit(lorvane.ForestParams(request), data)

    before = threads()
    globals()[call]()
    # A joined thread can still be listed for a moment after its joiner wakes.
    deadline = time.monotonic() + 2
    while threads() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("threads", before, threads())
    """)

CALLS = ["train", "ebm", "budget", "cv", "online", "diffusion", "forest"]


def thread_counts(call, nthread):
    child = subprocess.run([sys.executable, "-c", SCRIPT, call, str(nthread)], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    line = next(line for line in child.stdout.splitlines() if line.startswith("threads"))
    before, after = map(int, line.split()[1:])
    return before, after


def test_calls_with_one_thread_start_no_thread_of_the_pool():
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        counts = dict(zip(CALLS, pool.map(thread_counts, CALLS, [1] * len(CALLS))))
    grown = {call: (before, after) for call, (before, after) in counts.items() if after != before}
    assert not grown, f"threads before and after the call: {grown}"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="the pool of one CPU starts no thread")
def test_the_count_sees_the_pool_that_a_call_with_every_thread_starts():
    before, after = thread_counts("train", 0)
    assert after > before
