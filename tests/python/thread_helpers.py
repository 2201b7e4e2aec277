import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time


def in_threads(count, work):
    """Runs ``work(slot)`` for slots 0..count-1 on as many threads, started
    together at a barrier, and returns their results by slot; a failure in any
    thread is raised here."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def run(slot):
        try:
            start.wait()
            results[slot] = work(slot)
        except BaseException as error:  # noqa: BLE001 - raised below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def signal_main_thread():
    """SIGINT to the main thread, as Ctrl-C delivers it."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


@contextlib.contextmanager
def interrupt_after(delay, send=signal_main_thread):
    """Calls ``send`` on a timer thread ``delay`` seconds into the block and
    yields a list that receives the monotonic time it was called. Leaving the
    block cancels a timer that has not fired and waits for one that has, so no
    interrupt outlives the block."""
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        send()

    timer = threading.Timer(delay, interrupt)
    timer.start()
    try:
        yield sent
    finally:
        timer.cancel()
        timer.join()


def child_reports(module, timeout=60):
    """Runs ``module.child()`` in a fresh interpreter and collects the JSON lines
    it prints, one per case: returns ({case: report without its "case"}, the
    child's stderr). A child cut short by the timeout still yields the cases it
    reported before."""
    here = os.path.dirname(os.path.abspath(module.__file__))
    name = module.__name__.rpartition(".")[2]
    script = f"import sys; sys.path.insert(0, {here!r}); import {name} as t; t.child()"
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
        out, err = done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        out, err = (text.decode() if isinstance(text, bytes) else text or ""
                    for text in (expired.stdout, expired.stderr))
    found = {}
    for line in out.splitlines():
        report = json.loads(line)
        found[report.pop("case")] = report
    return found, err
