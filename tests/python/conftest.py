import os
import signal

import pytest

# Under a sanitizer's allocator an allocation that cannot be satisfied aborts
# the process instead of throwing std::bad_alloc.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def pytest_configure(config):
    config.addinivalue_line("markers", "real_allocator: provokes a failed allocation, which aborts under a sanitizer")
    config.addinivalue_line("markers", "gpu: needs a WebGPU adapter (lavapipe in CI)")


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler (raising `KeyboardInterrupt`) for the test's
    duration. A suite started in the background (`nohup`, `&`) inherits SIGINT
    ignored: a test that waits for Ctrl-C would otherwise wait in vain. Child
    processes started meanwhile get SIGINT's default action, which Python turns
    into the same handler."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    # None: a handler installed outside Python, which cannot be put back.
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="a failed allocation aborts under the sanitizer's allocator")
    for item in items:
        if "real_allocator" in item.keywords:
            item.add_marker(skip)
