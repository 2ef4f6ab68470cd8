"""Which estimator failed, and when: fault reports measured as a detector, against drift detectors.

    python -m benchmarks.detection [--quick] [--data NAME,...] [--cache DIR] [--jobs N] [--cells]

The data sets, test streams and conditions are those of `benchmarks.quality`: five models fitted
on the first 70 % of each data set in time, the last 30 % the test stream, and from its middle on
a fault in the best model (stuck, flipped, drift, decay) or none (healthy). The detectors are
those of `benchmarks.detectors`.

Measured, per fault condition: the delay from the fault's start to the first report on the faulty
estimator (median and worst over the data sets, and the faults never reported); false reports
per 10,000 healthy estimator-samples, on the healthy test streams, and on the other estimators
after the fault (every fault condition).

Settings are chosen as for `benchmarks.choose_settings`: on one group of data sets, measured on
the other, then the other way round. For each false-report budget, each detector takes the
setting of its grid with the smallest sum over the four faults of the median delay on the
choosing data sets (a fault never reported counting as reported at the end of its stream), among
those with at most the budget's false reports per 10,000 on their healthy samples (the validation
shares and the healthy test streams); ties go to fewer false reports. The penalties have no
setting here: they are the engine's, with the estimator's defaults.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import detectors
from .choose_settings import GROUPS
from .datasets import DATA_SETS
from .detectors import EITHER, EVIDENCE, LABEL_FREE, LABELLED, PENALTIES, Found, Setting, Stream
from .quality import checked_ensemble
from .quality_streams import CONDITIONS, cached_streams

FAULTS = CONDITIONS[1:]
QUICK = ("rain", "co2")  # one of each group, the two shortest
BUDGETS = (2.0, 5.0, 10.0)  # false reports per 10,000 healthy samples, on the choosing data
CAPS = (1.0, 3.0, 6.0)  # the same, on the judged data's healthy test streams, for the trade-offs
METHODS = (PENALTIES, *LABEL_FREE, *LABELLED, EVIDENCE, EITHER)
PER = 10_000


@dataclass(frozen=True)
class Outcome:
    """What one setting of a method did on one data set."""

    healthy: tuple[int, int]  # reports and estimator-samples on the healthy test stream
    reported: tuple[int, int] | None  # of those samples, those in penalty (for the penalties)
    validation: tuple[int, int]  # the same on the validation share
    delays: tuple[int | None, ...]  # per fault: samples to the first report on it; None: never
    remaining: int  # samples from the fault's start to the stream's end
    others: tuple[int, int]  # reports on the other estimators after the fault, and their samples


def outcome(found: dict[str, Found], stream: Stream) -> Outcome:
    s = stream.streams
    faulty, middle = s.best, s.middle
    delays: list[int | None] = []
    others = samples = 0
    for condition in FAULTS:
        r = found[condition].starts
        first = np.flatnonzero(r[faulty, middle:])
        delays.append(int(first[0]) if first.size else None)
        healthy_rows = np.delete(r[:, middle:], faulty, axis=0)
        others += int(healthy_rows.sum())
        samples += healthy_rows.size
    healthy = found["healthy"]
    return Outcome(
        healthy=(int(healthy.starts.sum()), healthy.starts.size),
        reported=None if healthy.in_episode is None else (int(healthy.in_episode.sum()), healthy.in_episode.size),
        validation=(int(found["validation"].starts.sum()), found["validation"].starts.size),
        delays=tuple(delays),
        remaining=len(s.y_test) - middle,
        others=(others, samples),
    )


Outcomes = dict[str, list[dict[str, Outcome]]]  # method: per setting, per data set


def _rate(pairs: Sequence[tuple[int, int]]) -> float:
    reports, samples = (sum(v) for v in zip(*pairs))
    return PER * reports / samples if samples else float("nan")


def false_there(per_data: dict[str, Outcome], names: Sequence[str]) -> float:
    """False reports per 10,000 healthy samples of the choosing data: validation and healthy."""
    return _rate([p for n in names for p in (per_data[n].healthy, per_data[n].validation)])


def objective(per_data: dict[str, Outcome], names: Sequence[str]) -> float:
    """The sum over the faults of the median delay, a fault never reported counting as reported
    at the end of its stream."""
    total = 0.0
    for f in range(len(FAULTS)):
        censored = [_or(per_data[n].delays[f], per_data[n].remaining) for n in names]
        total += float(np.median(censored))
    return total


def _or(delay: int | None, otherwise: int) -> int:
    return otherwise if delay is None else delay


def choose(per_setting: list[dict[str, Outcome]], names: Sequence[str], budget: float) -> int | None:
    """The setting with the smallest objective within the budget; None if none is within it."""
    within = [i for i, o in enumerate(per_setting) if false_there(o, names) <= budget]
    if not within:
        return None
    return min(within, key=lambda i: (objective(per_setting[i], names), false_there(per_setting[i], names), i))


# ------------------------------------------------------------------------------ running


_held: dict[str, Stream] = {}


def _hold(streams: dict[str, Stream]) -> None:
    _held.update(streams)


def _task(method: str, index: int, name: str, grids: dict[str, list[Setting]]) -> tuple[str, int, str, Outcome]:
    setting = grids[method][index] if method in grids else {}
    stream = _held[name]
    return method, index, name, outcome(detectors.reports(method, setting, stream), stream)


def stream_of(name: str, cache: Path | None) -> Stream:
    s = cached_streams(name, cache)
    ensemble = checked_ensemble(name, s)
    penalised = {c: detectors.in_penalty(ensemble, s.rows[c]) for c in CONDITIONS}
    penalised["validation"] = detectors.in_penalty(ensemble, s.validation)
    return Stream(s, penalised)


def evaluate(names: list[str], cache: Path | None, grids: dict[str, list[Setting]], jobs: int,
             progress: Any = sys.stderr) -> Outcomes:
    started = time.perf_counter()
    streams = {name: stream_of(name, cache) for name in names}
    print(f"streams and penalties: {time.perf_counter() - started:.0f} s", file=progress, flush=True)
    tasks = [(m, i, n) for m in METHODS for i in range(len(grids.get(m, [{}]))) for n in names]
    # The slowest first, so that the workers finish together.
    tasks.sort(key=lambda t: (t[0] != "KSWIN", -len(streams[t[2]].streams.y_test)))
    outcomes: Outcomes = {m: [{} for _ in grids.get(m, [{}])] for m in METHODS}
    if jobs == 1:
        _hold(streams)
        results = (_task(*t, grids) for t in tasks)
        for method, index, name, result in results:
            outcomes[method][index][name] = result
    else:
        with ProcessPoolExecutor(jobs, initializer=_hold, initargs=(streams,)) as pool:
            futures = [pool.submit(_task, *t, grids) for t in tasks]
            for future in futures:
                method, index, name, result = future.result()
                outcomes[method][index][name] = result
    print(f"detectors: {time.perf_counter() - started:.0f} s", file=progress, flush=True)
    return outcomes


# ------------------------------------------------------------------------------ tables


def _count(value: float) -> str:
    return f"{value:,.0f}"


def median_delay(per_data: dict[str, Outcome], names: Sequence[str], fault: int) -> float:
    """The median delay over the data sets, a fault never reported counting as infinitely late."""
    return float(np.median([np.inf if per_data[n].delays[fault] is None else per_data[n].delays[fault]
                            for n in names]))


def delay_cell(per_data: dict[str, Outcome], names: Sequence[str], fault: int) -> str:
    """Median / worst (misses)."""
    delays = [per_data[n].delays[fault] for n in names]
    found = [d for d in delays if d is not None]
    median = median_delay(per_data, names, fault)
    shown = "never" if not np.isfinite(median) else _count(median)
    worst = _count(max(found)) if found else "-"
    return f"{shown} / {worst} ({len(delays) - len(found)})"


@dataclass(frozen=True)
class Row:
    method: str
    setting: Setting | None  # None: no setting within the budget
    chosen_on: float  # false reports on the choosing data
    per_data: dict[str, Outcome] | None

    def cells(self, names: Sequence[str]) -> list[str]:
        if self.per_data is None:
            return ["no setting within the budget"] + [""] * 5
        o = self.per_data
        false = f"{_rate([o[n].healthy for n in names]):.2f}"
        in_penalty = [r for r in (o[n].reported for n in names) if r is not None]
        if len(in_penalty) == len(names):
            false += f" ({100 * _rate(in_penalty) / PER:.1f} % of samples in penalty)"
        return [false, f"{_rate([o[n].others for n in names]):.2f}",
                *(delay_cell(o, names, f) for f in range(len(FAULTS)))]


def rows_for(outcomes: Outcomes, grids: dict[str, list[Setting]], chooser: Sequence[str],
             budget: float) -> list[Row]:
    rows = []
    for method in METHODS:
        per_setting = outcomes[method]
        index = 0 if method == PENALTIES else choose(per_setting, chooser, budget)
        if index is None:
            rows.append(Row(method, None, float("nan"), None))
            continue
        setting = grids[method][index] if method in grids else {}
        rows.append(Row(method, setting, false_there(per_setting[index], chooser), per_setting[index]))
    return rows


def _setting_text(setting: Setting | None) -> str:
    if not setting:
        return "-"
    return ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in setting.items())


def table(rows: list[Row], judge: Sequence[str]) -> str:
    lines = ["| method | setting | false there | false, healthy | false, other estimators after the fault | "
             + " | ".join(FAULTS) + " |",
             "| --- | --- | ---: | ---: | ---: |" + " --- |" * len(FAULTS)]
    for row in rows:
        there = "-" if np.isnan(row.chosen_on) else f"{row.chosen_on:.2f}"
        lines.append(f"| {row.method} | {_setting_text(row.setting)} | {there} | " + " | ".join(row.cells(judge)) + " |")
    return "\n".join(lines)


def verdict(rows: list[Row], judge: Sequence[str]) -> str:
    """Ours against each label-free anchor: no more false reports, and no longer median delays."""
    by_method = {row.method: row for row in rows}
    lines = []
    for ours in (EITHER, EVIDENCE):
        mine = by_method[ours].per_data
        if mine is None:
            continue
        for anchor in LABEL_FREE:
            theirs = by_method[anchor].per_data
            if theirs is None:
                continue
            mine_false = _rate([mine[n].healthy for n in judge])
            their_false = _rate([theirs[n].healthy for n in judge])
            parts = [(f"false {mine_false:.2f}", f"{their_false:.2f}", mine_false <= their_false)]
            for f, fault in enumerate(FAULTS):
                a, b = median_delay(mine, judge, f), median_delay(theirs, judge, f)
                parts.append((f"{fault} {a:g}", f"{b:g}", a <= b))
            met = all(ok for _, _, ok in parts)
            compared = "; ".join(f"{a} {'<=' if ok else '>'} {b}" for a, b, ok in parts)
            lines.append(f"- {ours} against {anchor}: {'met' if met else 'not met'}: {compared}")
    return "\n".join(lines)


def frontier(outcomes: Outcomes, judge: Sequence[str], caps: Sequence[float]) -> str:
    """Each detector's best on the judged data sets themselves, at each cap on its false reports on
    their healthy test streams: the shape of its trade-off, not a setting that could be chosen."""
    lines = ["| method | false, healthy at most | false, healthy | " + " | ".join(FAULTS) + " |",
             "| --- | ---: | ---: |" + " --- |" * len(FAULTS)]
    for method in METHODS[1:]:
        for cap in caps:
            within = [o for o in outcomes[method] if _rate([o[n].healthy for n in judge]) <= cap]
            if not within:
                lines.append(f"| {method} | {cap:g} | none |" + " |" * len(FAULTS))
                continue
            best = min(within, key=lambda o: (objective(o, judge), _rate([o[n].healthy for n in judge])))
            cells = " | ".join(delay_cell(best, judge, f) for f in range(len(FAULTS)))
            lines.append(f"| {method} | {cap:g} | {_rate([best[n].healthy for n in judge]):.2f} | {cells} |")
    return "\n".join(lines)


def cell_table(rows: list[Row], judge: Sequence[str]) -> str:
    """Each chosen method's delay on each data set and fault ("-": never reported)."""
    lines = ["| method | data | " + " | ".join(FAULTS) + " | false, healthy |", "| --- | --- |" + " ---: |" * 5]
    for row in rows:
        if row.per_data is None:
            continue
        for name in judge:
            o = row.per_data[name]
            delays = " | ".join("-" if d is None else str(d) for d in o.delays)
            lines.append(f"| {row.method} | {name} | {delays} | {_rate([o.healthy]):.2f} |")
    return "\n".join(lines)


def directions(names: Sequence[str]) -> list[tuple[tuple[str, ...], tuple[str, ...]]]:
    """(choosing, judged) pairs of the data sets given: each group chooses for the other."""
    groups = [tuple(n for n in g if n in names) for g in GROUPS]
    if not all(groups):
        raise SystemExit(f"the data sets must include some of each group: {GROUPS}")
    return [(groups[0], groups[1]), (groups[1], groups[0])]


def main(argv: list[str] | None = None) -> dict[tuple[tuple[str, ...], float], list[Row]]:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.detection",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--quick", action="store_true", help=f"only {', '.join(QUICK)}, on a sparse grid")
    parser.add_argument("--data", help=f"data sets, comma-separated (of {', '.join(DATA_SETS)})")
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    parser.add_argument("--jobs", type=int, default=1, help="processes that run the detectors")
    parser.add_argument("--cells", action="store_true", help="also print every data set's delays")
    args = parser.parse_args(argv)
    names = list(QUICK) if args.quick else args.data.split(",") if args.data else list(DATA_SETS)
    grids = detectors.QUICK_GRIDS if args.quick else detectors.GRIDS
    outcomes = evaluate(names, args.cache, grids, args.jobs)
    chosen = {}
    for chooser, judge in directions(names):
        for budget in BUDGETS:
            rows = rows_for(outcomes, grids, chooser, budget)
            chosen[chooser, budget] = rows
            print(f"\nchosen on {', '.join(chooser)} with at most {budget:g} false reports per 10,000 there; "
                  f"measured on {', '.join(judge)}:\n")
            print(table(rows, judge))
            print("\n" + verdict(rows, judge))
            if args.cells:
                print("\n" + cell_table(rows, judge))
        print(f"\nthe trade-offs on {', '.join(judge)}, each detector's best setting there (an oracle):\n")
        print(frontier(outcomes, judge, CAPS))
    return chosen


if __name__ == "__main__":
    main()
