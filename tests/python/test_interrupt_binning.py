"""Ctrl-C heard while a long call sketches and bins a large input.

Before its first round a training call sketches every column's cut values and
bins every row; an online model's update cache does the same before its
replay. On a large input these steps take seconds, and Ctrl-C must stop them
as it stops the rounds: `KeyboardInterrupt` within half a second, nothing
returned, and the next call unchanged.

The cases run one after another in a child process, on one input sketched on
one thread so that its sketch and binning are long: each call gets SIGINT a
tenth of a second after it starts (in the sketch), and a training call gets it
once more late in its preparation (in the binning's last steps: joining the
binned chunks and copying the index feature by feature), and reports how long
after the signal it ended. Every call is bounded (a model of one or two
rounds), so a signal that goes unheard ends in a returned result, never a
runaway.
"""

import json
import signal
import sys
import time

import numpy as np
import pytest

from thread_helpers import child_reports, interrupt_after

ROWS, COLUMNS = 600_000, 50
EARLY = 0.1  # seconds into the call: the sketch
# The share of a call's preparation (timed as a training call of no rounds on
# the same input) after which the late signal comes.
LATE = 0.9
CASES = ["train", "cv", "OnlineModel.train", "OnlineModel.from_model"]
LATE_CASES = ["train"]
RUNS = [(case, "early") for case in CASES] + [(case, "late") for case in LATE_CASES]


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

    started = time.monotonic()
    train({"params": params, "dtrain": data, "num_boost_round": 0})
    delays = {"early": EARLY, "late": LATE * (time.monotonic() - started)}

    before = small_call()
    for case, when in RUNS:
        returned = None
        with interrupt_after(delays[when]) as sent:
            try:
                returned = calls[case]()
                outcome = "returned"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            ended = time.monotonic()
        report = {"case": f"{case}, {when}", "outcome": outcome, "nothing_returned": returned is None,
                  "waited": ended - sent[0] if sent else None, "unchanged": small_call() == before}
        print(json.dumps(report), flush=True)


@pytest.fixture(scope="module")
def reports():
    return child_reports(sys.modules[__name__])


@pytest.mark.parametrize("case, when", RUNS)
def test_ctrl_c_stops_the_sketch_and_the_binning(reports, case, when):
    found, err = reports
    assert f"{case}, {when}" in found, f"the child failed:\n{err[-3000:]}"
    report = found[f"{case}, {when}"]
    assert report["outcome"] == "KeyboardInterrupt" and report["nothing_returned"], report
    assert report["waited"] < 0.5, report
    assert report["unchanged"]
