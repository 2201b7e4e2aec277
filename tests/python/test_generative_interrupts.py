"""Ctrl-C stops the long calls of the generative models.

The cases run one after another in a child process: each starts a call that
would run for hours (a round count of 10**9, a step count of 2**64 - 1 read
from a model file, a RePaint block repeated 10**15 times), sends itself SIGINT
from a timer thread, and reports whether `KeyboardInterrupt` arrived and how
long after the signal. A call that ignores the signal keeps the child busy
until the parent's timeout instead of hanging the test run, and a stray
`KeyboardInterrupt` cannot reach pytest itself. The child also repeats a small call before and after the
interrupted one: an interrupt must leave nothing behind that changes results.
"""

import json
import os
import signal
import struct
import sys
import time

import numpy as np
import pytest

from thread_helpers import child_reports, interrupt_after

NEVER = 10**9  # boosting rounds no test waits for
LONGEST = 2**64 - 1


def diffusion_cases():
    import test_diffusion as d
    from lorvane import DiffusionModel, Params

    x, y = d.heteroscedastic_data(200, seed=1)
    rows = d.matrix(np.linspace(0, 1, 7)[:, None])
    tiny = d.fit(x, y, **d.TINY)

    def small_fit():
        return d.fit(x, y, **d.TINY).encode("binary")

    def small_sample():
        return tiny.sample(rows, 3, 7, n_steps=5).tobytes()

    def hostile(data, name):
        model = DiffusionModel.decode(data, name)
        assert model.n_steps == LONGEST
        # Without `n_steps` the sampler takes the file's step count.
        return lambda: model.sample(rows, 1, 0)

    from_json = hostile(d.json_edited(tiny, lambda document: document.update(n_steps=LONGEST)), "json")
    from_binary = hostile(d.edited(tiny, d.set_payload("diffusion.n_steps", struct.pack("<Q", LONGEST))), "binary")
    return {
        "diffusion fit": (lambda: d.fit(x, y, **dict(d.TINY, num_boost_round=NEVER)), small_fit),
        "diffusion fit, early stopping": (
            lambda: d.fit(x, y, **dict(d.TINY, num_boost_round=NEVER, early_stopping=(NEVER, 0.2))), small_fit),
        "diffusion fit, residualizer folds": (
            lambda: d.fit(x, y, **dict(d.TINY, residualizer=(3, Params({"max_depth": 3}), NEVER))), small_fit),
        "diffusion sample, n_steps of a json file": (from_json, small_sample),
        "diffusion sample, n_steps of a binary file": (from_binary, small_sample),
    }


def forest_cases():
    import test_forest as f

    full, holes, _ = f.correlated(100)
    model = f.fit(full, n_t=10, duplicate_k=3, num_boost_round=4)
    data = f.matrix(holes[:20])

    def small_fit():
        return f.fit(full[:40], **f.TINY).encode("binary")

    def small_impute():
        return model.impute(data, 2, (2, 0.5), 3).tobytes()

    return {
        "forest fit": (lambda: f.fit(full, n_t=50, duplicate_k=10, num_boost_round=NEVER), small_fit),
        "forest fit, per-output levels": (lambda: f.fit(holes, n_t=50, duplicate_k=10, num_boost_round=NEVER),
                                          small_fit),
        "forest impute, repeated RePaint blocks": (lambda: model.impute(data, 1, (10**15, 0.5), 0), small_impute),
    }


def cases():
    return {**diffusion_cases(), **forest_cases()}


def child():
    """Runs in the child process: one JSON line per case, printed as it ends."""
    # The suite may have been started with SIGINT ignored (in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    built = cases()
    for case in CASE_NAMES:
        long_call, small_call = built[case]
        before = small_call()
        with interrupt_after(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)) as sent:
            try:
                long_call()
                outcome = "returned"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            waited = time.monotonic() - sent[0] if sent else None
        report = {"case": case, "outcome": outcome, "waited": waited, "unchanged": small_call() == before}
        print(json.dumps(report), flush=True)


CASE_NAMES = [
    "diffusion fit",
    "diffusion fit, early stopping",
    "diffusion fit, residualizer folds",
    "diffusion sample, n_steps of a json file",
    "diffusion sample, n_steps of a binary file",
    "forest fit",
    "forest fit, per-output levels",
    "forest impute, repeated RePaint blocks",
]


@pytest.fixture(scope="module")
def reports():
    # Seconds when every call hears its signal; a call that does not is cut
    # short by the timeout.
    return child_reports(sys.modules[__name__])


@pytest.mark.parametrize("case", CASE_NAMES)
def test_ctrl_c_stops_the_call(reports, case):
    found, err = reports
    assert case in found, f"SIGINT did not stop the call, or the child failed:\n{err}"
    report = found[case]
    assert report["outcome"] == "KeyboardInterrupt"
    # The call would run for hours; the interrupt lands within a step or round.
    assert report["waited"] < 60
    assert report["unchanged"]

