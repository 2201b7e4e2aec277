#!/usr/bin/env bash
# Installs what lorvane needs on a fresh Debian machine, printing one line per
# step. Idempotent: returns quickly when everything is already present.
#
#   bash scripts/setup.sh [PACKAGE...]           building and every test: the Debian build
#                                                packages, Mesa's Vulkan driver for the GPU
#                                                tests, and the Python build and test
#                                                requirements (scripts/test-requirements.txt)
#   bash scripts/setup.sh --main [PACKAGE...]    building and running the main job: the Debian
#                                                build packages, NumPy and the build requirements
#   bash scripts/setup.sh --debian [PACKAGE...]  the Debian build packages only
#
# PACKAGE names further Debian packages (tools only some scripts need). Python
# packages go into the interpreter that PYTHON names (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case ${1:-} in
  --main) mode=main; shift ;;
  --debian) mode=debian; shift ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

debian_packages=(build-essential cmake pkg-config ccache libtbb-dev libzstd-dev libxxhash-dev
                 nlohmann-json3-dev libgtest-dev libgmock-dev zstd "$@")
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

python=${PYTHON:-python3}
# What `pip install --no-build-isolation .` needs in the environment.
python_packages=("numpy>=1.26" "scikit-build-core>=0.10" "cmake>=3.24" ninja)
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
