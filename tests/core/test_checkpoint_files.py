"""QELT_cpp.save and load: a save replaces the file whole, a process killed in the middle of a
save leaves the last complete checkpoint at the path, and the new file that it leaves beside the
path is removed by the next save or load of the path, never the new file of a live writer."""

import fcntl
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from checkpoints import run_batch, stream_batches, stream_ensemble
from qelt_cpp import QELT_cpp

IMPORT_PATH = os.pathsep.join(sys.path)  # where the children find the tests' helpers and this file, as here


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
import os, sys
sys.path[:0] = sys.argv[2].split(os.pathsep)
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
    kills = 0
    # At least 8 kills, and on until one lands inside a save: on a loaded machine the saver may
    # not run between "saved" and a kill that comes soon after.
    while kills < 8 or (interrupted == 0 and kills < 64):
        kills += 1
        saver = subprocess.Popen(
            [sys.executable, "-c", SAVER, str(path), IMPORT_PATH], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert saver.stdout.readline() == b"saved\n", saver.stderr.read().decode()
        # Somewhere in a stream of saves: a random moment within a few of them.
        time.sleep(moments.uniform(0, 0.05))
        os.kill(saver.pid, signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
        saver.stderr.close()
        assert path.read_bytes() in states
        interrupted += len(leftovers(tmp_path))  # the new file of a save that the kill cut short
        assert QELT_cpp.load(path).to_bytes() in states
        assert leftovers(tmp_path) == []  # which the load removed
    print(f"{interrupted} of {kills} kills left a save unfinished")
    assert interrupted > 0  # the kills did land inside saves


# --- the new files of saves that did not finish ---------------------------------------------------


def no_such_process():
    """A PID that no process can have: above the largest the system gives."""
    return int(Path("/proc/sys/kernel/pid_max").read_text()) + 1


def a_checkpoint(tmp_path):
    path = tmp_path / "c.qelt"
    path.write_bytes(two_states()[0])
    return path


def save(path):
    QELT_cpp.load(path).save(path)


def load(path):
    QELT_cpp.load(path)


@pytest.mark.parametrize("operation", [save, load])
def test_a_save_or_load_removes_the_new_files_whose_writer_is_gone_and_no_other(tmp_path, operation):
    path = a_checkpoint(tmp_path)
    gone, me, alive = no_such_process(), os.getpid(), os.getppid()
    stale = [
        f".c.qelt.tmp-{gone}-0",  # a writer that crashed
        f".c.qelt.tmp-{me}-7",  # this process's PID, which it is not writing: a crash before a restart
    ]
    kept = [
        f".c.qelt.tmp-{alive}-0",  # a live process's (of an earlier release, which took no lock)
        f".c.qelt.tmp-{gone}-1",  # locked below: a live writer whose PID means nothing here
        *(f".c.qelt.tmp-{x}" for x in (f"{gone}", f"{gone}-1x", f"0{gone}-1", f"{gone}-01", f"{gone}-", f"-{gone}-1",
                                       f"{gone}--1", "0-0", f"{gone}-0.bak", f"{gone} -0")),
        f".other.qelt.tmp-{gone}-0",  # another path's
        f"c.qelt.tmp-{gone}-0",
    ]  # fmt: skip
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"part of a checkpoint")
    (tmp_path / f".c.qelt.tmp-{gone}-2").mkdir()  # what no save makes
    (tmp_path / f".c.qelt.tmp-{gone}-3").symlink_to(tmp_path / kept[-1])
    kept += [f".c.qelt.tmp-{gone}-2", f".c.qelt.tmp-{gone}-3"]
    with open(tmp_path / kept[1], "r+b") as locked:
        fcntl.flock(locked, fcntl.LOCK_EX)
        operation(path)
    assert sorted(p.name for p in tmp_path.iterdir() if p != path) == sorted(kept)
    assert path.read_bytes() == two_states()[0]


def test_threads_saving_one_path_leave_each_other_their_new_files(tmp_path):
    path = a_checkpoint(tmp_path)
    classifiers = [QELT_cpp.from_bytes(state) for state in two_states()]
    errors = []

    def saves(classifier):
        try:
            for _ in range(200):
                classifier.save(path)
                QELT_cpp.load(path)
        except OSError as error:  # a new file removed under its writer: the rename fails
            errors.append(error)

    threads = [threading.Thread(target=saves, args=(c,)) for c in classifiers * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and leftovers_of(path) == []


def test_the_streams_of_the_layer_are_tidied_too(tmp_path):
    from learn_models import fitted_ensemble

    ensemble = fitted_ensemble("trust")
    path = tmp_path / "c.qelt"
    stale = tmp_path / f".c.qelt.tmp-{no_such_process()}-0"
    for operation in (ensemble.save_stream, ensemble.load_stream):
        stale.write_bytes(b"part of a stream")
        operation(path)
        assert not stale.exists()


# A saver of checkpoints of a few tens of megabytes, each save long enough to be caught in.
BIG_SAVER = """
import os, sys
import numpy as np
sys.path[:0] = sys.argv[2].split(os.pathsep)
from ensembles import make_classifier, make_model

models = [make_model(f"m{i}", np.full(3_000_000, 0.25 * i, dtype=np.float32)) for i in range(4)]
classifier = make_classifier(models)
print("ready", flush=True)
while True:
    classifier.save(sys.argv[1])
"""


def caught_mid_save(path, signal_number):
    """A process that saves to path over and over, sent `signal_number` while the new file of one of
    its saves is there, and that file's name (the signal may come too late for one save: another)."""
    saver = subprocess.Popen([sys.executable, "-c", BIG_SAVER, str(path), IMPORT_PATH], stdout=subprocess.PIPE)
    assert saver.stdout.readline() == b"ready\n"
    saver.stdout.close()
    prefix = f".{path.name}.tmp-{saver.pid}-"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        names = [p.name for p in path.parent.iterdir() if p.name.startswith(prefix)]
        if not names:
            continue
        os.kill(saver.pid, signal_number)
        if signal_number == signal.SIGKILL:
            saver.wait()
        else:
            os.waitpid(saver.pid, os.WUNTRACED)  # stopped
        if (path.parent / names[0]).exists():
            return saver, names[0]
        if signal_number == signal.SIGKILL:
            return caught_mid_save(path, signal_number)
        os.kill(saver.pid, signal.SIGCONT)
    saver.kill()
    raise AssertionError("no save was caught in the middle")


@pytest.mark.other_processes
def test_the_new_files_of_killed_saves_go_with_the_next_save_or_load_and_a_live_writers_stays(tmp_path):
    path = a_checkpoint(tmp_path)
    stopped, live = caught_mid_save(path, signal.SIGSTOP)  # alive, in the middle of its save
    try:
        for operation in (load, save):
            # The killed saver's own saves removed what the one before left, not the live file.
            killed = caught_mid_save(path, signal.SIGKILL)[1]
            assert leftovers_of(path) == sorted([killed, live])
            operation(path)
            assert leftovers_of(path) == [live]
        # The live writer carries on: its save finishes, renamed over the path.
        os.kill(stopped.pid, signal.SIGCONT)
        deadline = time.monotonic() + 60
        while (path.parent / live).exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        assert not (path.parent / live).exists() and stopped.poll() is None
    finally:
        stopped.kill()
        stopped.wait()


def leftovers_of(path):
    return sorted(p.name for p in path.parent.iterdir() if p.name.startswith(f".{path.name}.tmp-"))
