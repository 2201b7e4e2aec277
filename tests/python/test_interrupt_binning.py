"""Ctrl-C heard while a long call sketches and bins a large input.

Before its first round a training call sketches every column's cut values and
bins every row; an online model's update cache does the same before its
replay. On a large input these steps take seconds, and Ctrl-C must stop them
as it stops the rounds: `KeyboardInterrupt` within half a second, nothing
returned, and the next call unchanged.

The cases run one after another in a child process, on one input sketched on
one thread so that its sketch and binning are long: each call gets SIGINT a
tenth of a second after it starts, well before its first round, and reports
how long after the signal it ended. Every call is bounded (a model of one or
two rounds), so a signal that goes unheard ends in a returned result, never a
runaway.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS, COLUMNS = 600_000, 50
DELAY = 0.1
CASES = ["train", "cv", "OnlineModel.train", "OnlineModel.from_model"]


def child():
    """Runs in the child process: one JSON line per case, printed as it ends."""
    # The suite may have been started with SIGINT ignored (in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from lorvane import OnlineModel, OnlineParams, Params, train, cv
    from lorvane._lorvane import DMatrix

    rng = np.random.default_rng(3)
    x = rng.normal(size=(ROWS, COLUMNS)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=ROWS)).astype(np.float32)
    data = DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
    small = DMatrix.dense(x[:300], np.nan, {"categorical": None, "label": y[:300]})
    params = Params({"nthread": 1, "max_depth": 3, "base_score": 0.5})
    mode = OnlineParams.approximate(0.5)
    rows = np.arange(ROWS)
    booster, _ = train({"params": params, "dtrain": data, "num_boost_round": 1})
    calls = {
        "train": lambda: train({"params": params, "dtrain": data, "num_boost_round": 2}),
        "cv": lambda: cv(params, data, 2, [(rows[:-1000], rows[-1000:])]),
        "OnlineModel.train": lambda: OnlineModel.train(params, data, 2, mode),
        "OnlineModel.from_model": lambda: OnlineModel.from_model(booster, params, data, mode),
    }

    def small_call():
        model, _ = train({"params": params, "dtrain": small, "num_boost_round": 2})
        return model.save("json")

    before = small_call()
    for case in CASES:
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        returned = None
        timer = threading.Timer(DELAY, interrupt)
        timer.start()
        try:
            returned = calls[case]()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        ended = time.monotonic()
        timer.join()
        report = {"case": case, "outcome": outcome, "nothing_returned": returned is None,
                  "waited": ended - sent[0] if sent else None, "unchanged": small_call() == before}
        print(json.dumps(report), flush=True)


@pytest.fixture(scope="module")
def reports():
    script = f"import sys; sys.path.insert(0, {HERE!r}); import test_interrupt_binning as t; t.child()"
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        out, err = done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        # The cases reported before the one that ignored the signal still count.
        out, err = (text.decode() if isinstance(text, bytes) else text or ""
                    for text in (expired.stdout, expired.stderr))
    found = {}
    for line in out.splitlines():
        report = json.loads(line)
        found[report.pop("case")] = report
    return found, err


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_the_sketch_and_the_binning(reports, case):
    found, err = reports
    assert case in found, f"the child failed:\n{err[-3000:]}"
    report = found[case]
    assert report["outcome"] == "KeyboardInterrupt" and report["nothing_returned"], report
    assert report["waited"] < 0.5, report
    assert report["unchanged"]
