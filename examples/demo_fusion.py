"""Fusing the models' predictions with qelt_learn, and the plain baseline it is measured against."""

from __future__ import annotations

import copy
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import Literal

import numpy as np
import numpy.typing as npt
from demo_models import Experiment, Labels, Probabilities, accuracy, labels_of, mcc

from qelt_learn import QELTVotingClassifier

FlowIds = npt.NDArray[np.int64]
# "prior": the base rate is the previous fused probability (of the same flow, with flows);
# "trust": the base rate is the prediction of the currently most trusted model.
Mode = Literal["prior", "trust"]


@dataclass(frozen=True)
class Stream:
    """Samples in the order the ensemble sees them, with every model's prediction for each."""

    names: list[str]
    validation_mccs: list[float]
    probabilities: list[Probabilities]
    truth: Labels
    flow_ids: FlowIds | None = None


@dataclass(frozen=True)
class Fusion:
    """One way of running the ensemble."""

    label: str
    mode: Mode
    adaptive: bool = True  # False: no model is ever found in conflict, so trust stays as configured
    per_flow: bool = False  # keep the adaptive state per flow (needs Stream.flow_ids)


def stream_of(experiment: Experiment) -> Stream:
    ensemble = experiment.ensemble
    return Stream(
        names=list(ensemble.named_estimators_),
        validation_mccs=ensemble.mcc_.tolist(),
        probabilities=list(experiment.test_probabilities),
        truth=experiment.test_labels,
    )


def degraded(stream: Stream, failing: int, start: int) -> Stream:
    """The same stream, with model `failing` inverting its predictions from sample `start` on."""
    broken = stream.probabilities[failing].copy()
    broken[start:] = np.float32(1.0) - broken[start:]
    probabilities = list(stream.probabilities)
    probabilities[failing] = broken
    return replace(stream, probabilities=probabilities)


def reordered(stream: Stream, order: npt.NDArray[np.intp], flow_ids: FlowIds) -> Stream:
    return replace(
        stream,
        probabilities=[p[order] for p in stream.probabilities],
        truth=stream.truth[order],
        flow_ids=flow_ids,
    )


def configured(ensemble: QELTVotingClassifier, fusion: Fusion) -> QELTVotingClassifier:
    """The fitted ensemble with the settings of `fusion` (a shallow copy shares the models)."""
    # Four models: a threshold that one of them can exceed alone (the default suits five).
    threshold = 0.15 if fusion.adaptive else float("inf")
    copied = copy.copy(ensemble)
    return copied.set_params(base_rate_choice=fusion.mode, conflict_threshold=threshold)


def flows_of(stream: Stream, fusion: Fusion) -> FlowIds | None:
    if not fusion.per_flow:
        return None
    if stream.flow_ids is None:
        raise ValueError(f"{fusion.label}: the stream has no flow ids")
    return stream.flow_ids


def fused_labels(ensemble: QELTVotingClassifier, stream: Stream, fusion: Fusion) -> Labels:
    labels = configured(ensemble, fusion).fuse_predict(
        stream.probabilities, flow_ids=flows_of(stream, fusion)
    )
    return np.asarray(labels, dtype=np.uint8)


def soft_vote(stream: Stream) -> Labels:
    mean = np.mean(np.stack(stream.probabilities), axis=0, dtype=np.float64)
    return labels_of(mean.astype(np.float32))


Row = tuple[str, list[float]]


def score_rows(
    ensemble: QELTVotingClassifier,
    stream: Stream,
    fusions: Sequence[Fusion],
    since: int | None = None,
) -> list[Row]:
    """Accuracy and MCC of every model, of soft voting and of each fusion.

    With `since`, two more columns score only the samples from that index on.
    """
    predictions: list[tuple[str, Labels]] = [
        (name, labels_of(p)) for name, p in zip(stream.names, stream.probabilities, strict=True)
    ]
    predictions.append(("soft voting (mean probability)", soft_vote(stream)))
    predictions.extend((f.label, fused_labels(ensemble, stream, f)) for f in fusions)

    rows = []
    for label, predicted in predictions:
        values = [accuracy(stream.truth, predicted), mcc(stream.truth, predicted)]
        if since is not None:
            values += [
                accuracy(stream.truth[since:], predicted[since:]),
                mcc(stream.truth[since:], predicted[since:]),
            ]
        rows.append((label, values))
    return rows


def format_table(header: Sequence[str], rows: Sequence[Row]) -> str:
    width = max(len(header[0]), *(len(label) for label, _ in rows))
    columns = [max(len(h), 6) for h in header[1:]]
    lines = [
        "  ".join([header[0].ljust(width), *(h.rjust(c) for h, c in zip(header[1:], columns))])
    ]
    lines.append("-" * len(lines[0]))
    for label, values in rows:
        lines.append(
            "  ".join([label.ljust(width), *(f"{v:.3f}".rjust(c) for v, c in zip(values, columns))])
        )
    return "\n".join(lines)


def interleaved_flows(
    truth: Labels, *, concurrent: int = 4, mean_length: int = 12, seed: int = 0
) -> tuple[npt.NDArray[np.intp], FlowIds]:
    """An order of the samples as `concurrent` interleaved flows, and the flow id of each.

    Every flow carries samples of one class only, as the records of one network connection or one
    session would; several flows are open at a time and their samples arrive mixed.
    """
    rng = np.random.default_rng(seed)
    flows: list[npt.NDArray[np.intp]] = []
    for cls in (0, 1):
        members = rng.permutation(np.flatnonzero(truth == cls))
        while members.size:
            length = int(rng.integers(mean_length // 2, mean_length * 3 // 2 + 1))
            flows.append(members[:length])
            members = members[length:]
    flows = [flows[i] for i in rng.permutation(len(flows))]

    order: list[int] = []
    ids: list[int] = []
    open_flows: list[list[int]] = []  # [flow index, samples already sent]
    waiting = 0
    while waiting < len(flows) or open_flows:
        while len(open_flows) < concurrent and waiting < len(flows):
            open_flows.append([waiting, 0])
            waiting += 1
        slot = int(rng.integers(len(open_flows)))
        flow, sent = open_flows[slot]
        order.append(int(flows[flow][sent]))
        ids.append(flow)
        if sent + 1 == len(flows[flow]):
            open_flows.pop(slot)
        else:
            open_flows[slot][1] = sent + 1
    return np.asarray(order, dtype=np.intp), np.asarray(ids, dtype=np.int64)
