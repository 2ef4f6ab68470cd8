"""Pickles written by earlier releases (tests/bindings/pickles/) load into the state they were made from."""

import pickle
import sys
from pathlib import Path

import numpy as np
import pytest

from checkpoints import full_state
from qelt_cpp import QELT_cpp

sys.path.insert(0, str(Path(__file__).resolve().parent / "pickles"))
import make_pickle  # noqa: E402

PICKLES = sorted(Path(make_pickle.__file__).parent.glob("qelt_cpp-format-*.pkl"))


def test_the_current_format_is_among_them():
    assert make_pickle.FILE in PICKLES


# The fields of each format version's classifier state, after the version itself.
CLASSIFIER_FIELDS = {1: 20, 2: 24, 3: 24, 4: 24}
DIAGNOSTICS = 20  # where the recorded diagnostics sit among those fields


def as_of_format(state, version):
    """The full state with each classifier's fields cut to those of `version`, the version dropped."""
    if isinstance(state, tuple) and len(state) == 2 and state[0] == "QELT_cpp":
        kind, fields = state[1]
        fields = list(fields[: 1 + CLASSIFIER_FIELDS[version]])
        if version < 3 and fields[DIAGNOSTICS] is not None:  # before the base-rate rows
            kind, diagnostics = fields[DIAGNOSTICS]
            fields[DIAGNOSTICS] = (kind, diagnostics[:7])
        return ("QELT_cpp", fields[1:])
    if isinstance(state, tuple):
        return tuple(as_of_format(part, version) for part in state)
    if isinstance(state, list):
        return [as_of_format(part, version) for part in state]
    return state


def weights_folded_as_before(loaded, built):
    """`built`'s classifier state with the recorded weights as the releases that wrote these pickles
    recorded them, if `loaded` has them so: in "trust" mode the base rate's weight (the final
    uncertainty) had no row of its own and was added to the weight of one model per sample, the
    most trusted after the update, which the records of format 3 name. Checked here: every other
    weight is the model's own, to the bit."""
    fields = list(built[1])
    _, old = loaded[1][DIAGNOSTICS - 1]
    kind, new = fields[DIAGNOSTICS - 1]
    n, samples = new[0], new[2]
    if old[1] != n or new[1] != n + 1:
        return built
    own = np.frombuffer(new[6], np.float32).reshape(n + 1, samples)
    recorded = np.frombuffer(old[6], np.float32).reshape(n, samples)
    folded = own[:n] + own[n]  # each model's weight with the base rate's added, per sample
    holders = [np.flatnonzero(recorded[:, s].view(np.uint32) != own[:n, s].view(np.uint32)) for s in range(samples)]
    for s, holder in enumerate(holders):
        assert len(holder) <= 1 and all(recorded[holder, s].view(np.uint32) == folded[holder, s].view(np.uint32))
    if len(old) > 7:
        named = np.frombuffer(old[9], np.int32)
        assert all(named[s] in holder for s, holder in enumerate(holders) if len(holder))
    new = [*new[:1], n, *new[2:6], recorded.tobytes(), *new[7:9], *old[9:]]
    fields[DIAGNOSTICS - 1] = (kind, new)
    return (built[0], fields)


def with_weights_folded(loaded, built):
    if isinstance(built, tuple) and len(built) == 2 and built[0] == "QELT_cpp":
        return weights_folded_as_before(loaded, built)
    if isinstance(built, (tuple, list)):
        return type(built)(with_weights_folded(a, b) for a, b in zip(loaded, built))
    return built


@pytest.mark.parametrize("path", PICKLES, ids=lambda p: p.name)
def test_a_release_pickle_loads_into_the_state_it_was_made_from(path):
    loaded = pickle.loads(path.read_bytes())
    version = int(path.stem.rsplit("-", 1)[1])
    old = as_of_format(full_state(loaded), version)
    assert old == with_weights_folded(old, as_of_format(full_state(make_pickle.build()), version))
    if version < 2:  # the kept flow states start as on a new classifier
        classifier = loaded["classifier"]
        assert (classifier.keep_flow_states, classifier.flow_idle_limit) == (False, 0)
    classifier, models = loaded["classifier"], loaded["models"]
    assert full_state(QELT_cpp.from_bytes(classifier.to_bytes())) == full_state(classifier)
    assert [classifier.slmodels_dict[k] for k in ("m0", "m1", "m2", "m3")] == models  # the same objects
    assert classifier.slmodels_dict["m1"].name == "renamed"
    assert repr(loaded["opinion"]) == "Opinion(b=nan, d=-0.0, u=5.0, a=1e-45)"
