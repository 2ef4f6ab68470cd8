"""One event at a time: a stream fed event by event gives what one call over it gives."""

import pickle

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data

from qelt_learn import _flow_ids

NAMES = ("logistic", "tree", "bayes")


@pytest.fixture(scope="module", params=["trust", "prior"])
def ensemble(request):
    return fitted_ensemble(request.param)


@pytest.fixture(scope="module")
def rows(ensemble):
    return flipped_rows(ensemble, split_data()[2][:120], 40)  # conflicts from sample 40 on


def flows(n):
    """Interleaved flows, named by integers and by texts."""
    labels = np.array([7, "web", -3, ("10.0.0.1", 443)], dtype=object)
    return labels[np.arange(n) % 4]


EVENT_FORMS = {
    "array": lambda event: event,
    "float32 array": lambda event: event.astype(np.float32),
    "list": lambda event: event.tolist(),
    "mapping": lambda event: dict(zip(NAMES, event.tolist())),
}


@pytest.mark.parametrize("form", EVENT_FORMS)
@pytest.mark.parametrize("with_flows", [False, True])
def test_events_one_by_one_are_one_call_over_them(ensemble, rows, form, with_flows):
    flow_ids = flows(rows.shape[1]) if with_flows else None
    whole = ensemble.fuse_proba(rows, flow_ids=flow_ids)[:, 1]
    ensemble.reset()
    given = EVENT_FORMS[form]
    got = []
    for i in range(rows.shape[1]):
        flow = None if flow_ids is None else flow_ids[i]
        if i % 3 == 2:  # every third through the batch method, as a (1, 2) result
            flow_ids_of_one = None if flow is None else [flow]
            proba = ensemble.partial_fuse_proba(given(rows[:, i]), flow_ids=flow_ids_of_one)
            assert proba.shape == (1, 2) and proba[0, 0] == 1 - proba[0, 1]
            got.append(proba[0, 1])
        else:
            probability = ensemble.partial_fuse_one(given(rows[:, i]), flow_id=flow)
            assert type(probability) is float
            got.append(probability)
    np.testing.assert_array_equal(bits(np.array(got)), bits(whole))
    ensemble.reset()


def test_events_and_batches_carry_one_stream_on(ensemble, rows):
    flow_ids = flows(rows.shape[1])
    whole = ensemble.fuse_proba(rows, flow_ids=flow_ids)[:, 1]
    ensemble.reset()
    got = list(ensemble.partial_fuse_proba(rows[:, :30], flow_ids=flow_ids[:30])[:, 1])
    got += [ensemble.partial_fuse_one(rows[:, i], flow_id=flow_ids[i]) for i in range(30, 60)]
    checkpoint = pickle.loads(pickle.dumps(ensemble))  # mid-stream, after events
    got += list(checkpoint.partial_fuse_proba(rows[:, 60:90], flow_ids=flow_ids[60:90])[:, 1])
    got += [checkpoint.partial_fuse_one(rows[:, i], flow_id=flow_ids[i]) for i in range(90, 120)]
    np.testing.assert_array_equal(bits(np.array(got)), bits(whole))
    ensemble.reset()


REFUSED_EVENTS = [
    (np.array([0.5, np.nan, 0.5]), ValueError, r"'tree': class-1 probability nan at sample 0"),
    (np.array([0.5, 0.5, np.inf]), ValueError, r"'bayes': class-1 probability inf"),
    (np.array([-0.5, 0.5, 0.5]), ValueError, r"'logistic': class-1 probability -0.5"),
    ([0.5, 1.5, 0.5], ValueError, r"'tree': class-1 probability 1.5"),
    (np.array([0.5, 1e300, 0.5]), ValueError, r"'tree': class-1 probability 1e\+300"),
    (np.array([0.5, 0.5]), ValueError, r"one class-1 probability per estimator \(3: .*got 2"),
    (np.array([True, False, True]), TypeError, "must be real numbers, got dtype bool"),
    (["0.5", "0.5", "0.5"], TypeError, "must be real numbers, got dtype <U3"),
    ("0.5", TypeError, "not str"),
    ({"logistic": 0.5, "tree": 0.5}, ValueError, r"missing \['bayes'\]"),
    ({**dict.fromkeys(NAMES, 0.5), "forest": 0.5}, ValueError, r"not estimators \['forest'\]"),
]

REFUSED_FLOW_IDS = [
    (0.5, TypeError, "flow id 0.5 at sample 0: flow ids must be"),
    (2**63, ValueError, "flow id 9223372036854775808 at sample 0 does not fit in int64"),
    ("\udfff", ValueError, "at sample 0 has no UTF-8 form"),
    (float("nan"), ValueError, "the flow id is missing at sample 0"),
]


@pytest.mark.parametrize(
    ("event", "flow_id", "error", "match"),
    [(event, 5, error, match) for event, error, match in REFUSED_EVENTS]
    + [(np.full(3, 0.5), flow_id, error, match) for flow_id, error, match in REFUSED_FLOW_IDS],
)
def test_a_refused_event_leaves_the_stream_as_it_was(ensemble, rows, event, flow_id, error, match):
    whole = ensemble.fuse_proba(rows, flow_ids=np.full(rows.shape[1], 5))[:, 1]
    ensemble.reset()
    got = [ensemble.partial_fuse_one(rows[:, i], flow_id=5) for i in range(60)]
    with pytest.raises(error, match=match):
        ensemble.partial_fuse_one(event, flow_id=flow_id)
    with pytest.raises(error, match=match):
        ensemble.partial_fuse_proba(event, flow_ids=[flow_id])
    got += [ensemble.partial_fuse_one(rows[:, i], flow_id=5) for i in range(60, rows.shape[1])]
    np.testing.assert_array_equal(bits(np.array(got)), bits(whole))
    ensemble.reset()


@pytest.mark.parametrize(
    "value",
    [
        1 + 2.0**-25,  # rounds to 1
        1 + 2.0**-24,  # a tie, to 1
        1 + 2.0**-23,  # the float after 1
        np.nextafter(1 + 2.0**-24, 2),  # the least double that rounds above 1
        -(2.0**-150),  # a tie, to -0
        -(2.0**-149),  # the least negative float
        np.nextafter(-(2.0**-150), -1),  # the least negative double that does not round to -0
        2.0**-149,
    ],
)
def test_an_event_is_refused_exactly_when_a_batch_is(ensemble, value):
    event = np.array([0.5, value, 0.25])
    try:
        expected = ensemble.reset().partial_fuse_proba(event[:, None])[0, 1]
    except ValueError:
        with pytest.raises(ValueError, match="'tree': class-1 probability"):
            ensemble.reset().partial_fuse_one(event)
    else:
        assert bits(np.array([ensemble.reset().partial_fuse_one(event)])) == bits(np.array([expected]))
    ensemble.reset()


def test_a_batch_is_not_one_event(ensemble):
    with pytest.raises(ValueError, match=r"one event is one class-1 probability .*; got an array of shape \(3, 2\)"):
        ensemble.partial_fuse_one(np.full((3, 2), 0.5))


def test_one_flow_id_for_one_sample_only(ensemble, rows):
    single = ensemble.reset().partial_fuse_proba(rows[:, :1], flow_ids="web")
    expected = ensemble.reset().partial_fuse_proba(rows[:, :1], flow_ids=["web"])
    np.testing.assert_array_equal(single, expected)
    with pytest.raises(ValueError, match=r"one flow id per sample \(2\), got shape \(\)"):
        ensemble.partial_fuse_proba(rows[:, :2], flow_ids="web")
    ensemble.reset()


def test_texts_remembered_for_their_ids_stay_few(ensemble, rows):
    # Ever-new flows named by texts: the table of recent texts is bounded, and every id is the
    # one a batch gives (its hash).
    labels = [f"sess-{i}" for i in range(5000)]
    event = rows[:, 0]
    ensemble.reset()
    for label in labels:
        ensemble.partial_fuse_one(event, flow_id=label)
    assert 0 < len(_flow_ids._RECENT_TEXTS) <= _flow_ids._RECENT_TEXTS_KEPT < len(labels)
    fresh = ensemble.reset().partial_fuse_one(event, flow_id=labels[-1])  # remembered
    assert fresh == ensemble.reset().partial_fuse_proba(event[:, None], flow_ids=labels[-1:])[0, 1]
    ensemble.reset()
