"""Loading a pickled ensemble checks its settings and trust as fit would."""

import dataclasses
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest
from checkpoints import lasting_state
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data
from sklearn.utils._param_validation import InvalidParameterError

import qelt_cpp
from qelt_learn import QELTVotingClassifier
from qelt_learn._stream_bytes import _parts

sys.path.insert(0, str(Path(__file__).resolve().parent / "pickles"))
import make_learn_pickle  # noqa: E402

PICKLES = sorted(make_learn_pickle.HERE.glob("qelt_learn-*.pkl"))


@pytest.fixture(scope="module")
def streaming():
    """An ensemble half-way through a stream, and the rest of the stream."""
    ensemble = fitted_ensemble("trust", bonuses={"tree": (0.05, 0.1)})
    rows = flipped_rows(ensemble, split_data()[2], 100)
    ensemble.partial_fuse_proba(rows[:, :150])
    return ensemble, rows[:, 150:]


def set_record(ensemble, **sums):
    ensemble._tally = dataclasses.replace(ensemble._tally, **sums)


def learned(ensemble):
    """The ensemble after labels, by their events' keys and by predictions, their trust taken."""
    rows = ensemble.estimator_proba(split_data()[2][:40])
    ensemble.partial_fuse_proba(rows[:, :10], keys=range(10))
    ensemble.learn_keyed_labels(range(5), np.arange(5) % 2).learn_fused_labels(rows, np.arange(40) % 2)
    ensemble.stream_._settle()
    return ensemble.stream_


def learned_and_tampered(ensemble):
    learned(ensemble)._learned.rows[0] = (0.5, 0.25, 0.25)  # a sound opinion, which the record does not earn


def learned_out_of_range(ensemble):
    learned(ensemble)._learned.rows[0] = (1.6, -0.3, -0.3)


def learned_with_a_negative_loss(ensemble):
    learned(ensemble)._learned.losses[1] = -1.0


def waiting_from_the_future(ensemble):
    pending = learned(ensemble)._pending
    pending._times[pending._order[9]] = 10**6


def waiting_ones_replaced(ensemble):
    learned(ensemble)._pending = "events"


def set_stream_trust_belief(ensemble, value):
    ensemble.stream_._engine.models[1].trust.b = value


def set_started_bonuses(ensemble, bonuses):
    stream = ensemble.stream_
    stream._started = dataclasses.replace(stream._started, bonuses=bonuses)


def set_started_bonus(ensemble, value):
    """A bonus out of its range, in the settings the stream started with and its models alike."""
    stream = ensemble.stream_
    bonuses = ((value, 0.0), *stream._started.bonuses[1:])
    stream._started = dataclasses.replace(stream._started, bonuses=bonuses)
    stream._engine.models[0].set_bonuses(value, 0.0)


DAMAGE = [
    (lambda e: set_record(e, squared_errors=np.array([1.0, -2.0, 3.0])), ValueError, "negative"),
    (lambda e: set_record(e, log_losses=np.array([1.0, np.nan, 3.0])), ValueError, "non-finite"),
    (lambda e: set_record(e, confusion=e._tally.confusion[:2]), ValueError, "shape"),
    (lambda e: set_record(e, positives=e._tally.samples + 1), ValueError, "does not add up"),
    (lambda e: setattr(e, "_tally", "sums"), ValueError, "must be a Tally"),
    (lambda e: setattr(e, "mcc_", e.mcc_[::-1].copy()), ValueError, "mcc_ is not the MCC"),
    (lambda e: setattr(e, "trust_score", "auc"), InvalidParameterError, "trust_score"),
    (lambda e: setattr(e, "base_rate_share", 1.0), InvalidParameterError, "base_rate_share"),
    (learned_and_tampered, ValueError, "stream's trust is not the trust of its record"),
    (learned_with_a_negative_loss, ValueError, "finite sums, none negative"),
    (waiting_from_the_future, ValueError, "times must rise"),
    (waiting_ones_replaced, ValueError, "waiting events are damaged"),
    (lambda e: setattr(e, "_rate_and_share", (float("nan"), 0.1)), ValueError, "_rate_and_share must be"),
    (lambda e: setattr(e, "mcc_", np.array([0.5, np.nan, 0.2])), ValueError, "mcc_ must hold"),
    (lambda e: setattr(e, "mcc_", e.mcc_[:2]), ValueError, "mcc_ must hold"),
    (lambda e: setattr(e, "max_penalty", -1), InvalidParameterError, "'max_penalty' parameter"),
    (lambda e: setattr(e, "b", np.nan), InvalidParameterError, "'b' parameter"),
    (lambda e: setattr(e, "base_rate_choice", "both"), InvalidParameterError, "base_rate_choice"),
    (lambda e: setattr(e, "bonuses", {"nobody": (0, 0)}), ValueError, "'nobody'"),
    (lambda e: setattr(e, "bonuses", {"tree": (0.1, np.nan)}), ValueError, "bonus of 'tree'"),
    # A belief out of range is refused by the engine as the model is saved; NaN passes its check.
    (lambda e: set_stream_trust_belief(e, 1.5), ValueError, "cannot save this state, which no load would take: trust holds b = 1.5"),
    (lambda e: set_stream_trust_belief(e, np.nan), ValueError, "trust of the stream's models"),
    (lambda e: setattr(e.stream_._engine.classifier, "max_penalty", 7.0), ValueError, "not configured"),
    (lambda e: e.stream_._engine.models[0].set_bonuses(0.3, 0.0), ValueError, "bonuses of the stream"),
    (lambda e: set_started_bonuses(e, ((0.0, 0.0),) * 2), ValueError, "stream's settings are damaged"),
    (lambda e: set_started_bonuses(e, (("x", 0.0),) * 3), ValueError, "stream's settings are damaged"),
    (lambda e: delattr(e, "stream_"), ValueError, "earlier version"),
    # Fields whose range is known, each refused by name.
    (lambda e: set_record(e, log_losses=e._tally.log_losses + 14 * e._tally.samples), ValueError, "log losses beyond"),
    (lambda e: set_started_bonus(e, 1.5), ValueError, r"bonuses must be pairs of numbers within \[0, 1\]"),
    (lambda e: set_started_bonus(e, np.nan), ValueError, r"bonuses must be pairs of numbers within \[0, 1\]"),
    (learned_out_of_range, ValueError, "stream's trust is not the trust of its record"),
    (lambda e: setattr(e, "classes_", np.array([0])), ValueError, "classes_ must hold two distinct classes"),
    (lambda e: setattr(e, "classes_", np.array([1, 1])), ValueError, "classes_ must hold two distinct classes"),
]


@pytest.mark.parametrize(("damage", "error", "match"), DAMAGE)
def test_a_damaged_pickle_is_refused_with_a_clear_error(streaming, damage, error, match):
    damaged = pickle.loads(pickle.dumps(streaming[0]))
    damage(damaged)
    with pytest.raises(error, match=match):  # as it is pickled, or as it loads
        pickle.loads(pickle.dumps(damaged))


def test_what_the_engine_was_last_set_to_is_read_from_it_not_from_the_pickle(streaming):
    ensemble, rest = streaming
    flows = np.arange(rest.shape[1]) % 3
    sound = pickle.loads(pickle.dumps(ensemble))
    sound.partial_fuse_proba(rest[:, :30], flow_ids=flows[:30])
    sound.partial_fuse_proba(rest[:, 30:40])  # the classifier's flows are off again
    damaged = pickle.loads(pickle.dumps(sound))
    damaged.stream_._engine._multi_flow = True  # as a damaged pickle might say
    loaded = pickle.loads(pickle.dumps(damaged))
    expected = sound.partial_fuse_proba(rest[:, 40:], flow_ids=flows[40:])
    np.testing.assert_array_equal(loaded.partial_fuse_proba(rest[:, 40:], flow_ids=flows[40:]), expected)


def test_a_sound_pickle_carries_on_and_changed_parameters_still_wait_for_reset(streaming):
    ensemble, rest = streaming
    copy = pickle.loads(pickle.dumps(ensemble))
    expected = pickle.loads(pickle.dumps(ensemble)).partial_fuse_proba(rest)
    np.testing.assert_array_equal(bits(copy.partial_fuse_proba(rest)[:, 1]), bits(expected[:, 1]))

    # Parameters changed mid-stream are a sound state: it loads, and the stream still waits.
    changed = pickle.loads(pickle.dumps(ensemble)).set_params(conflict_threshold=0.3)
    loaded = pickle.loads(pickle.dumps(changed))
    with pytest.raises(ValueError, match=r"call reset\(\)"):
        loaded.partial_fuse_proba(rest)
    assert loaded.reset().partial_fuse_proba(rest).shape == (rest.shape[1], 2)


def test_an_unfitted_ensemble_pickles_as_it_is():
    ensemble = QELTVotingClassifier([], max_penalty=-1)  # checked at fit, not before
    assert pickle.loads(pickle.dumps(ensemble)).get_params(deep=False) == ensemble.get_params(deep=False)


def test_the_current_release_pickle_is_among_them():
    assert make_learn_pickle.FILE in PICKLES


def carry_on(ensemble, X, flows, keyed):
    """The rest of the stream that `make_learn_pickle.build` made: the fused bits, with `keyed`
    the events that wait learning their labels half-way."""
    fused = bits(ensemble.partial_predict_proba(X[:50], flow_ids=flows[:50])[:, 1]).tolist()
    if keyed:
        assert ensemble.label_buffer_count_ == len(make_learn_pickle.WAITING)
        ensemble.learn_keyed_labels(make_learn_pickle.WAITING, np.arange(len(make_learn_pickle.WAITING)) % 2)
    return fused + bits(ensemble.partial_predict_proba(X[50:], flow_ids=flows[50:])[:, 1]).tolist()


@pytest.mark.parametrize("path", PICKLES, ids=lambda p: p.name)
def test_a_release_pickle_carries_on_its_stream_as_the_ensemble_built_now(path):
    loaded = pickle.loads(path.read_bytes())
    made_with = make_learn_pickle.MADE_WITH[path.name]
    ensemble, X, flows = make_learn_pickle.build(**made_with)
    keyed = made_with.get("keyed", False)
    assert carry_on(loaded, X, flows, keyed) == carry_on(ensemble, X, flows, keyed)
    assert loaded.conflicts_ == ensemble.conflicts_
    # The stream still knows the settings it started with.
    with pytest.raises(ValueError, match=r"call reset\(\)"):
        loaded.set_params(max_penalty=0.9).partial_predict_proba(X, flow_ids=flows)


STREAMS = sorted(make_learn_pickle.HERE.glob("qelt_learn-stream-*.bin"))


def test_the_current_release_stream_bytes_are_among_them():
    assert make_learn_pickle.stream_file() in STREAMS


def lasting_stream(ensemble):
    """A stream's bytes as far as they carry on: the description, and the engine's checkpoint but
    its models' opinions of the latest sample (a release's run kernels left them unwritten where
    the plain steps of a flow's last sample now write them)."""
    description, engine = _parts(ensemble.stream_to_bytes())
    return description, lasting_state(qelt_cpp.QELT_cpp.from_bytes(engine))


@pytest.mark.parametrize("path", STREAMS, ids=lambda p: p.name)
def test_a_release_streams_bytes_carry_on_as_the_ensemble_built_now(path):
    made_with = make_learn_pickle.STREAM_MADE_WITH[path.name]
    ensemble, X, flows = make_learn_pickle.build(**made_with)
    loaded = make_learn_pickle.build(**made_with)[0].reset().stream_from_bytes(path.read_bytes())
    assert lasting_stream(loaded) == lasting_stream(ensemble)
    keyed = made_with.get("keyed", False)
    assert carry_on(loaded, X, flows, keyed) == carry_on(ensemble, X, flows, keyed)
    assert loaded.conflicts_ == ensemble.conflicts_
    if made_with.get("fault_log"):
        assert loaded.fault_log().equals(ensemble.fault_log())
        assert loaded.fault_log_dropped_ == ensemble.fault_log_dropped_
