#!/usr/bin/env bash
# Installs everything lorvane needs to build and test on a fresh Debian machine,
# and the further Debian packages named as arguments (tools only some scripts
# need). Idempotent: returns quickly when everything is already present.
set -euo pipefail

debian_packages=(build-essential cmake pkg-config ccache libtbb-dev libzstd-dev libxxhash-dev
                 nlohmann-json3-dev libgtest-dev libgmock-dev zstd "$@")
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The GPU tests run on Mesa's lavapipe (a Vulkan driver on the CPU) from
# bookworm-backports; bookworm's own Mesa is too old. The backports line reuses
# the mirror this machine already uses for bookworm.
gpu_driver_version=25.0.7
if ! dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q "^${gpu_driver_version}"; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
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
    "mesa-vulkan-drivers=${gpu_driver_version}*" libvulkan1
fi

python=${PYTHON:-python3}
python_packages=("numpy>=1.26" "scikit-build-core>=0.10" "cmake>=3.24" ninja pytest
                 "xgboost>=3.1" "lightgbm>=4,<5" scikit-learn scipy "wgpu==0.32.0")
python_packages+=("mapie==1.6.0")  # conformal prediction tests compare with this exact version
python_packages+=(xxhash)  # the diffusion format tests check the file digest with it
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
  "$python" -m pip install -q --disable-pip-version-check packaging "${python_packages[@]}"
fi
