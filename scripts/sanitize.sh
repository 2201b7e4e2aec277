#!/usr/bin/env bash
# Runs lorvane's tests under sanitizers, each mode in its own build directory.
#
#   bash scripts/sanitize.sh asan [REGEX]          C++ suites under AddressSanitizer and
#                                                  UndefinedBehaviorSanitizer (ctest -R REGEX)
#   bash scripts/sanitize.sh asan-python [ARGS]    Python tests (pytest ARGS, default tests/python)
#                                                  against an extension built with ASan and UBSan,
#                                                  the runtime preloaded into the interpreter
#   bash scripts/sanitize.sh tsan [REGEX]          C++ suites under ThreadSanitizer
#   bash scripts/sanitize.sh tsan-python [ARGS]    the Python concurrency tests (default
#                                                  tests/python/test_stress.py and
#                                                  test_online_stress.py, at a quarter of
#                                                  their work: LORVANE_STRESS_SCALE) against an
#                                                  extension built with TSan
#   bash scripts/sanitize.sh all                   every mode above
#
# Any sanitizer report fails the run. The sanitized extension is installed into
# build/<mode>-site (put on PYTHONPATH for the run only), never over the regular
# install in site-packages. The TSan modes link a oneTBB built with TSan from
# Debian's source package (the script enables the deb-src entries if needed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
python=${PYTHON:-python3}
# The real interpreter, not a wrapper script: the sanitizer runtime is preloaded
# into it and nothing else.
interpreter=$("$python" -c 'import sys; print(sys.executable)')
jobs=$(nproc)
suppressions=$root/tests/sanitizers

asan_options="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1"
asan_options+=":detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
ubsan_options="print_stacktrace=1:halt_on_error=1"
tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp"

build_cpp() {  # build directory, sanitizer list, further CMake arguments
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORVANE_BUILD_PYTHON=OFF \
    -DLORVANE_SANITIZE="$2" "${@:3}" >/dev/null
  cmake --build "$1" -j "$jobs"
}

# Builds the extension with the sanitizers into build/<mode>-site.
build_python() {  # mode, sanitizer list, further --config-settings
  local site=$root/build/$1-site
  rm -rf "$site"
  "$python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --target "$site" \
    --config-settings=build-dir="build/$1-python" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=cmake.define.LORVANE_SANITIZE="$2" "${@:3}" .
}

# ThreadSanitizer sees only the synchronisation of instrumented code, and
# Debian's libtbb is not instrumented: every hand-over of work between pool
# threads would look like a race. The TSan modes therefore build the same
# oneTBB release from Debian's source package with TBB_SANITIZE=thread, once,
# into build/tbb-tsan, and prints the directory of its CMake package.
instrumented_tbb() {
  local dir=$root/build/tbb-tsan
  local prefix=$dir/install
  if [ ! -f "$prefix/lib/cmake/TBB/TBBConfig.cmake" ]; then
    local version sudo_cmd=()
    version=$(dpkg-query -W -f='${Version}' libtbb-dev)
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    if ! apt-cache showsrc onetbb 2>/dev/null | grep -q "^Version: $version"; then
      # The source entries mirror the binary ones.
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
      "${sudo_cmd[@]}" apt-get update -qq
    fi
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "onetbb=$version" >/dev/null)
    cmake -S "$(echo "$dir"/onetbb-*/)" -B "$dir/build" -G Ninja -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_STRICT=OFF \
      -DTBBMALLOC_BUILD=OFF -DTBB_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$dir/build" -j "$jobs" >/dev/null
    cmake --install "$dir/build" >/dev/null
  fi
  echo "$prefix/lib/cmake/TBB"
}

# The libraries to preload into the interpreter: the sanitizer runtime of the
# compiler that built the extension, and libstdc++, which the interpreter does
# not link and without which the runtime cannot intercept C++ throws.
preload() {  # sanitizer runtime
  local library libraries=()
  for name in "$1" libstdc++.so.6; do
    library=$(g++ -print-file-name="$name")
    [ -f "$library" ] || { echo "$name not found" >&2; exit 1; }
    libraries+=("$library")
  done
  echo "${libraries[*]}"
}

# pytest with fd-level capture off, so that a sanitizer report printed just
# before the process aborts is not lost with the captured output. Under a
# sanitizer's allocator a failed allocation aborts instead of throwing
# std::bad_alloc: the tests that provoke MemoryError on purpose skip themselves
# when they see the preloaded runtime.
pytest_args=(-m pytest -q -p no:cacheprovider --capture=sys)

run_asan() {
  build_cpp build/asan address,undefined
  ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" ${1:+-R "$1"}
}

run_asan_python() {
  build_python asan address,undefined
  # The interpreter and NumPy keep allocations until exit that LeakSanitizer
  # would report; leaks of our own are caught by the C++ run and by the
  # stress test's reference and memory checks.
  local python_asan=${asan_options/detect_leaks=1/detect_leaks=0}
  # Python's own allocator hides heap errors from ASan: use malloc throughout.
  env PYTHONPATH="$root/build/asan-site" PYTHONMALLOC=malloc LD_PRELOAD="$(preload libasan.so)" \
    ASAN_OPTIONS="$python_asan" UBSAN_OPTIONS=$ubsan_options \
    "$interpreter" "${pytest_args[@]}" "${@:-tests/python}"
}

run_tsan() {
  local tbb
  tbb=$(instrumented_tbb)
  build_cpp build/tsan thread -DTBB_DIR="$tbb"
  TSAN_OPTIONS=$tsan_options ctest --test-dir build/tsan --output-on-failure -j "$((jobs > 2 ? jobs / 2 : 1))" \
    ${1:+-R "$1"}
}

run_tsan_python() {
  local tbb
  local tests=("$@")
  ((${#tests[@]})) || tests=(tests/python/test_stress.py tests/python/test_online_stress.py)
  tbb=$(instrumented_tbb)
  build_python tsan thread --config-settings=cmake.define.TBB_DIR="$tbb"
  # The installed extension has no run path: point it at the instrumented TBB.
  env PYTHONPATH="$root/build/tsan-site" LD_LIBRARY_PATH="$root/build/tbb-tsan/install/lib" \
    LD_PRELOAD="$(preload libtsan.so)" TSAN_OPTIONS=$tsan_options LORVANE_STRESS_SCALE="${LORVANE_STRESS_SCALE:-0.25}" \
    "$interpreter" "${pytest_args[@]}" "${tests[@]}"
}

mode=${1:-asan}
shift || true
case $mode in
  asan) run_asan "$@" ;;
  asan-python) run_asan_python "$@" ;;
  tsan) run_tsan "$@" ;;
  tsan-python) run_tsan_python "$@" ;;
  all) run_asan; run_asan_python; run_tsan; run_tsan_python ;;
  *) echo "usage: $0 asan|asan-python|tsan|tsan-python|all [ctest regex | pytest arguments]" >&2; exit 2 ;;
esac
