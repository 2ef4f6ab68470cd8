"""QELT_cpp.save and load: a save replaces the file whole, and a process killed in the middle of a
save leaves the last complete checkpoint at the path."""

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from checkpoints import run_batch, stream_batches, stream_ensemble
from qelt_cpp import QELT_cpp

TESTS = Path(__file__).resolve().parent


def two_states():
    """The checkpoints of one stream after its first and its second batch (a model in penalty)."""
    batches = stream_batches(5, 120, [60])
    classifier, models = stream_ensemble(1)
    classifier.keep_flow_states = True
    states = []
    for batch in batches:
        run_batch(classifier, models, batch)
        states.append(classifier.to_bytes())
    return states


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name != "classifier.qelt")


def test_a_save_replaces_the_file_whole(tmp_path):
    first, second = two_states()
    path = tmp_path / "classifier.qelt"
    QELT_cpp.from_bytes(first).save(path)
    QELT_cpp.from_bytes(second).save(str(path))
    assert path.read_bytes() == second
    assert QELT_cpp.load(path).to_bytes() == second
    assert leftovers(tmp_path) == []  # no temporary file stays behind


@pytest.mark.parametrize(
    ("where", "error"),
    [("missing/classifier.qelt", FileNotFoundError), ("", IsADirectoryError)],
    ids=["no such directory", "a directory"],
)
def test_a_save_that_fails_raises_oserror_and_leaves_nothing(tmp_path, where, error):
    with pytest.raises(error) as raised:
        QELT_cpp().save(tmp_path / where if where else tmp_path)
    assert str(tmp_path) in str(raised.value)
    assert list(tmp_path.iterdir()) == []


def test_load_refuses_a_missing_or_cut_file(tmp_path):
    path = tmp_path / "classifier.qelt"
    with pytest.raises(FileNotFoundError):
        QELT_cpp.load(path)
    path.write_bytes(two_states()[0][:-1])
    with pytest.raises(ValueError, match="^QELT_cpp checkpoint: .*truncated"):
        QELT_cpp.load(path)


SAVER = """
import sys
sys.path.insert(0, sys.argv[2])
from test_checkpoint_files import two_states
from qelt_cpp import QELT_cpp

classifiers = [QELT_cpp.from_bytes(state) for state in two_states()]
classifiers[0].save(sys.argv[1])
print("saved", flush=True)
while True:
    for classifier in classifiers:
        classifier.save(sys.argv[1])
"""


@pytest.mark.other_processes
def test_a_process_killed_while_it_saves_leaves_a_whole_checkpoint(tmp_path):
    states = two_states()
    path = tmp_path / "classifier.qelt"
    moments = random.Random(28)
    interrupted = 0
    for _ in range(8):
        saver = subprocess.Popen(
            [sys.executable, "-c", SAVER, str(path), str(TESTS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert saver.stdout.readline() == b"saved\n", saver.stderr.read().decode()
        # Somewhere in a stream of saves: a random moment within a few of them.
        time.sleep(moments.uniform(0, 0.05))
        os.kill(saver.pid, signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
        saver.stderr.close()
        assert path.read_bytes() in states
        assert QELT_cpp.load(path).to_bytes() in states
        for name in leftovers(tmp_path):  # the new file of a save that the kill cut short
            interrupted += 1
            (tmp_path / name).unlink()
    print(f"{interrupted} of 8 kills left a save unfinished")
    assert interrupted > 0  # the kills did land inside saves
