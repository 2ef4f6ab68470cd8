"""Pickles written by earlier releases (tests/pickles/) load into the state they were made from."""

import pickle
import sys
from pathlib import Path

import pytest

from checkpoints import full_state

sys.path.insert(0, str(Path(__file__).resolve().parent / "pickles"))
import make_pickle  # noqa: E402

PICKLES = sorted(Path(make_pickle.__file__).parent.glob("qelt_cpp-format-*.pkl"))


def test_the_current_format_is_among_them():
    assert make_pickle.FILE in PICKLES


@pytest.mark.parametrize("path", PICKLES, ids=lambda p: p.name)
def test_a_release_pickle_loads_into_the_state_it_was_made_from(path):
    loaded = pickle.loads(path.read_bytes())
    assert full_state(loaded) == full_state(make_pickle.build())
    classifier, models = loaded["classifier"], loaded["models"]
    assert [classifier.slmodels_dict[k] for k in ("m0", "m1", "m2", "m3")] == models  # the same objects
    assert classifier.slmodels_dict["m1"].name == "renamed"
    assert repr(loaded["opinion"]) == "Opinion(b=nan, d=-0.0, u=5.0, a=1e-45)"
