"""An `OnlineModel` in a process forked while another thread uses it.

A thread that was only reading the model or its data at the fork changed
nothing, and the child has no such thread: the child reads and updates the
model as the parent would, bit for bit. A thread that was updating it may have
left it half changed: the child refuses its reads and updates as busy.

Each case runs in a process of its own, so that the suite's own threads are
never forked; a child that hangs is killed and reported as hung.
"""

import subprocess
import sys
import textwrap

TIMEOUT = 120  # seconds for one case

PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    from lorvane import DMatrix, LorvaneError, OnlineModel, OnlineParams, Params

    BUSY = ("the online model is being updated (from another thread or this update's callback); its model, data "
            "and updates are available once the update returns")
    rng = np.random.default_rng(3)
    x = rng.normal(size=(60_000, 5)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=len(x))).astype(np.float32)
    additions = DMatrix.dense(x[:40] + 0.5, np.nan, {"label": y[:40] - 1, "categorical": None})
    deletions = np.arange(0, 3000, 7, dtype=np.int64)

    def online(mode):
        params = Params({"max_depth": 4, "eta": 0.3, "base_score": 0.5, "max_bin": 64})
        d = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
        return OnlineModel.train(params, d, 10, mode)

    def waited(pid):
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return "hung"
            time.sleep(0.005)
    """)

# One thread reads the model and the data in a loop (each read holds the
# model's state shared while it copies) while the main thread forks again and
# again. Each child reads the model and data and updates it, and must get
# what the parent gets from a twin trained alike.
READING_SCRIPT = PRELUDE + textwrap.dedent("""
    children = int(sys.argv[1])
    shared, twin = online(OnlineParams.approximate(0.5)), online(OnlineParams.approximate(0.5))

    def state(model):
        booster, data = model.model, model.data
        return (booster.save("binary"), data.num_row, data.label.tobytes(),
                booster.predict(data, "margin").tobytes())

    before = state(twin)
    report = twin.update(additions, deletions)
    after = state(twin)
    assert state(shared) == before and after != before

    stop, reads = threading.Event(), [0]

    def reader():
        while not stop.is_set():
            shared.model
            shared.data
            reads[0] += 1

    thread = threading.Thread(target=reader)
    thread.start()
    while reads[0] < 3:
        time.sleep(0.001)
    statuses = []
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            try:
                if state(shared) != before:
                    os._exit(2)
                if shared.update(additions, deletions) != report:
                    os._exit(3)
                os._exit(0 if state(shared) == after and shared.num_row == len(x) - len(deletions) + 40 else 4)
            except BaseException as error:
                print("child:", repr(error), file=sys.stderr, flush=True)
                os._exit(5)
        statuses.append(waited(pid))
        time.sleep(0.01)
    stop.set()
    thread.join()
    print("statuses", statuses, "parent reads on", state(shared) == before, flush=True)
    """)

# The main thread forks while another thread's update waits in its callback:
# in the child the model stays busy, for reads and updates alike, and its row
# count stays readable. The parent's update ends as usual.
UPDATING_SCRIPT = PRELUDE + textwrap.dedent("""
    shared = online(OnlineParams.exact())
    inside, resume, outcome = threading.Event(), threading.Event(), []

    def waiting(iteration, scores):
        inside.set()
        resume.wait(30)

    def updater():
        outcome.append(shared.update(additions, deletions, waiting))

    thread = threading.Thread(target=updater)
    thread.start()
    assert inside.wait(30)
    pid = os.fork()
    if pid == 0:
        refused = []
        for call in (lambda: shared.model, lambda: shared.data, lambda: shared.update(additions, deletions)):
            try:
                call()
                refused.append(False)
            except LorvaneError as error:
                refused.append(str(error) == BUSY)
        os._exit(0 if all(refused) and shared.num_row == len(x) else 2)
    status = waited(pid)
    resume.set()
    thread.join()
    print("status", status, "parent updated", outcome[0] is not None and shared.num_row == len(x) - len(deletions) + 40,
          flush=True)
    """)


def run(script, *args):
    child = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, timeout=TIMEOUT)
    out, err = child.stdout.decode(errors="replace"), child.stderr.decode(errors="replace")
    return child.returncode, out, err


def test_children_forked_while_another_thread_reads_read_and_update_as_the_parent():
    children = 12
    status, out, err = run(READING_SCRIPT, str(children))
    assert status == 0 and f"statuses {[0] * children} parent reads on True" in out, (
        f"status {status}, stdout {out[-500:]!r}, stderr {err[-800:]!r}")


def test_a_child_forked_while_another_thread_updates_finds_the_model_busy():
    status, out, err = run(UPDATING_SCRIPT)
    assert status == 0 and "status 0 parent updated True" in out, (
        f"status {status}, stdout {out[-500:]!r}, stderr {err[-800:]!r}")
