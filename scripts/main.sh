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

# pip shows the build's output only with -v. This turns it into a line at every
# tenth of the build tool's steps (its "[N/M]" lines), each shown as its step
# ends: bash reads a pipe a line at a time, where mawk, Debian's default awk,
# would read it a buffer at a time. Ninja ends at step M - 1 here: its count
# includes the check of CMake's globbed directories, which it ran before the
# build. So once the output ends without a failed step, the last line says that
# all M are done. The whole output goes to a log that is shown in part if the
# build fails.
build_progress() {
  local line step steps=0 seen=0 shown=0 tenth=0 failed=false
  while IFS= read -r line; do
    if [[ $line =~ ^\ *\[([0-9]+)/([0-9]+)\] ]]; then
      step=$((10#${BASH_REMATCH[1]})) steps=$((10#${BASH_REMATCH[2]}))
      ((step > 0)) || continue
      ((step > seen)) || shown=0 tenth=0  # a new run of the build tool
      seen=$step
      if ((step == steps || 10 * step / steps > tenth)); then
        shown=$step tenth=$((10 * step / steps))
        echo "main: build step $step of $steps"
      fi
    elif [[ $line =~ ^\ *(FAILED:|ninja:\ build\ stopped) ]]; then
      failed=true
    fi
  done
  if ! $failed && ((seen > 0 && shown < steps)); then
    echo "main: build step $steps of $steps"
  fi
}

log=build/main-install.log
mkdir -p build
echo "main: building and installing lorvane into $("$python" -c 'import sys; print(sys.prefix)') (compiles the C++ core: may take a few minutes)"
if ! "$python" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 | tee "$log" | build_progress; then
  tail -n 40 "$log" >&2
  echo "main: building or installing lorvane failed; the whole output is in $log" >&2
  exit 1
fi
echo "main: training and evaluating (examples/main_job.py)"
"$python" examples/main_job.py
