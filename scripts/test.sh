#!/usr/bin/env bash
# Builds lorvane and runs every test: the C++ suites under ctest, then the Python
# package's tests against a fresh install. An externally managed python3
# (Debian's own) gets the clone's virtual environment .venv instead
# (scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

bash scripts/setup.sh
choose_python
jobs=$(nproc)

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" -m pytest -q tests/python
