#!/usr/bin/env bash
# Runs the Python tests on free-threaded CPython 3.13 with the GIL off.
#
#   bash scripts/free_threaded.sh [PYTEST ARGS]   (default: the whole suite, tests/python)
#
# CPython is built from Debian's python3.13 source package (the upstream
# release tarball it carries, checked against the package's .dsc) with
# --disable-gil into build/free-threaded/python, and rebuilt only when that
# tarball changes. The apt look-ups use a private state directory naming the
# mirror this machine's apt sources already use, so the system's apt is left as
# it is. A virtual environment gets the test requirements as binary wheels
# only, lorvane is installed with `pip install .` (build isolation on), the
# import is checked to leave the GIL off without a warning, and the whole
# Python suite runs with PYTHON_GIL=0. Each stage prints its duration.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/free-threaded
prefix=$dir/python
venv=$dir/venv
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
mkdir -p "$dir"

started=$EPOCHREALTIME
stage_started=$started
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
stage_done() {  # what was done
  echo "free-threaded: $1 ($(seconds_since "$stage_started") s)"
  stage_started=$EPOCHREALTIME
}

# The Debian build packages, and the libraries of the standard modules the
# tests and pip use: ssl, zlib, ctypes (libffi), bz2 and lzma.
bash scripts/setup.sh --debian libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev xz-utils
stage_done "Debian packages present"

# A private apt state: its own source list, index lists and cache.
apt_dir=$dir/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
mirror=$(awk '/^URIs:/ {uri = $2} /^Suites:/ && / bookworm( |$)/ {print uri; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(grep -hsE '^deb +[^ ]+ +bookworm +' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}' | head -n 1 || true)
fi
[ -n "$mirror" ] || { echo "free-threaded: no Debian mirror found in the apt sources" >&2; exit 1; }
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::Etc::Preferences=$apt_dir/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" update -qq
# The orig line of the source package: 'URI' NAME SIZE SHA256:HASH.
orig=$(apt-get "${apt_options[@]}" source --print-uris python3.13 2>/dev/null | grep -E "\.orig\.tar\.xz' " | head -n 1)
[ -n "$orig" ] || { echo "free-threaded: python3.13 has no source package in trixie" >&2; exit 1; }
orig_name=$(awk '{print $2}' <<<"$orig")
orig_sha256=$(awk '{sub(/^SHA256:/, "", $4); print $4}' <<<"$orig")
configure_flags=(--disable-gil "--prefix=$prefix" --with-ensurepip=install)
stamp="$orig_name $orig_sha256 ${configure_flags[*]}"
stage_done "found $orig_name"

if [ "$(cat "$prefix/built-from" 2>/dev/null)" != "$stamp" ]; then
  source_dir=$dir/source
  rm -rf "$source_dir" "$prefix" "$venv"
  mkdir -p "$source_dir"
  (cd "$source_dir" && apt-get "${apt_options[@]}" source -qq --download-only python3.13 >/dev/null)
  dsc=$(echo "$source_dir"/python3.13_*.dsc)
  # The .dsc's Checksums-Sha256 block: " HASH SIZE NAME" lines.
  expected=$(awk '/^Checksums-Sha256:/ {block = 1; next} /^[^ ]/ {block = 0}
                  block && $3 == name {print $1}' name="$orig_name" "$dsc")
  actual=$(sha256sum "$source_dir/$orig_name" | awk '{print $1}')
  if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
    echo "free-threaded: $orig_name does not match the checksum in $(basename "$dsc")" >&2
    exit 1
  fi
  stage_done "downloaded $(basename "$dsc") and $orig_name, checksum matches"

  echo "free-threaded: building CPython with --disable-gil (a few minutes)"
  tar -xJf "$source_dir/$orig_name" -C "$source_dir"
  build=$(echo "$source_dir"/Python-*/)
  compiler=(gcc)
  ! command -v ccache >/dev/null || compiler=(ccache gcc)
  (cd "$build" && CC="${compiler[*]}" ./configure -q "${configure_flags[@]}" >"$dir/configure.log" 2>&1 &&
     make -j "$jobs" >"$dir/make.log" 2>&1 && make install >"$dir/install.log" 2>&1) ||
    { echo "free-threaded: the CPython build failed; see $dir/*.log" >&2; exit 1; }
  echo "$stamp" >"$prefix/built-from"
  rm -rf "$source_dir"
  stage_done "built and installed CPython $("$prefix/bin/python3.13t" -c 'import platform; print(platform.python_version())') (free-threaded)"
fi

python=$prefix/bin/python3.13t
"$python" -c 'import sys; assert not sys._is_gil_enabled(), "this CPython was built with the GIL"'

# Test requirements as wheels only (no free-threaded build of a dependency
# from source); NumPy publishes free-threaded 3.13 wheels below 2.5. The wgpu
# package needs cffi, which does not build on free-threaded 3.13, but lorvane
# only loads wgpu's native library, so it is installed without its
# dependencies.
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
constraints=$dir/constraints.txt
echo "numpy<2.5" >"$constraints"
mapfile -t requirements < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' scripts/test-requirements.txt)
wheels=() wgpu=()
for requirement in "${requirements[@]}"; do
  if [[ $requirement == wgpu* ]]; then wgpu+=("$requirement"); else wheels+=("$requirement"); fi
done
# pip warns once per package about each extra index of the machine's pip
# configuration that does not hold it; only those lines are dropped.
pip() {
  "$venv/bin/python" -m pip --disable-pip-version-check "$@" 2> >(grep -v "^WARNING: Location 'file:.*' is ignored" >&2)
}
pip install -q --only-binary :all: -c "$constraints" "numpy>=1.26" "${wheels[@]}"
pip install -q --only-binary :all: --no-deps "${wgpu[@]}"
stage_done "test requirements installed as wheels"

# A plain `pip install .`, as a user would run it: the build environment gets
# the build requirements of pyproject.toml.
echo "free-threaded: building lorvane with pip's build isolation (a few minutes when not cached)"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs pip install -q -C build-dir="$dir/lorvane" .
stage_done "lorvane installed with pip install ."

# Away from the source tree, so the installed package is imported; a warning
# (such as the one for a module that would turn the GIL back on) is an error.
(cd "$dir" && "$venv/bin/python" -W error -c '
import sys
import lorvane
assert not sys._is_gil_enabled(), "importing lorvane turned the GIL on"
print("free-threaded: import lorvane leaves the GIL off, without a warning")')

PYTHON_GIL=0 "$venv/bin/python" -m pytest -q -p no:cacheprovider "${@:-tests/python}"
stage_done "Python tests with PYTHON_GIL=0"
echo "free-threaded: done in $(seconds_since "$started") s"
