#!/usr/bin/env bash
# Runs the benchmark: makes sure the build and peer libraries are present (the
# project's idempotent set-up script), installs lorvane from this checkout, then
# compares it with XGBoost and LightGBM. Extra arguments go to run.py, e.g.
#   bash bench/run.sh                                   # everything, full size
#   bash bench/run.sh --only predict                    # one section
#   bash bench/run.sh --scale 0.02 --rounds 20 --repeats 1 --out /tmp/bench-quick
# Results land in bench/ (results.json, RESULTS.md, threads.svg) unless --out says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
for argument in "$@"; do
  if [ "$argument" = "-h" ] || [ "$argument" = "--help" ]; then
    exec "$python" bench/run.py --help
  fi
done
bash scripts/setup.sh
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" bench/run.py "$@"
