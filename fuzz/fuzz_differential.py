#!/usr/bin/env python3
"""Differential fuzzing: random programs on the module and on the reference model.

Each input decodes into a program (fuzz/differential.py) that builds a
classifier and its models and runs prediction calls, setting, trust, bonus
and registry changes on the module and on oracle/reference_pipeline.py alike.
Any difference in outputs, errors, model state or diagnostic matrices is
raised, and libFuzzer keeps the input as a crash that replays with
tools/fuzz.sh 0 ARTIFACT.

Usage, from the root of the repository:
    python -m fuzz.fuzz_differential [libFuzzer options] [corpus dirs]
"""

import sys
import warnings

import atheris

with atheris.instrument_imports(include=["oracle.reference_pipeline", "fuzz"]):
    from fuzz.c_stdout import CStdoutSilenced, abort_with_traceback
    from fuzz.differential import run_program

SILENCED = None


def TestOneInput(data):
    try:
        with SILENCED:
            run_program(data)
    except BaseException:
        abort_with_traceback()


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    SILENCED = CStdoutSilenced()
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
