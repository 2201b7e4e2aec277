#!/usr/bin/env bash
# Builds and installs lorvane, then runs the example job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
python=${PYTHON:-python3}
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" examples/main_job.py
