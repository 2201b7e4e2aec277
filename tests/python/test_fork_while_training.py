"""A process forked by one thread while another thread trains.

At the fork the parent's pool threads are in the middle of a round; the child
has none of them, only the state they left behind. The child's own calls must
still work (here: each trains a small model of its own and must get the very
bytes the parent got before the fork), and a fork-context `multiprocessing`
pool must return its results, never lose a worker and wait forever. The
parent's training goes on undisturbed.

Each case runs in a process of its own, so that the suite's own threads are
never forked, and many children per case: a crash in one child of ten must
show.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

CHILDREN = int(os.environ.get("LORVANE_FORK_CHILDREN", "12"))
TIMEOUT = 300  # seconds for one case; a hung pool fails it

SCRIPT = textwrap.dedent("""
    import multiprocessing, os, sys, threading, time
    import numpy as np
    from lorvane import DMatrix, Params, train

    mode, children = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    big_x = rng.normal(size=(1_000_000, 30)).astype(np.float32)
    big_y = (big_x[:, 0] - 2 * big_x[:, 1] + rng.normal(size=1_000_000)).astype(np.float32)
    small_x = rng.normal(size=(50_000, 30)).astype(np.float32)
    small_y = (small_x[:, 2] + rng.normal(size=50_000)).astype(np.float32)

    def small_model(_=None):
        d = DMatrix.dense(small_x, np.nan, {"label": small_y, "categorical": None})
        booster, _ = train({"params": Params({"max_depth": 6}), "dtrain": d, "num_boost_round": 20})
        return booster.save("binary")

    expected = small_model()
    inside = threading.Event()
    rounds = []

    def background():
        d = DMatrix.dense(big_x, np.nan, {"label": big_y, "categorical": None})
        inside.set()
        train({"params": Params({"max_depth": 8}), "dtrain": d, "num_boost_round": 10**6,
               "on_round": lambda iteration, scores: rounds.append(iteration)})

    threading.Thread(target=background, daemon=True).start()
    inside.wait()
    while not rounds:  # the pool is busy from here on
        time.sleep(0.01)

    def in_child():
        try:
            return 0 if small_model() == expected else 2
        except BaseException as error:
            print("child:", repr(error), file=sys.stderr, flush=True)
            return 3

    if mode == "pool":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pending = pool.map_async(small_model, range(children))
            try:
                statuses = [0 if blob == expected else 2 for blob in pending.get(timeout=120)]
            except multiprocessing.TimeoutError:
                print("the pool never returned", flush=True)
                os._exit(4)
    else:
        pids = []
        for _ in range(children):
            pid = os.fork()
            if pid == 0:
                status = in_child()
                if mode == "os._exit":
                    os._exit(status)
                sys.exit(status)  # the interpreter's own end and the libraries' finalizers
            pids.append(pid)
            time.sleep(0.3)
        statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    before = len(rounds)
    deadline = time.monotonic() + 60
    while len(rounds) == before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("statuses", statuses, "parent trains on", len(rounds) > before, flush=True)
    """)


def run_case(mode):
    child = subprocess.run([sys.executable, "-c", SCRIPT, mode, str(CHILDREN)], capture_output=True,
                           timeout=TIMEOUT)
    return child.returncode, child.stdout.decode(errors="replace"), child.stderr.decode(errors="replace")


def test_children_forked_while_another_thread_trains_train_alike():
    modes = ["os._exit", "sys.exit", "pool"]
    with concurrent.futures.ThreadPoolExecutor(len(modes)) as pool:
        results = dict(zip(modes, pool.map(run_case, modes)))
    everything_right = f"statuses {[0] * CHILDREN} parent trains on True"
    failures = {mode: result for mode, result in results.items()
                if result[0] != 0 or everything_right not in result[1]}
    assert not failures, "\n".join(f"{mode}: status {status}, stdout {out[-300:]!r}, stderr {err[-600:]!r}"
                                   for mode, (status, out, err) in failures.items())


# Other threads keep the library's locks busy while the main thread forks: one
# explains freshly loaded models (the model's explanation data is built under
# its lock on first use), three train in a loop with different thread counts on
# data with missing values (their histogram walks take and give pooled buffers
# under a process-wide lock). Each child explains the model the explaining
# thread had last loaded and trains a model of its own: the same bytes as the
# parent's, and never a wait for a lock held by a thread it does not have.
LOCKS_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    from lorvane import Booster, DMatrix, Params, train

    children = int(sys.argv[1])
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20_000, 20)).astype(np.float32)
    x[rng.random(x.shape) < 0.2] = np.nan
    y = (np.nan_to_num(x[:, 0]) - np.nan_to_num(x[:, 1]) + rng.normal(size=len(x))).astype(np.float32)

    def matrix():
        return DMatrix.dense(x, np.nan, {"label": y, "categorical": None})

    def small_model():
        booster, _ = train({"params": Params({"max_depth": 5, "nthread": 2}), "dtrain": matrix(),
                            "num_boost_round": 8})
        return booster.save("binary")

    blob = Booster.load(small_model(), "auto").save("binary")
    rows = DMatrix.dense(x[:64], np.nan, {"categorical": None})
    contributions = Booster.load(blob, "auto").predict(rows, "contribs")
    expected = small_model()
    stop = threading.Event()
    latest = [Booster.load(blob, "auto")]

    def explain():
        while not stop.is_set():
            model = Booster.load(blob, "auto")
            latest[0] = model
            model.predict(rows, "contribs")

    def trainer(nthread):
        d = matrix()
        while not stop.is_set():
            train({"params": Params({"max_depth": 6, "nthread": nthread}), "dtrain": d, "num_boost_round": 2})

    workers = [threading.Thread(target=explain)]
    workers += [threading.Thread(target=trainer, args=(n,)) for n in (0, 4, 2)]
    for worker in workers:
        worker.start()
    time.sleep(0.3)
    statuses = []
    for _ in range(children):
        model = latest[0]
        pid = os.fork()
        if pid == 0:
            same = np.array_equal(model.predict(rows, "contribs"), contributions) and small_model() == expected
            os._exit(0 if same else 2)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                statuses.append("hung")
                break
            time.sleep(0.01)
        time.sleep(0.02)
    stop.set()
    for worker in workers:
        worker.join()
    print("statuses", statuses, flush=True)
    """)


def test_children_forked_while_other_threads_explain_and_train_explain_and_train_alike():
    children = 16
    child = subprocess.run([sys.executable, "-c", LOCKS_SCRIPT, str(children)], capture_output=True,
                           timeout=TIMEOUT)
    out = child.stdout.decode(errors="replace")
    assert child.returncode == 0 and f"statuses {[0] * children}" in out, (
        f"status {child.returncode}, stdout {out[-500:]!r}, stderr {child.stderr.decode(errors='replace')[-800:]!r}")


# Four threads train again and again with Python callbacks: two with a custom
# metric and `on_round`, which the worker calls; one with a custom objective;
# one with a custom objective that the pool's threads call (the outer bags of
# an EBM). The main thread forks many children that only exit. A thread that
# makes its Python thread state takes CPython's runtime lock without the
# interpreter; a child forked then would find that lock held, and on CPython
# 3.11 its after-fork code waits on it for good before the child runs any code
# (about one child in 200 did). No child may hang.
CALLBACKS_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time, warnings
    import numpy as np
    from lorvane import DMatrix, Params, train

    warnings.filterwarnings("ignore", message="This process .* is multi-threaded", category=DeprecationWarning)
    children, hang = int(sys.argv[1]), float(sys.argv[2])
    rng = np.random.default_rng(3)
    x = rng.normal(size=(64, 3)).astype(np.float32)
    y = (x[:, 0] - x[:, 1]).astype(np.float32)
    stop = threading.Event()
    trainings = []

    def obj(margins):
        return (margins - y).astype(np.float32), np.ones_like(margins)

    def trainer(kind):
        d = DMatrix.dense(x, np.nan, {"label": y, "categorical": None})
        request = {"params": Params({"max_depth": 2, "nthread": 1}), "dtrain": d, "num_boost_round": 20}
        if kind == "worker metric":
            request.update(evals=[(d, "t")], on_round=lambda iteration, scores: None,
                           custom_metric={"function": lambda p, l, w: 0.0, "name": "m", "maximize": False})
        elif kind == "worker objective":
            request.update(obj=obj)
        else:
            request.update(obj=obj, num_boost_round=3,
                           params=Params({"booster": "ebm", "ebm_outer_bags": 4, "max_depth": 2, "nthread": 4}))
        while not stop.is_set():
            train(request)
            trainings.append(kind)

    kinds = ["worker metric", "worker metric", "worker objective", "pool objective"]
    threads = [threading.Thread(target=trainer, args=(kind,)) for kind in kinds]
    for thread in threads:
        thread.start()
    while len(set(trainings)) < 3:
        time.sleep(0.01)
    pending, hung = {}, 0

    def reap(final):
        global hung
        deadline = time.monotonic() + hang
        while pending:
            for pid, since in list(pending.items()):
                if os.waitpid(pid, os.WNOHANG)[0]:
                    del pending[pid]
                elif time.monotonic() - since > hang or (final and time.monotonic() > deadline):
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    del pending[pid]
                    hung += 1
            if not final:
                return
            time.sleep(0.01)

    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        pending[pid] = time.monotonic()
        time.sleep(0.001)
        reap(final=False)
    reap(final=True)
    stop.set()
    for thread in threads:
        thread.join()
    print("hung", hung, "of", children, flush=True)
    """)


def test_children_forked_beside_trainings_with_python_callbacks_never_hang():
    children = int(os.environ.get("LORVANE_CALLBACK_FORKS", "2000"))
    child = subprocess.run([sys.executable, "-c", CALLBACKS_SCRIPT, str(children), "30"], capture_output=True,
                           timeout=TIMEOUT)
    out = child.stdout.decode(errors="replace")
    assert child.returncode == 0 and f"hung 0 of {children}" in out, (
        f"status {child.returncode}, stdout {out[-500:]!r}, stderr {child.stderr.decode(errors='replace')[-800:]!r}")
