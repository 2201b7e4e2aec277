# Sourced by scripts/setup.sh, main.sh and test.sh, run from the clone's root:
# which Python lorvane and its packages go into.
#
# That is the interpreter PYTHON names, else python3 on the PATH, unless it is
# externally managed (PEP 668: Debian's and Ubuntu's own python3, whose pip
# refuses to install outside a virtual environment because apt owns its
# packages) and is itself no virtual environment. Then the scripts install into
# a virtual environment of the clone, .venv, made once from that interpreter;
# the system's Python is never changed.

python_env=$PWD/.venv

# Succeeds when interpreter $1 is externally managed and no virtual environment.
python_externally_managed() {
  "$1" -c 'import os, sys, sysconfig
managed = os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)' 2>/dev/null
}

# Prints the Debian packages that interpreter $1 lacks for building lorvane:
# its C headers and, where .venv has to be made from it, venv's ensurepip
# (Debian ships both apart from the interpreter). Prints nothing for an
# interpreter that no Debian package provides, or one that is not installed.
python_debian_packages() {
  local facts version executable headers ensurepip managed=0
  facts=$("$1" -c 'import importlib.util, os, sys, sysconfig
print("%d.%d" % sys.version_info[:2], os.path.realpath(sys.executable),
      int(os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h"))),
      int(importlib.util.find_spec("ensurepip") is not None))' 2>/dev/null) || return 0
  read -r version executable headers ensurepip <<<"$facts"
  dpkg-query -S "$executable" >/dev/null 2>&1 || return 0
  python_externally_managed "$1" && managed=1
  ((headers)) || echo "python$version-dev"
  ((ensurepip || !managed)) || python_env_fits "$1" || echo "python$version-venv"
}

# Succeeds when .venv exists, has pip, and was made from interpreter $1.
python_env_fits() {
  [ -x "$python_env/bin/python" ] || return 1
  local wanted
  wanted=$("$1" -c 'import sys; print(sys.prefix, *sys.version_info[:2])') || return 1
  [ "$("$python_env/bin/python" -c 'import sys, pip; print(sys.base_prefix, *sys.version_info[:2])' 2>/dev/null)" = "$wanted" ]
}

# Sets `python` to the interpreter to install into. For an externally managed
# one, makes .venv if it is missing (or was made from another Python), and
# activates it for the rest of the calling script. With a prefix argument
# ("setup"), says so in one line.
choose_python() {
  python=${PYTHON:-python3}
  python_externally_managed "$python" || return 0
  local made=""
  if ! python_env_fits "$python"; then
    "$python" -m venv --clear "$python_env"
    made=" (made now)"
  fi
  [ -z "${1:-}" ] ||
    echo "$1: $(command -v "$python") is externally managed (PEP 668): installing into the clone's virtual environment .venv$made; '. .venv/bin/activate' uses it"
  python=$python_env/bin/python
  export VIRTUAL_ENV=$python_env PATH=$python_env/bin:$PATH PYTHON=$python_env/bin/python
}
