"""What labels cost a stream: per call and per label, and the memory of the events that wait.

    python -m benchmarks.label_costs [--data NAME] [--cache DIR]

On one data set's ensemble (five estimators, default settings), from a stream's test rows:
- an empty `learn_keyed_labels` call: the call's own overhead;
- `learn_label`, one event's label by its key: a call that learns one label;
- one label within `learn_keyed_labels` of 1,000 keys, beyond the call's overhead;
- `learn_fused_labels` of one event's predictions and label;
- `partial_fuse_one` without a key and with one, and an event fused with its key and its
  label learned by it, of which the trust the label earned, which the next fusing call sets
  first (what remains once the fusing and the `learn_label` call are taken away);
- the memory of a full buffer of `label_buffer_size` events waiting under int keys (tracemalloc).

Times are medians over 5 repeats of the wall time per call, in µs.
"""

from __future__ import annotations

import argparse
import time
import tracemalloc
from pathlib import Path
from typing import Any

import numpy as np

BATCH = 1000
CALLS = 5000
REPEATS = 5


def _median_us(run: Any, calls: int) -> float:
    times = []
    for _ in range(REPEATS):
        started = time.perf_counter()
        run()
        times.append((time.perf_counter() - started) / calls * 1e6)
    return float(np.median(times))


def measured(ensemble: Any, streams: Any) -> str:
    events = np.ascontiguousarray(streams.rows["healthy"].T)[:CALLS]
    labels = streams.y_test[:CALLS].tolist()
    n = len(events)
    counter = iter(range(10**12))

    def keyed(count: int) -> list[int]:
        keys = [next(counter) for _ in range(count)]
        for key, event in zip(keys, events):
            ensemble.partial_fuse_one(event, key=key)
        return keys

    ensemble.reset()
    keyed(n)  # the stream's trust moves, as in use
    ensemble.learn_keyed_labels(list(range(n)), labels)
    lines = ["| what | µs |", "| --- | ---: |"]

    def row(what: str, value: float) -> None:
        lines.append(f"| {what} | {value:.2f} |")

    empty = _median_us(lambda: [ensemble.learn_keyed_labels([], []) for _ in range(n)], n)
    row("learn_keyed_labels([], []): the call's own overhead", empty)

    def timed(prepare: Any, run: Any) -> float:
        """The median time per event of `run(prepared)`, `prepare()` untimed."""
        times = []
        for _ in range(REPEATS):
            prepared = prepare()
            started = time.perf_counter()
            run(prepared)
            times.append((time.perf_counter() - started) / n * 1e6)
        return float(np.median(times))

    def learn_each(keys: list[int]) -> None:
        for key, label in zip(keys, labels):
            ensemble.learn_label(key, label)

    learning = timed(lambda: keyed(n), learn_each)
    row("learn_label: a call that learns one label", learning)

    def learn_batch(keys: list[int]) -> None:
        for start in range(0, n, BATCH):
            ensemble.learn_keyed_labels(keys[start : start + BATCH], labels[start : start + BATCH])

    calls = -(-n // BATCH)
    per_label = (timed(lambda: keyed(n), learn_batch) * n - empty * calls) / n
    row(f"one label of learn_keyed_labels with up to {BATCH:,} keys, beyond the call's overhead", per_label)
    row("learn_fused_labels of one event", _median_us(
        lambda: [ensemble.learn_fused_labels(e, y) for e, y in zip(events, labels)], n))

    plain = _median_us(lambda: [ensemble.partial_fuse_one(e) for e in events], n)
    row("partial_fuse_one without a key", plain)
    fusing = _median_us(lambda: keyed(n), n)
    row("partial_fuse_one with a key", fusing)

    def event_and_label(_: Any) -> None:
        for key, (e, y) in enumerate(zip(events, labels), start=next(counter) + 1):
            ensemble.partial_fuse_one(e, key=-key)
            ensemble.learn_label(-key, y)

    both = timed(lambda: None, event_and_label)
    row("an event fused with its key, and its label learned by it", both)
    row("of which, the trust a label earned, set as the next event is fused", both - fusing - learning)

    ensemble.reset()
    size = ensemble.label_buffer_size
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for key in range(size):
        ensemble.partial_fuse_one(events[key % n], key=key)
    held = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(before, "filename"))
    tracemalloc.stop()
    ensemble.reset()
    lines.append(f"| memory of {size:,} events waiting under int keys | {held / 1024:,.0f} KiB "
                 f"({held / size:.0f} bytes an event) |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> str:
    from .quality import fitted_ensemble
    from .quality_streams import cached_streams

    parser = argparse.ArgumentParser(prog="python -m benchmarks.label_costs",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--data", default="rain", help="the data set whose ensemble learns")
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    args = parser.parse_args(argv)
    text = measured(fitted_ensemble(args.data), cached_streams(args.data, args.cache))
    print(text)
    return text


if __name__ == "__main__":
    main()
