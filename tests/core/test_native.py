"""Builds and runs the native tests of the core (tests/core/native)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parent / "native"

# The binaries are built without the sanitizers' instrumentation, so under them they would only
# repeat the plain run.
pytestmark = [
    pytest.mark.other_processes,
    pytest.mark.skipif(os.environ.get("QELT_SANITIZED") == "1", reason="the plain run builds and runs them"),
]


@pytest.fixture(scope="module")
def native_build(tmp_path_factory):
    # The test extra installs cmake beside the interpreter.
    cmake = shutil.which("cmake", path=os.pathsep.join([str(Path(sys.executable).parent), os.environ["PATH"]]))
    assert cmake, "cmake is needed for the native tests (it comes with the test extra)"
    build = tmp_path_factory.mktemp("native")
    subprocess.run([cmake, "-S", str(NATIVE), "-B", str(build)], check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build), "-j", "2"], check=True, capture_output=True)
    return build


@pytest.mark.parametrize("test", ["allocation_test", "records_test", "checkpoint_test"])
def test_native(native_build, test):
    result = subprocess.run([str(native_build / test)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
