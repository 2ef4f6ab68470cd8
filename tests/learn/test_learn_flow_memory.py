"""An endless stream of new flows stays within its memory once flow_idle_limit bounds it."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import SANITIZED

HERE = Path(__file__).resolve().parent


@pytest.mark.other_processes
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory and quarantine swamp the figures")
def test_ten_million_events_over_new_flows_level_off_in_memory():
    events, batch, limit = 10_000_000, 100_000, 50_000
    # In a process of its own, whose resident memory is the stream's alone.
    run = subprocess.run(
        [sys.executable, str(HERE / "flow_memory.py"), str(events), str(batch), str(limit)],
        capture_output=True, text=True, check=True, cwd=HERE,
    )
    figures = json.loads(run.stdout)
    assert len(figures["kept"]) == events // batch
    assert max(figures["kept"]) <= limit  # not the 10^7 flows seen
    resident = figures["resident"]
    settled = resident[len(resident) // 10]
    # The flows of a batch and those kept fill the table within the first few batches; the
    # rest of the stream adds nothing (10^7 flows kept would take some 700 MB).
    assert max(resident) - settled < 2**20
