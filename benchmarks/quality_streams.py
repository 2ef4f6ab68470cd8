"""The test streams of the quality comparison: five real models on a data set, in five conditions.

Each data set is split in time: the first 70 % fit the models and every method, the last 30 % are
the test stream, in order. Within the fitting share, the models are scored on its last 2/7 (the
20 % of the data just before the stream) by clones trained on the rest, then trained again on all
of it, as `QELTVotingClassifier(validation="ordered")` does.

From the middle of the stream on, the best model (by validation MCC) is
- "healthy": left alone;
- "stuck": reports 0.97 whatever the sample;
- "flipped": reports 1 - p;
- "drift": sees the feature that matters most to it (by permutation importance on the
  validation share) drift away, by up to three standard deviations at the end of the stream, in
  its own input only (a sensor of its own going wrong);
- "decay": decays slowly into noise: its prediction is mixed with a uniform random one, the
  noise's share growing from 0 to 1 at the end of the stream.
"""

from __future__ import annotations

import hashlib
import inspect
from dataclasses import dataclass, fields
from pathlib import Path

import numpy as np
import numpy.typing as npt

from .datasets import DataSet
from .real_models import models

FIT_SHARE = 0.7
VALIDATION_SHARE = 2 / 7  # of the fitting share: the 20 % before the test stream
STUCK_AT = 0.97
DRIFT_STD = 3.0
CONDITIONS = ("healthy", "stuck", "flipped", "drift", "decay")

Rows = npt.NDArray[np.float32]  # (models, samples) class-1 probabilities


@dataclass
class Streams:
    """What every method of the comparison sees of one data set."""

    name: str
    names: list[str]  # the models
    validation: Rows  # each model's predictions on the validation share, from the clones
    y_validation: npt.NDArray[np.bool_]
    y_test: npt.NDArray[np.bool_]
    delay: int  # samples between a sample and its label being known
    best: int  # the model that fails: the best by validation MCC
    rows: dict[str, Rows]  # the test stream's predictions in each condition
    stacking: dict[str, npt.NDArray[np.float64]]  # StackingClassifier's probability, per condition

    @property
    def middle(self) -> int:
        return len(self.y_test) // 2


def splits(n: int) -> tuple[int, int]:
    """Where the validation share and the test stream start."""
    fit = int(FIT_SHARE * n)
    return fit - int(np.ceil(VALIDATION_SHARE * fit)), fit


def _class1(model: object, X: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    proba = model.predict_proba(X)  # type: ignore[attr-defined]
    return np.asarray(proba)[:, list(model.classes_).index(True)]  # type: ignore[attr-defined]


def _most_important_feature(model: object, X: npt.NDArray[np.float64], y: npt.NDArray[np.bool_]) -> int:
    from sklearn.inspection import permutation_importance

    importance = permutation_importance(model, X, y, scoring="neg_log_loss", n_repeats=5,
                                        random_state=0)
    return int(np.argmax(importance.importances_mean))


def make_streams(data: DataSet) -> Streams:
    from sklearn.base import clone
    from sklearn.ensemble import StackingClassifier
    from sklearn.metrics import matthews_corrcoef

    X, y = data.features, data.labels
    start, fit = splits(len(y))
    estimators = list(models().items())
    names = [name for name, _ in estimators]
    validation = []
    for _, model in estimators:
        validation.append(_class1(clone(model).fit(X[:start], y[:start]), X[start:fit]))
    fitted = [clone(model).fit(X[:fit], y[:fit]) for _, model in estimators]
    healthy = np.array([_class1(model, X[fit:]) for model in fitted], dtype=np.float32)
    y_val = y[start:fit]
    mcc = [matthews_corrcoef(y_val, row.astype(np.float32) >= 0.5) for row in validation]
    best = int(np.argmax(mcc))
    middle = (len(y) - fit) // 2
    rows = {"healthy": healthy}
    for condition in CONDITIONS[1:]:
        faulty = healthy.copy()
        if condition == "stuck":
            faulty[best, middle:] = STUCK_AT
        elif condition == "flipped":
            faulty[best, middle:] = 1.0 - healthy[best, middle:]
        elif condition == "drift":
            feature = _most_important_feature(fitted[best], X[start:fit], y_val)
            drifted = X[fit:].copy()
            ramp = np.linspace(0.0, 1.0, len(drifted) - middle)
            drifted[middle:, feature] += DRIFT_STD * X[:fit, feature].std() * ramp
            faulty[best] = _class1(fitted[best], drifted)
        elif condition == "decay":
            noise = np.random.default_rng(0).random(len(faulty[best]) - middle)
            share = np.linspace(0.0, 1.0, len(noise))
            faulty[best, middle:] = (1.0 - share) * healthy[best, middle:] + share * noise
        rows[condition] = faulty.astype(np.float32)
    stacking = StackingClassifier(estimators, n_jobs=1).fit(X[:fit], y[:fit])
    if not np.allclose(stacking.transform(X[fit:]), healthy.T, atol=1e-6):
        raise RuntimeError("the stacking's base models are not the ones fused")
    meta = stacking.final_estimator_
    stacked = {c: _class1(meta, r.T.astype(np.float64)) for c, r in rows.items()}
    return Streams(data.name, names, np.array(validation, dtype=np.float32), y_val, y[fit:],
                   data.delay, best, rows, stacked)


def _fingerprint() -> str:
    """Changes whenever the code that makes the streams changes, so that a cache goes stale."""
    from . import datasets, real_models

    text = "".join(inspect.getsource(m) for m in (datasets, real_models, inspect.getmodule(make_streams)))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def cached_streams(data_set: str, cache: Path | None) -> Streams:
    """The streams of a data set, read from `cache` when it holds them for this code."""
    from .datasets import DATA_SETS

    if cache is None:
        return make_streams(DATA_SETS[data_set]())
    path = cache / f"{data_set}-{_fingerprint()}.npz"
    if path.exists():
        with np.load(path, allow_pickle=False) as saved:
            return _unpacked(data_set, saved)
    streams = make_streams(DATA_SETS[data_set]())
    cache.mkdir(parents=True, exist_ok=True)
    np.savez(path, **_packed(streams))
    return streams


def _packed(s: Streams) -> dict[str, npt.NDArray[object]]:
    packed = {f.name: np.asarray(getattr(s, f.name)) for f in fields(s) if f.name not in ("rows", "stacking")}
    for condition in CONDITIONS:
        packed[f"rows_{condition}"] = s.rows[condition]
        packed[f"stacking_{condition}"] = s.stacking[condition]
    return packed


def _unpacked(name: str, saved: npt.NDArray[object]) -> Streams:
    return Streams(
        name=name,
        names=[str(n) for n in saved["names"]],
        validation=saved["validation"],
        y_validation=saved["y_validation"],
        y_test=saved["y_test"],
        delay=int(saved["delay"]),
        best=int(saved["best"]),
        rows={c: saved[f"rows_{c}"] for c in CONDITIONS},
        stacking={c: saved[f"stacking_{c}"] for c in CONDITIONS},
    )
