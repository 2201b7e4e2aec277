import os

import pytest

# Under a sanitizer's allocator an allocation that cannot be satisfied aborts
# the process instead of throwing std::bad_alloc.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))


def pytest_configure(config):
    config.addinivalue_line("markers", "real_allocator: provokes a failed allocation, which aborts under a sanitizer")
    config.addinivalue_line("markers", "gpu: needs a WebGPU adapter (lavapipe in CI)")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="a failed allocation aborts under the sanitizer's allocator")
    for item in items:
        if "real_allocator" in item.keywords:
            item.add_marker(skip)
