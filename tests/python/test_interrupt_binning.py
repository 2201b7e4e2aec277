"""Ctrl-C heard while a long call sketches and bins a large input.

Before its first round a training call sketches every column's cut values and
bins every row; an online model's update cache does the same before its
replay. On a large input these steps take seconds, and Ctrl-C must stop them
as it stops the rounds: `KeyboardInterrupt` within half a second, nothing
returned, and the next call unchanged.

The cases run one after another in a child process, on inputs sketched on one
thread so that their preparation is long, and each reports how long after the
signal its call ended. Every call is bounded (a model of one or two rounds),
so a signal that goes unheard ends in a returned result or a late
`KeyboardInterrupt`, never a runaway.

Early: SIGINT a tenth of a second into the call, in the sketch of a large
dense input. Late: SIGINT in the binning's last steps, joining the binned
chunks and copying the index feature by feature. On the dense input those
steps take a tenth of a second, and the round after them would stop a copy
that ignored Ctrl-C well within half a second; so the late signal goes to a
wide input with missing cells, whose feature-major copy passes over every
stored cell once per block of features and takes most of its preparation,
over a second. It comes after a share of the preparation's time, measured
beforehand on a call of no rounds. On a busy machine a call can run faster
than that measurement: one that ends before the signal went out tried
nothing, and runs again with the signal earlier; one that returns a result
after the signal went out did not hear it.
"""

import json
import signal
import sys
import time

import numpy as np
import pytest

from thread_helpers import child_reports, interrupted, interrupted_while_running

ROWS, COLUMNS = 600_000, 50
EARLY = 0.1  # seconds into the call: the sketch
# The wide input for the late signal: its feature-major copy takes about five
# sixths of its preparation, the sketch and the binning the rest.
WIDE_ROWS, WIDE_COLUMNS, PRESENT = 2000, 2400, 0.6
# The share of the wide input's preparation after which the late signal comes:
# in the copy, with most of it still to go.
LATE = 0.4
CASES = ["train", "cv", "OnlineModel.train", "OnlineModel.from_model"]
LATE_CASES = ["train"]
RUNS = [(case, "early") for case in CASES] + [(case, "late") for case in LATE_CASES]


def wide_sparse():
    """The wide input, in CSR form: WIDE_COLUMNS features, each present in
    about PRESENT of the rows."""
    from lorvane._lorvane import DMatrix

    rng = np.random.default_rng(5)
    present = rng.random((WIDE_ROWS, WIDE_COLUMNS)) < PRESENT
    values = rng.normal(size=(WIDE_ROWS, WIDE_COLUMNS)).astype(np.float32)[present]
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    label = rng.normal(size=WIDE_ROWS).astype(np.float32)
    return DMatrix.csr((indptr, indices, values), WIDE_COLUMNS, {"categorical": None, "label": label})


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

    wide = wide_sparse()
    late_calls = {"train": lambda: train({"params": params, "dtrain": wide, "num_boost_round": 2})}
    started = time.monotonic()
    train({"params": params, "dtrain": wide, "num_boost_round": 0})
    preparation = time.monotonic() - started

    before = small_call()
    for case, when in RUNS:
        if when == "early":
            report = interrupted(calls[case], EARLY)
        else:
            report = interrupted_while_running(late_calls[case], LATE * preparation)
        report.update({"case": f"{case}, {when}", "unchanged": small_call() == before})
        print(json.dumps(report), flush=True)


@pytest.fixture(scope="module")
def reports():
    # Seconds on an idle machine; the timeout only ends a child that hangs, so
    # it leaves room for a busy one.
    return child_reports(sys.modules[__name__], timeout=180)


@pytest.mark.parametrize("case, when", RUNS)
def test_ctrl_c_stops_the_sketch_and_the_binning(reports, case, when):
    found, err = reports
    assert f"{case}, {when}" in found, f"the child failed:\n{err[-3000:]}"
    report = found[f"{case}, {when}"]
    assert report["outcome"] == "KeyboardInterrupt" and report["nothing_returned"], report
    assert report["waited"] < 0.5, report
    assert report["unchanged"]
