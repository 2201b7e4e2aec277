"""Leaving the interpreter while other threads are inside the library's calls.

At exit the interpreter ends any thread that tries to take it back (on 3.11 by
unwinding the thread's stack from inside the interpreter). Each case runs in a
child process whose second thread is inside a call, sometimes inside a Python
callback of that call, when the main thread leaves; the process must end with
the status the interpreter gives, never an abort or a C++ runtime message.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TIMEOUT = 120  # seconds; a child that hangs fails its case
CRASH_TEXTS = ("terminate called", "FATAL", "Aborted", "Fatal Python error", "Segmentation fault")

PRELUDE = """
import signal, sys, threading, time, types
import numpy as np
from lorvane import DMatrix, OnlineModel, OnlineParams, Params, train

signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)
x = rng.normal(size=(4000, 8)).astype(np.float32)
y = (x[:, 0] - 2 * x[:, 1] + rng.normal(size=4000)).astype(np.float32)
dtrain = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
params = Params({"max_depth": 4, "nthread": 2})
inside = threading.Event()
LONG = 10**5  # rounds: far more than any case waits for, few enough to stay small


class Linger:
    # Released while the interpreter finalizes, it holds the exit up long
    # enough for every thread inside a call to wake and try to take the
    # interpreter back.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)


# Held by a module of its own: the globals here stay alive as long as the
# thread inside the call refers to them, which is to the end.
sys.modules["_linger"] = types.ModuleType("_linger")
sys.modules["_linger"].linger = Linger()


def in_python(*_):
    # Keeps the callback busy in bytecode, where the interpreter hands itself
    # to the exiting main thread.
    inside.set()
    sum(range(20000))
    return False


def sleeping(*_):
    inside.set()
    time.sleep(0.002)
    return False


def objective(margins):
    inside.set()
    return (margins - y).astype(np.float32), np.ones_like(margins)


def metric(predictions, labels, weights):
    inside.set()
    return float(np.mean((predictions - labels) ** 2))


def train_long(**extra):
    train(dict({"params": params, "dtrain": dtrain, "num_boost_round": LONG}, **extra))


# The outer bags of an EBM call a custom objective on the pool's threads.
ebm_params = Params({"booster": "ebm", "ebm_outer_bags": 4, "max_depth": 2, "nthread": 4})


class SlowRelease:
    # Released with the thread state of the thread that called back, it runs
    # Python code that lets the interpreter go, and takes it back once the
    # interpreter finalizes.
    def __del__(self, sleep=time.sleep):
        inside.set()
        sleep(0.5)


thread_data = threading.local()


def keeping(answer):
    def call(*args):
        thread_data.held = SlowRelease()
        return answer(*args)
    return call


class SlowRequest(dict):
    # The call reads its request in bytecode: the interpreter can end the
    # thread there, inside the call but outside any callback.
    def __getitem__(self, key):
        inside.set()
        busy_until = time.monotonic() + 0.05
        while time.monotonic() < busy_until:
            pass
        return dict.__getitem__(self, key)


def flag_then(call):
    def run():
        inside.set()
        call()
    return run
"""

# What the second thread runs: a statement defining `work`, a callable.
WORKS = {
    "train": "work = flag_then(train_long)",
    "train, on_round in bytecode": "work = lambda: train_long(on_round=in_python)",
    "train, on_round sleeping": "work = lambda: train_long(on_round=sleeping)",
    "train, custom objective": "work = lambda: train_long(obj=objective)",
    "train, custom objective on the pool's threads": "work = lambda: train_long(obj=objective, params=ebm_params)",
    "train, thread data released at its end": "work = lambda: train_long(on_round=keeping(lambda *_: True))",
    "train, thread data released by the pool's threads": (
        "work = lambda: train_long(obj=keeping(objective), params=ebm_params)"),
    "train, custom metric": ('work = lambda: train_long(evals=[(dtrain, "train")], '
                             'custom_metric={"function": metric, "name": "mse", "maximize": False})'),
    "train, request read in bytecode": textwrap.dedent("""
        def work():
            while True:
                train(SlowRequest({"params": params, "dtrain": dtrain, "num_boost_round": 1}))
        """),
    "predict loop": textwrap.dedent("""
        model, _ = train({"params": params, "dtrain": dtrain, "num_boost_round": 50})
        def work():
            inside.set()
            while True:
                model.predict(dtrain, "value")
        """),
    "online model training": (
        "work = flag_then(lambda: OnlineModel.train(params, dtrain, LONG, OnlineParams.approximate(0.5)))"),
    "generative fit": textwrap.dedent("""
        from lorvane import DiffusionModel, DiffusionParams
        request = DiffusionParams.preset("treeffuser")
        request.update(training=Params(request["training"]), num_boost_round=LONG, early_stopping=None, n_repeats=3)
        work = flag_then(lambda: DiffusionModel.fit(DiffusionParams(request), dtrain))
        """),
}

DAEMON_EXIT = """
threading.Thread(target=work, daemon=True).start()
if not inside.wait(60):
    sys.exit("the thread never got inside the call")
time.sleep(0.3)
"""

# The main thread gets Ctrl-C and ends; the interpreter then waits for the
# training thread, and a second Ctrl-C interrupts that wait.
DOUBLE_CTRL_C = """
threading.Thread(target=work).start()
if not inside.wait(60):
    sys.exit("the thread never got inside the call")
time.sleep(0.3)
print("ready", flush=True)
# Short sleeps: a signal that a thread other than this one took must still
# reach it.
for _ in range(TIMEOUT * 20):
    time.sleep(0.05)
"""


def read_until(stream, marker, deadline):
    """The bytes of `stream` up to and including the first `marker`, read
    unbuffered so that nothing after it is lost; fails at `deadline`."""
    seen = b""
    while marker not in seen:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(stream.fileno(), 1) if ready else b""
        if not chunk:
            pytest.fail(f"the child did not write {marker!r}: {seen!r}")
        seen += chunk
    return seen


def run_child(source, double_ctrl_c):
    """Runs `source` in a child interpreter and returns its status and stderr.
    With `double_ctrl_c`, a first SIGINT goes once the child prints "ready", a
    second once its main thread has ended on the first."""
    child = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             bufsize=0)
    try:
        head = b""
        if double_ctrl_c:
            deadline = time.monotonic() + TIMEOUT
            read_until(child.stdout, b"ready\n", deadline)
            child.send_signal(signal.SIGINT)
            # The main thread's traceback ends with the exception's name.
            head = read_until(child.stderr, b"KeyboardInterrupt", deadline)
            time.sleep(0.5)
            # The interpreter's wait hears only a signal that the child's main
            # thread takes; another thread may take it, so it goes again until
            # the child ends.
            while True:
                child.send_signal(signal.SIGINT)
                try:
                    _, stderr = child.communicate(timeout=min(5.0, max(0.0, deadline - time.monotonic())))
                    break
                except subprocess.TimeoutExpired:
                    if time.monotonic() >= deadline:
                        raise
        else:
            _, stderr = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, (head + stderr).decode(errors="replace")


CASES = [(work, False) for work in WORKS] + [("train", True), ("train, on_round in bytecode", True)]


@pytest.mark.parametrize("work, double_ctrl_c", CASES,
                         ids=[f"{work} / {'double Ctrl-C' if ctrl_c else 'daemon'}" for work, ctrl_c in CASES])
def test_exit_with_a_thread_inside_a_call(work, double_ctrl_c):
    main = DOUBLE_CTRL_C if double_ctrl_c else DAEMON_EXIT
    returncode, stderr = run_child(PRELUDE + WORKS[work] + main.replace("TIMEOUT", str(TIMEOUT)), double_ctrl_c)
    assert not any(text in stderr for text in CRASH_TEXTS), stderr
    # A daemon thread leaves the status of a script that ended normally; the
    # unhandled KeyboardInterrupt of the main thread ends the process by SIGINT.
    assert returncode == (-signal.SIGINT if double_ctrl_c else 0), stderr


# A model trained from `__del__` of an object the interpreter's final cleanup
# releases: by then no thread but the finalizing one can call Python, and the
# call's callbacks must still run (the call completes) or the call must fail at
# once; a call that waited for a worker that cannot call back never returned.
LATE_CALL = """
import os
import numpy as np
from lorvane import DMatrix, Params, train

rng = np.random.default_rng(0)
x = rng.normal(size=(2000, 5)).astype(np.float32)
y = (x[:, 0] > 0).astype(np.float32)


def logistic(margins):
    p = 1 / (1 + np.exp(-margins))
    return (p - y).astype(np.float32), (p * (1 - p)).astype(np.float32)


class TrainsWhenReleased:
    def __del__(self):
        calls = []
        d = DMatrix.dense(x, np.nan, {{"label": y, "categorical": None}})
        request = {{"params": Params({{"objective": "binary:logistic", "max_depth": 3, "nthread": 2}}),
                   "dtrain": d, "num_boost_round": 3}}
        if "{callback}" == "on_round":
            request["on_round"] = lambda iteration, scores: calls.append(iteration)
        elif "{callback}" == "obj":
            request["obj"] = lambda margins: calls.append(0) or logistic(margins)
        else:
            request["evals"] = [(d, "train")]
            request["custom_metric"] = {{"name": "calls", "maximize": False,
                                        "function": lambda p, labels, w: calls.append(0) or 0.0}}
        booster, _ = train(request)
        os.write(1, f"rounds {{booster.num_boosted_rounds}} callbacks {{len(calls)}}\\n".encode())


released_at_the_end = TrainsWhenReleased()
"""


@pytest.mark.parametrize("callback", ["on_round", "obj", "custom_metric"])
def test_a_call_begun_while_the_interpreter_finalizes_runs_its_callbacks(callback):
    child = subprocess.run([sys.executable, "-c", LATE_CALL.format(callback=callback)], capture_output=True,
                           timeout=60)
    stderr = child.stderr.decode(errors="replace")
    assert (child.returncode, child.stdout.decode()) == (0, "rounds 3 callbacks 3\n"), stderr
    assert not any(text in stderr for text in CRASH_TEXTS), stderr
