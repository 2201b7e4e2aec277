"""Ctrl-C tests in a suite started with SIGINT ignored.

A suite started in the background (`nohup ... &`) inherits SIGINT ignored. The
tests that send themselves SIGINT install Python's handler for their own
duration, so they pass there too, and their work is bounded, so a signal that
goes unheard fails them quickly instead of running away. A child pytest that
inherits SIGINT ignored runs a few of them.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPRESENTATIVES = [
    "test_train.py::test_ctrl_c_stops_training",
    "test_train.py::test_ctrl_c_from_another_thread_without_a_hook",
    "test_online.py::test_keyboard_interrupt_aborts_the_update",
]
# Ignores SIGINT, then becomes pytest, which inherits the disposition (and so
# is the process the timeout ends).
LAUNCHER = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
            "os.execv(sys.executable, [sys.executable, '-m', 'pytest', '-q', '-p', 'no:cacheprovider'] + sys.argv[1:])")


def test_interrupt_tests_pass_when_the_suite_ignores_sigint():
    child = subprocess.run([sys.executable, "-c", LAUNCHER, *REPRESENTATIVES], cwd=HERE, capture_output=True,
                           text=True, timeout=60)
    # 0: every test collected passed (5 would mean none was collected).
    assert child.returncode == 0, child.stdout[-3000:] + child.stderr[-3000:]
