"""Nothing leaks: no nanobind instance, type or function at exit, no reference
and no native memory across many registry changes and array assignments."""

import gc
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from ensembles import make_model
from qelt_cpp import BSL_SM_cpp, QELT_cpp

TESTS = Path(__file__).parents[1]
LEAK_REPORT = re.compile(r"nanobind: leaked \d+ (instances|types|functions|keep_alive records)")
SANITIZED = os.environ.get("QELT_SANITIZED") == "1"


CHILD = "QELT_LEAK_CHECK_CHILD"  # set in the suite that this file runs, which must not run it again


def run_python(*args):
    environment = {**os.environ, CHILD: "1"}
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, cwd=TESTS.parent, env=environment, timeout=900
    )


def test_the_leak_report_is_seen():
    # One reference too many keeps a model alive past the end of the interpreter.
    code = textwrap.dedent(
        """
        import ctypes, qelt_cpp
        model = qelt_cpp.BSL_SM_cpp()
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(model))
        """
    )
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
    assert LEAK_REPORT.search(result.stderr)


@pytest.mark.skipif(os.environ.get(CHILD) == "1", reason="runs in the suite it checks")
@pytest.mark.skipif(SANITIZED, reason="the plain run checks it: under the sanitizers it would run the suite twice")
def test_the_whole_suite_leaks_nothing_at_exit():
    # Work done in other processes leaves nothing in this one to report.
    result = run_python(
        "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "not other_processes", f"--ignore={__file__}", str(TESTS)
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert re.search(r"^\d+ passed", result.stdout.splitlines()[-1])
    assert not LEAK_REPORT.search(result.stderr), result.stderr


def resident_kib():
    status = Path("/proc/self/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.MULTILINE).group(1))


def test_repeated_registry_changes_and_array_assignments_leave_no_trace():
    classifier = QELT_cpp(conflict_threshold=0.05)
    classifier.id_list = np.zeros(8, dtype=np.int64)
    model, other = make_model("m", np.linspace(0, 1, 8)), make_model("o", np.linspace(1, 0, 8))
    cache, wide_cache = model.prediction_cache, np.linspace(0, 1, 8)  # the second is converted each time
    ids, narrow_ids = np.arange(8, dtype=np.int64) % 3, np.arange(8, dtype=np.int32)
    labels, out = np.ones(8, dtype=bool), np.empty(8, dtype=np.float32)
    watched = (classifier, model, other, cache, wide_cache, ids, narrow_ids, labels, out)

    def cycle(i):
        classifier.add_model(model)
        classifier.add_model(other)
        classifier.slmodels_dict = {"m": model, "o": other, "again": model}
        classifier.remove_model("m")
        classifier.multi_flow = i % 2 == 0
        classifier.predict_proba(out)
        classifier.clear_all_models()
        model.prediction_cache = wide_cache
        model.prediction_cache = cache
        classifier.id_list = narrow_ids
        classifier.id_list = ids
        classifier.true_labels = labels
        classifier.slm_weights = [[0.5, 0.25]]
        model.name = "m"
        spare = BSL_SM_cpp()
        spare.prediction_cache = wide_cache
        short_lived = QELT_cpp()
        short_lived.add_model(spare)

    for i in range(2_000):  # allocator pools and caches reach their working size
        cycle(i)
    gc.collect()
    references, resident = [sys.getrefcount(x) for x in watched], resident_kib()
    for i in range(100_000):
        cycle(i)
    gc.collect()
    assert [sys.getrefcount(x) for x in watched] == references
    growth = resident_kib() - resident
    if not SANITIZED:  # (ASan keeps freed memory in quarantine)
        # 100,000 cycles: even 16 bytes lost per cycle would show as 1.5 MiB.
        assert growth < 1024, f"resident memory grew by {growth} KiB"


@pytest.mark.skipif(SANITIZED, reason="ASan keeps freed memory in quarantine")
def test_the_resident_memory_check_sees_a_leak():
    # The same measure as above, on memory that is kept: 100,000 small arrays.
    resident = resident_kib()
    kept = [np.zeros(4, dtype=np.float32) for _ in range(100_000)]
    assert resident_kib() - resident > 1024
    del kept
