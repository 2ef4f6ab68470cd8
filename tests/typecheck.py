"""mypy --strict on snippets of user code, run against the installed packages."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_mypy(tmp_path, code):
    source = tmp_path / "snippet.py"
    source.write_text(code)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", str(source)],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )


def assert_type_checks_and_runs(tmp_path, code):
    """What mypy is told holds at run time: the snippet type-checks cleanly and runs."""
    result = run_mypy(tmp_path, code)
    assert result.returncode == 0, result.stdout + result.stderr
    ran = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def assert_rejected_line_by_line(tmp_path, code):
    """Every line marked `  # code` is a misuse that mypy rejects with that error code."""
    result = run_mypy(tmp_path, code)
    expected = {
        number: line.rsplit("# ", 1)[1]
        for number, line in enumerate(code.splitlines(), start=1)
        if "  # " in line
    }
    found = {}
    for number, error_code in re.findall(
        r"snippet\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M
    ):
        found.setdefault(int(number), error_code)
    assert found == expected, result.stdout
