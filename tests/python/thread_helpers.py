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


def interrupted(call, delay, send=signal_main_thread):
    """Runs ``call()`` with ``send`` called ``delay`` seconds into it and tells
    what came of it: its outcome ("returned" or "KeyboardInterrupt"), whether it
    returned nothing, and how long after the signal it ended ("waited", None
    when the signal did not go out before it ended). A signal that goes out as
    the call returns is raised after it, and caught here."""
    returned, outcome, ended = None, "returned", None
    try:
        with interrupt_after(delay, send) as sent:
            try:
                returned = call()
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            ended = time.monotonic()
    except KeyboardInterrupt:
        pass
    waited = ended - sent[0] if sent and ended is not None and sent[0] < ended else None
    return {"outcome": outcome, "nothing_returned": returned is None, "waited": waited}


def interrupted_while_running(call, delay, earlier=0.7, attempts=5, send=signal_main_thread):
    """`interrupted`, run again with the delay times ``earlier`` while the call
    ends before the signal goes out, at most ``attempts`` times: such a call
    tried nothing. A delay measured on a busy machine can outlast the same call
    once the machine is quieter. The last report, with the attempts it took."""
    for attempt in range(1, attempts + 1):
        report = interrupted(call, delay, send)
        if report["outcome"] != "returned" or report["waited"] is not None:
            break
        delay *= earlier
    return {**report, "attempts": attempt}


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
