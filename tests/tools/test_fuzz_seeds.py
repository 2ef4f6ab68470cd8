"""The differential fuzz target's seed programs, replayed on the plain build.

Each program runs on the module and on the reference model; any difference
in outputs, errors, model state or diagnostic matrices raises Mismatch.
"""

from pathlib import Path

import pytest

from fuzz.differential import run_program

SEEDS = sorted((Path(__file__).resolve().parents[2] / "fuzz" / "seeds" / "differential").iterdir())


@pytest.mark.parametrize("seed", SEEDS, ids=lambda path: path.name[:12])
def test_seed_program_matches_the_reference_model(seed):
    run_program(seed.read_bytes())
