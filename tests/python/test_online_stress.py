"""Concurrency stress of `OnlineModel`: several Python threads update one
online model, read its model, data and row count, re-enter it from `on_round`
and raise or stop from there, while the main thread's own updates are hit by
`_thread.interrupt_main()` at random moments.

Every outcome must be a report tuple, `None` (stopped), the callback's own
exception, `KeyboardInterrupt` or the busy error; nothing may deadlock (a
watchdog dumps every stack and exits); reference counts stay flat; and in the
exact mode the final model equals training from scratch on the final data.
"""

import _thread
import faulthandler
import gc
import os
import random
import sys
import threading
import time

import numpy as np
import pytest

from lorvane import LorvaneError, OnlineModel, OnlineParams, Params, train
from lorvane._lorvane import DMatrix

SCALE = float(os.environ.get("LORVANE_STRESS_SCALE", "1"))
TIMEOUT = float(os.environ.get("LORVANE_STRESS_TIMEOUT", "300"))
THREADS = 4
TASKS = max(6, round(12 * SCALE))
ROUNDS = 4
BUSY = ("the online model is being updated (from another thread or this update's callback); its model, data and "
        "updates are available once the update returns")
PARAMS = {"max_depth": 3, "eta": 0.3, "base_score": 0.5, "max_bin": 32}


class Boom(Exception):
    pass


def matrix(features, label):
    return DMatrix.dense(features, np.nan, {"label": label, "categorical": None})


class Shared:
    def __init__(self):
        rng = np.random.default_rng(8)
        rows = 400
        values = rng.normal(size=(rows, 4)).astype(np.float32)
        label = (values[:, 0] - values[:, 1] ** 2).astype(np.float32)
        self.params = Params(PARAMS)
        self.dtrain = matrix(values, label)
        # Additions drawn inside the training data's range, so the approximate
        # mode accepts them too.
        self.additions = [matrix(np.ascontiguousarray(values[k:k + 3] * 0.5), np.ascontiguousarray(label[k:k + 3]))
                          for k in range(0, 30, 3)]
        self.models = {"exact": OnlineModel.train(self.params, self.dtrain, ROUNDS, OnlineParams.exact()),
                       "approximate": OnlineModel.train(self.params, self.dtrain, ROUNDS,
                                                        OnlineParams.approximate(0.5))}

    def objects(self):
        return [self.params, self.dtrain, *self.additions, *self.models.values()]


def update(shared, rng, online, on_round=None):
    """One update that keeps the row count (three rows out, three in), so any
    deletion below 400 stays in range whatever other threads do."""
    deletions = np.array(rng.sample(range(400), 3), dtype=np.int64)
    return online.update(rng.choice(shared.additions), deletions, on_round)


def classify(outcome, expected_error=None):
    if outcome is None or isinstance(outcome, tuple):
        return
    if isinstance(outcome, LorvaneError):
        assert str(outcome) == BUSY, str(outcome)
        return
    if isinstance(outcome, Boom):
        assert expected_error is not None and outcome is expected_error[0], outcome
        return
    raise AssertionError(f"unexpected outcome {outcome!r}")


def task(shared, rng):
    online = shared.models[rng.choice(["exact", "approximate"])]
    kind = rng.randrange(5)
    raised = []

    def reentering(iteration, scores):
        assert scores == []
        try:
            online.update(None, np.zeros(0, dtype=np.int64))
        except LorvaneError as error:
            assert str(error) == BUSY
        else:
            raise AssertionError("re-entering update did not fail")
        assert online.num_row == 400
        if kind == 2 and iteration == 1:
            raised.append(Boom(iteration))
            raise raised[0]
        return kind == 3 and iteration == 2

    try:
        if kind == 0:
            outcome = update(shared, rng, online)
        elif kind == 1:
            outcome = (online.model.num_trees, online.data.num_row)
            assert outcome == (ROUNDS, 400)
        else:
            outcome = update(shared, rng, online, reentering)
        assert online.num_row == 400
    except (LorvaneError, Boom) as error:
        outcome = error
    classify(outcome, raised or None)
    if kind == 3 and isinstance(outcome, tuple):
        raise AssertionError("stopped update returned a report")


def interrupted_updates(shared, seed, count):
    rng = random.Random(seed)
    outcomes = []
    for _ in range(count):
        online = shared.models[rng.choice(["exact", "approximate"])]
        timer = threading.Timer(rng.uniform(0.0, 0.01), _thread.interrupt_main)
        try:
            timer.start()
            try:
                outcome = update(shared, rng, online)
            finally:
                timer.cancel()
                timer.join()
            time.sleep(0.001)  # a late interrupt lands here, still inside the try
        except KeyboardInterrupt:
            outcome = KeyboardInterrupt
        except LorvaneError as error:
            outcome = error
        if outcome is not KeyboardInterrupt:
            classify(outcome)
        # Kept by kind only: an exception would keep its frames alive.
        outcomes.append(outcome.__name__ if outcome is KeyboardInterrupt else type(outcome).__name__)
    return outcomes


@pytest.fixture
def watchdog():
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.usefixtures("default_sigint")
def test_online_model_under_concurrent_updates_and_interrupts(watchdog):
    shared = Shared()
    references = [sys.getrefcount(thing) for thing in shared.objects()]
    for phase in range(2):
        failures = []
        start = threading.Barrier(THREADS + 1)

        def worker(index):
            rng = random.Random(phase * 100 + index)
            start.wait()
            for _ in range(TASKS):
                try:
                    task(shared, rng)
                except BaseException as error:  # noqa: B036 - every failure is reported
                    failures.append(f"thread {index}: {error!r}")

        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(THREADS)]
        for thread in threads:
            thread.start()
        start.wait()
        outcomes = interrupted_updates(shared, phase, max(4, TASKS // 2))
        for thread in threads:
            thread.join(TIMEOUT / 2)
        assert not [thread for thread in threads if thread.is_alive()], "deadlock?"
        assert not failures, "\n".join(failures[:5])
        assert len(outcomes) >= 4

    gc.collect()
    assert [sys.getrefcount(thing) for thing in shared.objects()] == references
    for online in shared.models.values():
        assert online.num_row == online.data.num_row == 400
    exact = shared.models["exact"]
    reference, _ = train({"params": shared.params, "dtrain": exact.data, "num_boost_round": ROUNDS})
    assert exact.model.save("json") == reference.save("json")
