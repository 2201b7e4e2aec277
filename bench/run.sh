#!/usr/bin/env bash
# Runs the benchmark: builds and installs lorvane, then compares it with XGBoost and
# LightGBM (installed by the project's set-up script). Extra arguments go to run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=${PYTHON:-python3}
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" bench/run.py "$@"
