"""Concurrency stress: several Python threads train, predict, save and load on
shared `DMatrix`, `Params` and `Booster` objects at once, with callbacks that
raise at random, while the main thread's trainings are interrupted by SIGINT.

Every result must equal the one computed beforehand on a single thread, every
raised exception must be the one the callback raised, nothing may leak (Python
references, Python objects, result buffers) and nothing may deadlock: the whole
test is bounded by a watchdog that dumps every thread's stack and exits.

LORVANE_STRESS_SCALE multiplies the amount of work (lower it under slow
sanitizers); LORVANE_STRESS_TIMEOUT is the watchdog's limit in seconds.
"""

import faulthandler
import gc
import os
import random
import signal
import sys
import threading
import time
import traceback
import weakref

import numpy as np
import pytest

from lorvane._lorvane import Booster, DMatrix, OrderedTargetEncoder, Params, train

SCALE = float(os.environ.get("LORVANE_STRESS_SCALE", "1"))
# Sanitizer runtimes keep freed memory in quarantine: resident memory says
# nothing under them.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))
TIMEOUT = float(os.environ.get("LORVANE_STRESS_TIMEOUT", "600"))
THREADS = 6
ROUNDS = 8

# Parameter sets that between them use the shared pool (nthread 0) and pools of
# their own, row and column sampling, depthwise and loss-guided growth, the
# approximate method and DART.
CONFIGS = {
    "depthwise": {"max_depth": 4, "subsample": 0.8, "colsample_bynode": 0.7, "seed": 3},
    "lossguide": {"grow_policy": "lossguide", "max_leaves": 12, "nthread": 2},
    "approx": {"tree_method": "approx", "max_depth": 3, "nthread": 3},
    "dart": {"booster": "dart", "rate_drop": 0.3, "max_depth": 3, "seed": 5},
}
KINDS = ["value", "margin", "contribs", "interactions"]


class Boom(Exception):
    """Raised by the callbacks; instances are tracked by weak reference."""


class Shared:
    """The objects every thread uses, and the single-threaded results."""

    def __init__(self):
        rng = np.random.default_rng(17)
        # Enough rows for the parallel paths of binning, gradients, histograms
        # and prediction to split their work.
        rows, cols = 20000, 6
        values = rng.normal(size=(rows, cols)).astype(np.float32)
        values[:, 5] = rng.integers(0, 8, rows)
        values[rng.random(values.shape) < 0.05] = np.nan
        label = (np.nan_to_num(values[:, 0]) * 2 + np.nan_to_num(values[:, 5]) % 3).astype(np.float32)
        self.label = label
        self.dtrain = DMatrix.dense(values, np.nan, {"label": label, "categorical": [5]})
        self.dvalid = self.dtrain.select_rows(np.arange(0, rows, 5, dtype=np.int64))
        self.params = {name: Params({**settings, "nthread": 1}) for name, settings in CONFIGS.items()}
        self.rows = np.arange(rows - 1, -1, -7, dtype=np.int64)
        # The reference models come from one thread each; the threads below
        # train with the pools of CONFIGS.
        self.trained = {name: self.train(name) for name in CONFIGS}
        self.params = {name: Params(settings) for name, settings in CONFIGS.items()}
        self.booster = Booster.load(self.trained["depthwise"][0], "binary")
        self.predictions = {kind: self.booster.predict(self.dvalid, kind) for kind in KINDS}
        self.leaves = self.booster.predict_leaf(self.dvalid)
        self.saved = {fmt: self.booster.save(fmt) for fmt in ("binary", "json")}
        self.selected = self.dtrain.select_rows(self.rows).label
        self.encoder = OrderedTargetEncoder(prior_weight=2.0, prior=None, permutations=3, seed=9, target="regression")
        self.encoded = self.encode()

    def encode(self):
        """The statistics, and the encoded column as the shared model sees it."""
        matrix, fitted = self.encoder.fit_transform(self.dtrain, [5])
        return self.booster.predict_leaf(matrix), [fitted.encode(5, code) for code in range(9)]

    def train(self, name, **extra):
        booster, best = train({"params": self.params[name], "dtrain": self.dtrain, "num_boost_round": ROUNDS,
                               "evals": [(self.dvalid, "valid")], "early_stopping_rounds": 3, **extra})
        return booster.save("binary"), best

    def objects(self):
        return [self.dtrain, self.dvalid, self.booster, self.encoder, *self.params.values()]


class Tracked:
    """Weak references to every callback and exception a task creates: all must
    be gone once the tasks are over."""

    def __init__(self):
        self.lock = threading.Lock()
        self.refs = []

    def add(self, thing):
        with self.lock:
            self.refs.append(weakref.ref(thing))
        return thing

    def alive(self):
        return [ref() for ref in self.refs if ref() is not None]


class RaisingHook:
    def __init__(self, tracked, at_round):
        self.tracked, self.at_round, self.error = tracked, at_round, None

    def __call__(self, iteration, report):
        assert [(name, metric) for name, metric, _ in report] == [("valid", "rmse")]
        if iteration == self.at_round:
            self.error = self.tracked.add(Boom(f"round {iteration}"))
            raise self.error
        return False


class RaisingObjective:
    """Squared error, raising at its `at_call`-th call."""

    def __init__(self, tracked, label, at_call):
        self.tracked, self.label, self.at_call, self.calls, self.error = tracked, label, at_call, 0, None

    def __call__(self, margins):
        self.calls += 1
        if self.calls == self.at_call:
            self.error = self.tracked.add(Boom(f"objective call {self.calls}"))
            raise self.error
        return (margins - self.label).astype(np.float32), np.ones_like(margins)


class RaisingMetric:
    def __init__(self, tracked, at_call):
        self.tracked, self.at_call, self.calls, self.error = tracked, at_call, 0, None

    def __call__(self, predictions, labels, weights):
        self.calls += 1
        if self.calls == self.at_call:
            self.error = self.tracked.add(Boom(f"metric call {self.calls}"))
            raise self.error
        return float(np.mean((predictions - labels) ** 2))


def _expect_raised(request, callback):
    try:
        train(request)
    except Boom as error:
        assert error is callback.error, f"raised {error!r}, the callback raised {callback.error!r}"
        return
    raise AssertionError(f"training ended without the callback's {callback.error!r}")


# One task each; every task compares with the single-threaded results.
def task_train(shared, rng, tracked):
    name = rng.choice(list(CONFIGS))
    assert shared.train(name) == shared.trained[name], name


def task_predict(shared, rng, tracked):
    kind = rng.choice(KINDS)
    np.testing.assert_array_equal(shared.booster.predict(shared.dvalid, kind), shared.predictions[kind])
    np.testing.assert_array_equal(shared.booster.predict_leaf(shared.dvalid), shared.leaves)


def task_save_load(shared, rng, tracked):
    fmt = rng.choice(["binary", "json"])
    data = shared.booster.save(fmt)
    assert data == shared.saved[fmt]
    loaded = Booster.load(data, rng.choice([fmt, "auto"]))
    np.testing.assert_array_equal(loaded.predict(shared.dvalid, "value"), shared.predictions["value"])


def task_rows(shared, rng, tracked):
    np.testing.assert_array_equal(shared.dtrain.select_rows(shared.rows).label, shared.selected)
    changed = shared.dvalid.with_info({"weight": np.ones(shared.dvalid.num_row, np.float32), "categorical": [5]})
    assert changed.weight.sum() == shared.dvalid.num_row and shared.dvalid.weight is None


def task_encode(shared, rng, tracked):
    leaves, statistics = shared.encode()
    np.testing.assert_array_equal(leaves, shared.encoded[0])
    assert statistics == shared.encoded[1]


def task_raising_hook(shared, rng, tracked):
    hook = tracked.add(RaisingHook(tracked, rng.randrange(ROUNDS)))
    _expect_raised({"params": shared.params[rng.choice(list(CONFIGS))], "dtrain": shared.dtrain,
                    "num_boost_round": ROUNDS, "evals": [(shared.dvalid, "valid")], "on_round": hook}, hook)


def task_raising_objective(shared, rng, tracked):
    objective = tracked.add(RaisingObjective(tracked, shared.label, rng.randrange(1, ROUNDS + 1)))
    _expect_raised({"params": shared.params[rng.choice(["depthwise", "lossguide"])], "dtrain": shared.dtrain,
                    "num_boost_round": ROUNDS, "obj": objective}, objective)


def task_raising_metric(shared, rng, tracked):
    metric = tracked.add(RaisingMetric(tracked, rng.randrange(1, ROUNDS + 1)))
    _expect_raised({"params": shared.params["approx"], "dtrain": shared.dtrain, "num_boost_round": ROUNDS,
                    "evals": [(shared.dvalid, "valid")],
                    "custom_metric": {"function": metric, "name": "mse", "maximize": False}}, metric)


TASKS = [task_train, task_predict, task_save_load, task_rows, task_encode, task_raising_hook,
         task_raising_objective, task_raising_metric]
# Every thread runs each task at least once.
TASKS_PER_THREAD = max(len(TASKS), round(24 * SCALE))


def _run_threads(shared, tracked, seed):
    """Runs TASKS_PER_THREAD random tasks on each of THREADS threads while the
    main thread's own trainings are interrupted. Returns the failures."""
    failures = []
    start = threading.Barrier(THREADS + 1)
    # A model none has predicted with yet: the threads' first predictions race
    # to build its prediction layout.
    fresh = Booster.load(shared.saved["binary"], "binary")

    def worker(index):
        rng = random.Random(seed * 1000 + index)
        tasks = (TASKS * TASKS_PER_THREAD)[:TASKS_PER_THREAD]
        rng.shuffle(tasks)
        start.wait()
        try:
            np.testing.assert_array_equal(fresh.predict(shared.dvalid, "value"), shared.predictions["value"])
        except BaseException:  # noqa: B036 - every failure is reported
            failures.append(f"thread {index}, first prediction:\n{traceback.format_exc()}")
        for task in tasks:
            try:
                task(shared, rng, tracked)
            except BaseException:  # noqa: B036 - every failure is reported
                failures.append(f"thread {index}, {task.__name__}:\n{traceback.format_exc()}")

    threads = [threading.Thread(target=worker, args=(index,), daemon=True) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    start.wait()
    _interrupt_main_thread_trainings(shared, interrupts=2)
    deadline = time.monotonic() + TIMEOUT / 2
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"threads still running (deadlock?): {stuck}"
    return failures


def _interrupt_main_thread_trainings(shared, interrupts):
    """Trains on the main thread and sends SIGINT from the round hook: `train`
    must raise KeyboardInterrupt soon after, and the next training must still
    give the single-threaded result."""
    assert threading.current_thread() is threading.main_thread()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    for _ in range(interrupts):
        sent = []

        def on_round(iteration, report):
            if iteration == 2:
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            # An unheard interrupt ends in a failed test, not a long run.
            return bool(sent) and time.monotonic() - sent[0] > 30

        with pytest.raises(KeyboardInterrupt):
            train({"params": shared.params["depthwise"], "dtrain": shared.dtrain, "num_boost_round": 1_000_000,
                   "on_round": on_round})
        # The interrupt stops training at the next round boundary: well within
        # the limit even on a loaded machine.
        assert sent and time.monotonic() - sent[0] < 30
        assert shared.train("lossguide") == shared.trained["lossguide"]


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def watchdog():
    # A deadlock must not hang the suite: dump every stack and exit.
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.usefixtures("default_sigint")
def test_threads_share_objects_and_results(watchdog):
    shared = Shared()
    references = [sys.getrefcount(thing) for thing in shared.objects()]
    tracked = Tracked()
    measures = []
    for phase in range(3):
        failures = _run_threads(shared, tracked, seed=phase % 2)
        assert not failures, "\n".join(failures[:5])
        gc.collect()
        # Python objects alive, less the weak references kept for the check below.
        measures.append((sys.getallocatedblocks() - len(tracked.refs), _resident_bytes()))

    # Nothing kept a reference to the shared objects, the callbacks or the
    # exceptions they raised.
    assert [sys.getrefcount(thing) for thing in shared.objects()] == references
    assert tracked.refs and not tracked.alive()
    # Phases 1 and 2 repeat phase 0's work: memory must not grow with it. One
    # leaked Python object per task would add THREADS * TASKS_PER_THREAD blocks
    # a phase; one leaked result array or model per task, megabytes.
    (blocks_0, rss_0), _, (blocks_2, rss_2) = measures
    if sys.getallocatedblocks():  # 0 when Python's allocator is bypassed (PYTHONMALLOC=malloc)
        assert blocks_2 - blocks_0 < THREADS * TASKS_PER_THREAD // 2, measures
    if not SANITIZED:
        assert rss_2 - rss_0 < 64 << 20, measures
