#!/usr/bin/env bash
# Runs the benchmark: makes sure the build and peer libraries are present (the
# project's idempotent set-up script), installs lorvane from this checkout, then
# compares it with XGBoost and LightGBM. Extra arguments go to run.py, e.g.
#   bash bench/run.sh                                   # everything, full size
#   bash bench/run.sh --only predict                    # one section
#   bash bench/run.sh --scale 0.02 --rounds 20 --repeats 1 --out /tmp/bench-quick
# Results land in bench/ (results.json, RESULTS.md, threads.svg) unless --out says otherwise.
# The Python is the one the other scripts choose: the clone's .venv for an
# externally managed python3 such as Debian's own (scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

help=false
for argument in "$@"; do
  case $argument in -h | --help) help=true ;; esac
done
# The help needs no set-up where the chosen Python already has run.py's imports
# (NumPy, SciPy), as after scripts/test.sh or an earlier run.
if $help && (choose_python && "$python" bench/run.py --help) 2>/dev/null; then
  exit 0
fi
bash scripts/setup.sh
choose_python
if $help; then
  exec "$python" bench/run.py --help
fi
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
"$python" bench/run.py "$@"
