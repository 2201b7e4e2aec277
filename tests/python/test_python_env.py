"""Where the set-up, main and test scripts install lorvane: into the interpreter
given, or, for an externally managed one (Debian's own python3) outside any
virtual environment, into a virtual environment of the clone that they make
once, leaving the system's Python as it is."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

CHOOSER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "python_env.sh"


def copied_python(prefix, marked):
    """This interpreter copied into `prefix`, with an empty site-packages and,
    if `marked`, the EXTERNALLY-MANAGED marker in its standard library, as
    Debian's python3 has them; unmarked otherwise, whether or not the running
    interpreter is marked (the suite also runs from the .venv that the scripts
    make from Debian's python3). The running interpreter's own marker is never
    linked: writing the copy's would write through the link into the system."""
    stdlib = pathlib.Path(sysconfig.get_path("stdlib"))
    library = prefix / "lib" / stdlib.name
    library.mkdir(parents=True)
    for entry in stdlib.iterdir():
        if entry.name not in ("site-packages", "EXTERNALLY-MANAGED"):
            (library / entry.name).symlink_to(entry)
    (library / "site-packages").mkdir()
    if marked:
        (library / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=use a virtual environment\n")
    (prefix / "bin").mkdir()
    python = prefix / "bin" / "python3"
    shutil.copy2(os.path.realpath(sys.executable), python)
    seen = subprocess.run([python, "-c", "import sys; print(sys.prefix)"], capture_output=True, text=True, check=True)
    assert seen.stdout.strip() == str(prefix)  # the copy runs from its own prefix
    return python


@pytest.fixture(scope="module")
def system_python(tmp_path_factory):
    return copied_python(tmp_path_factory.mktemp("system"), marked=True)


@pytest.fixture(scope="module")
def unmarked_python(tmp_path_factory):
    return copied_python(tmp_path_factory.mktemp("unmarked"), marked=False)


def choose(clone, python):
    """Runs the scripts' choice in `clone` with PYTHON set and no environment
    active; returns what it said, the interpreter chosen and the python3 that
    the rest of the script then finds on its PATH."""
    env = {key: value for key, value in os.environ.items() if key not in ("VIRTUAL_ENV", "PYTHONHOME")}
    env["PYTHON"] = str(python)
    result = subprocess.run(
        ["bash", "-c", '. "$1" && choose_python setup && printf "%s\\n" "$python" "$(command -v python3)"', "-", CHOOSER],
        cwd=clone, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    *said, chosen, python3 = result.stdout.splitlines()
    return "\n".join(said), chosen, python3


def base_prefix(python):
    return subprocess.run([python, "-c", "import sys, pip; print(sys.base_prefix)"],
                          capture_output=True, text=True, check=True).stdout.strip()


@pytest.mark.parametrize("before", ["no environment", "one from another Python"])
def test_an_externally_managed_python_gets_the_clones_environment_made_once(tmp_path, system_python, before):
    environment = tmp_path / ".venv"
    if before != "no environment":  # and without pip: made anew from the right Python
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", environment], check=True)
    said, chosen, python3 = choose(tmp_path, system_python)
    assert "externally managed" in said and "(made now)" in said and said.count("\n") == 0
    assert chosen == str(environment / "bin" / "python")
    assert python3 == str(environment / "bin" / "python3")  # active for the rest of the script
    assert base_prefix(chosen) == str(system_python.parents[1])
    assert not any((system_python.parents[1] / "lib").glob("*/site-packages/*"))  # the system is untouched

    (environment / "kept").touch()
    said, again, _ = choose(tmp_path, system_python)
    assert again == chosen and "externally managed" in said and "(made now)" not in said
    assert (environment / "kept").exists()


@pytest.mark.parametrize("given", ["an interpreter without the marker", "an environment over a marked one"])
def test_other_interpreters_are_used_as_given(tmp_path, system_python, unmarked_python, given):
    if given == "an interpreter without the marker":
        python = unmarked_python
    else:
        subprocess.run([system_python, "-m", "venv", "--without-pip", tmp_path / "env"], check=True)
        python = tmp_path / "env" / "bin" / "python"
    clone = tmp_path / "clone"
    clone.mkdir()
    said, chosen, _ = choose(clone, python)
    assert (said, chosen) == ("", str(python))
    assert not (clone / ".venv").exists()
