"""The main job's build progress (scripts/main.sh): from pip's verbose output, a
line at every tenth of the build tool's steps, each shown as its step ends, and
always a last line for the last step unless a step failed."""

import pathlib
import re
import select
import subprocess

import pytest

MAIN = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "main.sh"


def progress_filter():
    """The filter's shell function, taken from the script, reading its input."""
    match = re.search(r"^build_progress\(\) \{\n.*?^\}\n", MAIN.read_text(), re.MULTILINE | re.DOTALL)
    assert match, "scripts/main.sh defines no build_progress function"
    return ["bash", "-c", "set -euo pipefail\n" + match.group(0) + "build_progress"]


def steps(first, last, total):
    return [f"  [{step}/{total}] Building CXX object CMakeFiles/core.dir/src/part{step}.cpp.o" for step in range(first, last + 1)]


def shown(*numbers, total):
    return [f"main: build step {number} of {total}" for number in numbers]


TENTHS = [23, 46, 68, 91, 113, 136, 159, 181, 204]  # of 226 steps


@pytest.mark.parametrize("output, expected", [
    # Ninja counts its check of CMake's globbed directories, run first as step 0, and ends at 225.
    (["  [0/2] Re-checking globbed directories..."] + steps(1, 225, 226) + ["  *** Installing project into wheel..."],
     shown(*TENTHS, 226, total=226)),
    (steps(1, 20, 20) + ["Successfully installed lorvane-0.2.3"], shown(*range(2, 21, 2), total=20)),
    (steps(1, 12, 20) + ["  FAILED: CMakeFiles/core.dir/src/part13.cpp.o", "  error: expected ';'",
                         "  ninja: build stopped: subcommand failed."], shown(2, 4, 6, 8, 10, 12, total=20)),
    (["  [0/2] Re-checking globbed directories...", "  ninja: no work to do."], []),
    # Re-running CMake first is a run of its own, with its own count.
    (["  [1/2] Re-checking globbed directories...", "  [2/2] Re-running CMake..."] + steps(1, 3, 3),
     shown(1, 2, total=2) + shown(1, 2, 3, total=3)),
], ids=["last step not printed", "last step printed", "a step failed", "nothing to build", "two runs"])
def test_a_line_at_every_tenth_and_at_the_end(output, expected):
    result = subprocess.run(progress_filter(), input="\n".join(output) + "\n", capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected


def test_each_line_shows_while_the_build_goes_on():
    """Each tenth is shown before the next step arrives, as the build's output
    comes in through a pipe that stays open (the fault: an awk that reads its
    pipe a buffer at a time showed them in bursts, long after)."""
    with subprocess.Popen(progress_filter(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0) as filter_:
        written = 0
        for tenth in TENTHS:
            filter_.stdin.write("".join(line + "\n" for line in steps(written + 1, tenth, 226)).encode())
            written = tenth
            ready, _, _ = select.select([filter_.stdout], [], [], 20)
            assert ready, f"nothing shown after step {tenth} of 226"
            assert filter_.stdout.readline().decode() == f"main: build step {tenth} of 226\n"
        filter_.stdin.write("".join(line + "\n" for line in steps(written + 1, 225, 226)).encode())
        filter_.stdin.close()
        assert filter_.stdout.read().decode() == "main: build step 226 of 226\n"
        assert filter_.wait(timeout=20) == 0
