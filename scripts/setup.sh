#!/usr/bin/env bash
# Installs what lorvane needs on a fresh Debian machine, printing one line per
# step. Idempotent: returns quickly when everything is already present.
#
#   bash scripts/setup.sh [PACKAGE...]           building and every test: the Debian build
#                                                packages, Mesa's Vulkan driver for the GPU
#                                                tests, and the Python build and test
#                                                requirements (scripts/test-requirements.txt)
#   bash scripts/setup.sh --main [PACKAGE...]    building and running the main job: the Debian
#                                                packages that building the Python package
#                                                needs, NumPy and the build requirements
#   bash scripts/setup.sh --debian [PACKAGE...]  the Debian build packages, the C++ tests' included
#
# PACKAGE names further Debian packages (tools only some scripts need). Python
# packages go into the interpreter that PYTHON names (default python3), or into
# the clone's virtual environment .venv when that interpreter is externally
# managed, as Debian's own python3 is (scripts/python_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python_env.sh

mode=all
case ${1:-} in
  --main) mode=main; shift ;;
  --debian) mode=debian; shift ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# What building the Python package needs; the tests add the C++ test framework,
# ccache and the zstd tool.
debian_packages=(build-essential cmake pkg-config libtbb-dev libzstd-dev libxxhash-dev nlohmann-json3-dev)
[ "$mode" = main ] || debian_packages+=(ccache libgtest-dev libgmock-dev zstd)
debian_packages+=("$@")
if [ "$mode" != debian ]; then
  # Debian's Python keeps its C headers and venv's pip in packages of their own.
  if [ -z "${PYTHON:-}" ] && ! command -v python3 >/dev/null; then
    debian_packages+=(python3 python3-dev python3-venv)
  else
    mapfile -t python_needs < <(python_debian_packages "${PYTHON:-python3}")
    debian_packages+=("${python_needs[@]}")
  fi
fi
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[ "$mode" != debian ] || exit 0

# The GPU tests run on Mesa's lavapipe (a Vulkan driver on the CPU) from
# bookworm-backports; bookworm's own Mesa is too old. The backports line reuses
# the mirror this machine already uses for bookworm.
gpu_driver_version=25.0.7
if [ "$mode" = all ] &&
   ! dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q "^${gpu_driver_version}"; then
  echo "setup: installing Mesa's Vulkan driver ${gpu_driver_version} (lavapipe) from bookworm-backports for the GPU tests"
  if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    mirror=$(grep -hsE '^deb +[^ ]+ +bookworm +' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}' | head -n 1 || true)
    if [ -z "$mirror" ]; then
      mirror=$(awk '/^URIs:/ {uri = $2} /^Suites:/ && / bookworm( |$)/ {print uri; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    fi
    [ -n "$mirror" ] || { echo "setup: no bookworm mirror found for bookworm-backports" >&2; exit 1; }
    echo "deb $mirror bookworm-backports main" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq -t bookworm-backports \
    "mesa-vulkan-drivers=${gpu_driver_version}*" libvulkan1 >/dev/null
fi

choose_python setup
# What `pip install --no-build-isolation .` needs in the environment. The build
# asks for cmake>=3.24, which Debian's cmake (3.25 in bookworm) satisfies: pip's
# cmake comes in only where the PATH has no such cmake.
python_packages=("numpy>=1.26" "scikit-build-core>=0.10" ninja)
cmake_version=$(cmake --version 2>/dev/null | awk 'NR == 1 {print $3}') || true
printf '3.24\n%s\n' "${cmake_version:-0}" | sort -V -C || python_packages+=("cmake>=3.24")
what="NumPy and the build requirements"
if [ "$mode" = all ]; then
  mapfile -t test_packages < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' scripts/test-requirements.txt)
  python_packages+=("${test_packages[@]}")
  what="the build and test requirements"
fi
if ! "$python" - "${python_packages[@]}" <<'PY' 2>/dev/null
import sys
from importlib.metadata import PackageNotFoundError, version
from packaging.requirements import Requirement
for spec in sys.argv[1:]:
    requirement = Requirement(spec)
    try:
        if not requirement.specifier.contains(version(requirement.name), prereleases=True):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "setup: installing $what into $("$python" -c 'import sys; print(sys.prefix)') (pip)"
  "$python" -m pip install -q --disable-pip-version-check packaging "${python_packages[@]}"
fi
