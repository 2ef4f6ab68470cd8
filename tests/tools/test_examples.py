"""The examples a user runs first: the demo, its helpers, and the code of the README and docs/."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import no_native_code

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
README = ROOT / "README.md"
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]

sys.path.insert(0, str(EXAMPLES))

from demo_fusion import Stream, degraded, interleaved_flows  # noqa: E402


def python_blocks(document):
    return re.findall(r"^```python\n(.*?)^```", document.read_text(), flags=re.S | re.M)


def documented_python_blocks():
    """Every Python block of the README and of docs/, each named after its page and place."""
    assert python_blocks(README), "the README shows no Python code"
    blocks = {}
    for document in DOCUMENTS:
        page = re.sub(r"\W", "_", document.stem)  # a module name for mypy
        for index, block in enumerate(python_blocks(document)):
            blocks[f"{page}_{index}"] = block
    return blocks


@no_native_code  # mypy only
@pytest.mark.other_processes
def test_examples_and_documented_code_pass_mypy_strict(tmp_path):
    snippets = []
    for name, block in documented_python_blocks().items():
        snippet = tmp_path / f"example_{name}.py"
        snippet.write_text(block)
        snippets.append(str(snippet))
    # Runs against the installed package: the types come from its stub package.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(EXAMPLES), *snippets],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


@pytest.mark.other_processes
@pytest.mark.parametrize("name", documented_python_blocks())
def test_documented_code_runs(name, tmp_path):
    block = documented_python_blocks()[name]
    result = subprocess.run(
        [sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    ("concurrent", "mean_length", "seed"), [(1, 4, 0), (4, 12, 0), (4, 12, 7), (9, 2, 3)]
)
def test_interleaved_flows(concurrent, mean_length, seed):
    truth = (np.random.default_rng(seed).random(200) < 0.4).astype(np.uint8)
    order, ids = interleaved_flows(truth, concurrent=concurrent, mean_length=mean_length, seed=seed)

    assert ids.dtype == np.int64 and ids.shape == order.shape
    assert sorted(order.tolist()) == list(range(truth.size))
    spans = {}
    for position, flow in enumerate(ids.tolist()):
        first, _ = spans.get(flow, (position, position))
        spans[flow] = (first, position)
    for flow in spans:
        assert len(set(truth[order[ids == flow]].tolist())) == 1  # one class per flow
    open_at = [sum(first <= p <= last for first, last in spans.values()) for p in range(ids.size)]
    assert max(open_at) <= concurrent
    switches = int(np.count_nonzero(np.diff(ids)))
    if concurrent == 1:
        assert switches == len(spans) - 1  # one flow after another
    else:
        assert switches > len(spans)  # flows really are interleaved


def test_degraded_inverts_one_model_from_the_start_index_only():
    original = [np.linspace(0, 1, 9, dtype=np.float32), np.full(9, 0.25, dtype=np.float32)]
    stream = Stream(["a", "b"], [0.5, 0.5], original, np.zeros(9, dtype=np.uint8))
    kept = [p.copy() for p in original]

    broken = degraded(stream, failing=0, start=4)

    np.testing.assert_array_equal(broken.probabilities[0][:4], kept[0][:4])
    np.testing.assert_array_equal(broken.probabilities[0][4:], np.float32(1) - kept[0][4:])
    np.testing.assert_array_equal(broken.probabilities[1], kept[1])
    for array, copy in zip(original, kept):
        np.testing.assert_array_equal(array, copy)
    assert (
        broken.probabilities[0].dtype == np.float32 and broken.probabilities[0].flags.c_contiguous
    )


@pytest.mark.other_processes
def test_demo_runs_end_to_end(tmp_path):
    picture = tmp_path / "run.png"
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo.py"), "--plot", str(picture)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    # The debug trace of the pictured run must not reach the terminal.
    assert "Iteration" not in result.stdout and "Reference opinion" not in result.stdout
    for method in ("soft voting", "prior mode", "trust mode", "per flow", "fixed trust"):
        assert method in result.stdout
