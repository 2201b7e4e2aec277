#!/usr/bin/env bash
# The main job: builds and installs lorvane, then trains and evaluates a model
# with examples/main_job.py. It installs only what that needs (the Debian build
# packages, NumPy and the build requirements); the GPU driver, the peers and
# the test tools are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
echo "main: checking the set-up (Debian build packages, NumPy, the build requirements)"
bash scripts/setup.sh --main
echo "main: building and installing lorvane into $("$python" -c 'import sys; print(sys.prefix)') (compiles the C++ core: may take a few minutes)"
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
echo "main: training and evaluating (examples/main_job.py)"
"$python" examples/main_job.py
