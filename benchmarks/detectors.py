"""The fault detectors of the detection benchmark, and what each reports on a stream.

Every detector watches each estimator on its own and reports it on some samples: a report is an
(estimator, sample) pair, a boolean matrix of the stream's shape. They see the same information:

- the penalties: a report where an episode of the engine's penalty starts (the estimator enters
  penalty: its conflict count leaves zero), read exactly from a run with `return_diagnostics`;
- river's ADWIN, Page-Hinkley and KSWIN (label-free), each on each estimator's distance from the
  others' mean, |p_i - mean of the others|, one value per sample;
- DDM and ADWIN on each estimator's errors (its label at 0.5 against the truth), each error fed
  when its label is known, `delay` samples after its own sample, and a report made then;
- the accumulated evidence of `qelt_learn._fault_evidence`, alone and beside the penalties (a
  report from either).

Each detector starts afresh on a stream (the validation share, or the test stream); the detectors
of a faulty stream are those of the healthy one at the fault's start, carried on.
"""

from __future__ import annotations

import copy
import itertools
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .quality_streams import CONDITIONS, Rows, Streams

Reports = npt.NDArray[np.bool_]  # (estimators, samples)
Setting = dict[str, Any]


class Found(NamedTuple):
    """What a detector found on a stream."""

    starts: Reports  # the reports
    in_episode: Reports | None  # for the penalties: where each estimator is in penalty

PENALTIES, EVIDENCE, EITHER = "the penalties", "accumulated evidence", "penalties or evidence"
LABEL_FREE = ("Page-Hinkley", "ADWIN", "KSWIN")
LABELLED = ("DDM, labels", "ADWIN, labels")


def _grid(**values: tuple[Any, ...]) -> list[Setting]:
    return [dict(zip(values, v)) for v in itertools.product(*values.values())]


# Each grid runs from the most sensitive setting to the least, roughly.
GRIDS: dict[str, list[Setting]] = {
    "Page-Hinkley": _grid(delta=(0.002, 0.005, 0.01), threshold=(0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0)),
    "ADWIN": _grid(clock=(1, 32), delta=(0.5, 0.2, 0.1, 0.01, 1e-3, 1e-4, 1e-5)),
    "KSWIN": _grid(window_size=(100, 300), alpha=(1e-6, 1e-8, 1e-10, 1e-12, 1e-14, 1e-16)),
    "DDM, labels": _grid(drift_threshold=(2.0, 2.5, 3.0, 3.5, 4.0, 5.0)),
    "ADWIN, labels": _grid(delta=(0.5, 0.1, 0.01, 1e-3, 1e-4, 1e-5)),
    EVIDENCE: _grid(warm_up=(50, 100, 200), min_scale=(0.001, 0.01), allowance=(0.1, 0.25, 0.5, 1.0),
                    threshold=(10.0, 20.0, 40.0, 80.0, 160.0, 320.0, 640.0)),
}
GRIDS[EITHER] = GRIDS[EVIDENCE]
QUICK_GRIDS = {name: grid[:: max(1, len(grid) // 3)] for name, grid in GRIDS.items()}
# KSWIN runs a two-sample test on every sample: one setting keeps a quick run quick.
QUICK_GRIDS["KSWIN"] = GRIDS["KSWIN"][:1]


def detector(method: str, setting: Setting) -> Any:
    """A new river detector of a method with a setting."""
    from river import drift
    from river.drift import binary

    if method == "Page-Hinkley":
        return drift.PageHinkley(mode="up", **setting)  # a fault moves an estimator away
    if method in ("ADWIN", "ADWIN, labels"):
        return drift.ADWIN(**setting)
    if method == "KSWIN":
        return drift.KSWIN(seed=0, **setting)
    if method == "DDM, labels":
        return binary.DDM(**setting)
    raise ValueError(f"no river detector {method!r}")


def distances(rows: Rows) -> npt.NDArray[np.float64]:
    """Each estimator's distance from the others' mean, per sample."""
    p = rows.astype(np.float64)
    others = (p.sum(axis=0) - p) / (p.shape[0] - 1)
    distance: npt.NDArray[np.float64] = np.abs(p - others)
    return distance


def _run(detectors: list[Any], values: npt.NDArray[Any], into: Reports, offset: int) -> None:
    for i, d in enumerate(detectors):
        for t, v in enumerate(values[i].tolist()):
            d.update(v)
            if d.drift_detected:
                into[i, offset + t] = True


@dataclass(frozen=True)
class Stream:
    """One data set as the detectors see it, with the engine's penalties."""

    streams: Streams
    in_penalty: dict[str, Reports]  # per condition and "validation"

    @property
    def middle(self) -> int:
        return self.streams.middle


def in_penalty(ensemble: Any, rows: Rows) -> Reports:
    """Where each estimator is in penalty after each sample, from the engine's recorded penalties.

    An estimator is in penalty while its conflict count is not zero; without bonuses its recorded
    penalty, count x max_penalty / (count + b), is then above 0, and 0 otherwise.
    """
    settings = ensemble.get_params()
    if settings["bonuses"] or not settings["max_penalty"] > 0:
        raise ValueError("penalties are read as episodes only without bonuses and with max_penalty > 0")
    _, diagnostics = ensemble.fuse_proba(rows, return_diagnostics=True)
    return np.asarray(diagnostics.penalties) > 0


def starts(in_episode: Reports) -> Reports:
    """The samples where each row's episodes start."""
    before = np.zeros_like(in_episode)
    before[:, 1:] = in_episode[:, :-1]
    return in_episode & ~before


def _label_free(method: str, setting: Setting, stream: Stream) -> Iterator[tuple[str, Found]]:
    s = stream.streams
    validation = distances(s.validation)
    reports = np.zeros(validation.shape, dtype=np.bool_)
    _run([detector(method, setting) for _ in validation], validation, reports, 0)
    yield "validation", Found(reports, None)
    healthy = distances(s.rows["healthy"])
    at_fault = [detector(method, setting) for _ in healthy]
    before = np.zeros(healthy.shape, dtype=np.bool_)
    _run(at_fault, healthy[:, :s.middle], before, 0)
    for condition in CONDITIONS:
        reports = before.copy()
        values = healthy if condition == "healthy" else distances(s.rows[condition])
        _run(copy.deepcopy(at_fault), values[:, s.middle:], reports, s.middle)
        yield condition, Found(reports, None)


def _labelled(method: str, setting: Setting, stream: Stream) -> Iterator[tuple[str, Found]]:
    s = stream.streams
    for condition in ("validation", *CONDITIONS):
        rows = s.validation if condition == "validation" else s.rows[condition]
        truth = s.y_validation if condition == "validation" else s.y_test
        wrong = (rows >= np.float32(0.5)) != truth
        fed = wrong if method == "DDM, labels" else wrong.astype(np.float64)  # DDM takes bools
        reports = np.zeros(rows.shape, dtype=np.bool_)
        # The error of sample t is known, and fed, at sample t + delay.
        known = max(0, rows.shape[1] - s.delay)
        shifted = np.zeros_like(reports)
        _run([detector(method, setting) for _ in rows], fed[:, :known], shifted, 0)
        reports[:, s.delay:] = shifted[:, :known]
        yield condition, Found(reports, None)


def _evidence(setting: Setting, stream: Stream, with_penalties: bool) -> Iterator[tuple[str, Found]]:
    from qelt_learn._fault_evidence import FaultEvidence

    s = stream.streams
    for condition in ("validation", *CONDITIONS):
        rows = s.validation if condition == "validation" else s.rows[condition]
        reported = FaultEvidence(rows.shape[0], **setting).update(rows).reported
        if with_penalties:
            reported = reported | starts(stream.in_penalty[condition])
        yield condition, Found(reported, None)


def reports(method: str, setting: Setting, stream: Stream) -> dict[str, Found]:
    """What a method with a setting finds on the validation share and in every condition."""
    if method == PENALTIES:
        return {c: Found(starts(m), m) for c, m in stream.in_penalty.items()}
    if method in LABEL_FREE:
        return dict(_label_free(method, setting, stream))
    if method in LABELLED:
        return dict(_labelled(method, setting, stream))
    if method in (EVIDENCE, EITHER):
        return dict(_evidence(setting, stream, with_penalties=method == EITHER))
    raise ValueError(f"no method {method!r}")
