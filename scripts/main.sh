#!/usr/bin/env bash
# The main job: builds and installs lorvane, then trains and evaluates a model
# with examples/main_job.py. It installs only what that needs (the Debian
# packages of the build, NumPy and the build requirements); the C++ test
# framework, the GPU driver, the peers and the test tools are left to
# scripts/test.sh. An externally managed python3 (Debian's own) gets the
# clone's virtual environment .venv instead (scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

echo "main: checking the set-up (Debian build packages, NumPy, the build requirements)"
bash scripts/setup.sh --main
choose_python

# pip shows the build's output only with -v: the build tool's step lines become
# a progress line at every tenth of the steps, and the whole output goes to a
# log that is shown in part if the build fails.
log=build/main-install.log
mkdir -p build
echo "main: building and installing lorvane into $("$python" -c 'import sys; print(sys.prefix)') (compiles the C++ core: may take a few minutes)"
if ! "$python" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 | tee "$log" |
     awk '
       match($0, /^ *\[[0-9]+\/[0-9]+\]/) {
         split(substr($0, RSTART, RLENGTH), step, /[][ \/]+/)
         if (step[2] > 0 && (step[2] == step[3] || int(10 * step[2] / step[3]) > shown)) {
           shown = int(10 * step[2] / step[3])
           printf "main: build step %d of %d\n", step[2], step[3]
           fflush()
         }
       }'; then
  tail -n 40 "$log" >&2
  echo "main: building or installing lorvane failed; the whole output is in $log" >&2
  exit 1
fi
echo "main: training and evaluating (examples/main_job.py)"
"$python" examples/main_job.py
