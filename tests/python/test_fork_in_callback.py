"""A process forked inside a training callback.

The callbacks run on the call's worker thread (or on the pool's threads: the
outer bags of an EBM call a custom objective there); a child forked there holds
only that thread, not the one waiting for the call's result, so it can never
return to the code that called `train`. It must finish inside the callback (with
os._exit); one that leaves the callback is ended there with status 1 and a
message of its own, never aborted, never left to finish the training and exit
with status 0 as if the caller's code had run. The parent trains on unharmed.
Each case is a fresh process, which forks once in its first callback."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD_DEADLINE = 10

SCRIPT = textwrap.dedent(f"""
    import itertools, os, sys, time, warnings
    import numpy as np
    from lorvane import DMatrix, OnlineModel, OnlineParams, Params, train

    # Forking from a threaded process is what this is about; 3.12 and later warn.
    warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
    callback, way_out = sys.argv[1:]
    x = np.random.default_rng(0).normal(size=(200, 3)).astype(np.float32)
    y = (x[:, 0] - x[:, 1]).astype(np.float32)
    d = DMatrix.dense(x, np.nan, {{"categorical": None, "label": y}})
    params = Params({{"max_depth": 2}})
    children = []
    calls = itertools.count()

    def forking(answer):
        # Forks at the first call (of any thread); the parent answers as
        # usual, the child leaves the callback the way under test.
        def call(*args):
            if next(calls):
                return answer(*args)
            children.append(None)
            pid = os.fork()
            if pid:
                children[0] = pid
                return answer(*args)
            print(f"child {{os.getpid()}} ran")  # left unflushed: the library flushes it
            if way_out == "os._exit":
                sys.stdout.flush()
                os._exit(7)
            if way_out == "raises":
                raise RuntimeError("raised in the forked child")
            if way_out == "stops":
                return True
            return answer(*args)
        return call

    def trained(**extra):
        model, _ = train(dict({{"params": params, "dtrain": d, "num_boost_round": 4}}, **extra))
        return f"{{model.num_boosted_rounds}} rounds"

    if callback == "on_round":
        outcome = trained(on_round=forking(lambda iteration, scores: None))
    elif callback == "obj":
        outcome = trained(obj=forking(lambda margins: ((margins - y).astype(np.float32), np.ones_like(margins))))
    elif callback == "obj on the pool's threads":
        # The outer bags of an EBM call the objective on the pool's threads.
        params = Params({{"booster": "ebm", "ebm_outer_bags": 4, "max_depth": 2, "nthread": 4}})
        outcome = trained(obj=forking(lambda margins: ((margins - y).astype(np.float32), np.ones_like(margins))))
    elif callback == "custom_metric":
        metric = forking(lambda predictions, labels, weights: 0.5)
        outcome = trained(evals=[(d, "train")], custom_metric={{"function": metric, "name": "m", "maximize": False}})
    else:
        online = OnlineModel.train(params, d, 4, OnlineParams.exact())
        additions = DMatrix.dense(x[:10], np.nan, {{"categorical": None, "label": y[:10]}})
        report = online.update(additions, np.array([3], np.int64), forking(lambda iteration, scores: None))
        outcome = "updated" if report is not None else "no update"
    print(f"parent {{os.getpid()}}: {{outcome}}", flush=True)

    child = children[0]
    deadline = time.monotonic() + {CHILD_DEADLINE}
    while (status := os.waitpid(child, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    if status[0] == 0:
        os.kill(child, 9)
        os.waitpid(child, 0)
        print(f"child {{child}} still ran after {CHILD_DEADLINE} s")
    else:
        print(f"child {{child}} status {{os.waitstatus_to_exitcode(status[1])}}")
""")

# The callback, and what the parent's call returns when it finishes normally.
CALLBACKS = {
    "on_round": "4 rounds",
    "obj": "4 rounds",
    "obj on the pool's threads": "48 rounds",  # a round of each of 4 bags for each of 3 features, 4 times
    "custom_metric": "4 rounds",
    "OnlineModel.update on_round": "updated",
}

# How the child leaves the callback, and the status it ends with.
WAYS_OUT = {
    "returns": 1,
    "raises": 1,
    "stops": 1,  # a true result of on_round
    "os._exit": 7,
}

CASES = [
    pytest.param(callback, way_out, id=f"{callback}-{way_out}")
    for callback in CALLBACKS
    for way_out in WAYS_OUT
    if way_out != "stops" or "on_round" in callback
]


def forked_child_message(pid):
    return (f"lorvane: a process forked inside a training callback must finish inside it, ending with os._exit(); "
            f"process {pid} left the callback and ends here with status 1")


@pytest.mark.parametrize("callback, way_out", CASES)
def test_a_child_forked_in_a_callback_ends_there_and_the_parent_trains_on(callback, way_out):
    # Buffered output, as a process writing to a pipe has by default: the
    # child's print stays in its buffer until someone flushes it.
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    result = subprocess.run([sys.executable, "-c", SCRIPT, callback, way_out], capture_output=True, text=True,
                            env=environment, timeout=CHILD_DEADLINE + 60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # The parent reports the child's status last, once the child has ended.
    child = lines[-1].split()[1]
    parent = next(line for line in lines if line.startswith("parent ")).split()[1].rstrip(":")
    # The child's unflushed output is kept; the parent's call returned as usual.
    assert sorted(lines) == sorted([
        f"child {child} ran",
        f"parent {parent}: {CALLBACKS[callback]}",
        f"child {child} status {WAYS_OUT[way_out]}",
    ]), result.stderr
    errors = result.stderr.splitlines()
    if way_out == "os._exit":
        assert errors == []
    else:
        assert errors[-1] == forked_child_message(child)
        assert sum(line.startswith("lorvane:") for line in errors) == 1
    if way_out == "raises":
        # Shown before the child ends, as an uncaught exception would be.
        assert errors[0] == "Traceback (most recent call last):"
        assert errors[-2] == "RuntimeError: raised in the forked child"
