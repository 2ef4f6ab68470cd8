"""The pandas work on each partition when flows are fused apart from one another.

A partition is first `prepared`: the columns the fusion reads, under names of its own, with the
flow ids mapped to int64 and, before a shuffle, a key per row. Then it is `fused` (its predictions
checked on the way) into one `FusedPartition`; `fuse_dask` takes each part of that out with a
map_partitions of its own, so that the fusion runs once for all of them.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._engine import Configured
from ._fault_frame import episode_frame
from ._fault_log import FaultLog
from ._inputs import in_partition, owned_flow_ids, owned_predictions

# Row keys: a partition's number times this, plus the row's position in the partition. Leaves
# room for 2^23 partitions within int64.
ROWS_PER_PARTITION = 1 << 40
# As the engine names them: conflicts on the class-1 side, on the class-0 side.
COUNTERS = ["pcumulative_conflict", "ncumulative_conflict"]


def prediction_column(index: int) -> str:
    return f"p{index}"


def prepared(
    part: pd.DataFrame,
    prediction_columns: Sequence[str],
    flow_column: str | None,
    order_column: str | None,
    keys: str | None,
    names: Sequence[str],
    partition_info: dict[str, Any] | None = None,
) -> pd.DataFrame:
    """What the fusion reads, under the index of `part`: each estimator's class-1 probabilities,
    checked and in single precision, as the engine reads them (so a shuffle moves 4 bytes a
    value), "flow" (int64 ids; `flow_column` None: the index), "order" when given and, before a
    shuffle, what puts the rows back in the frame's order. `keys` "partition": "partition", the
    partition's number. A shuffle keeps the rows that come from one partition in their order
    (every Dask shuffle splits partitions and concatenates the pieces), so that number is
    enough to put each flow's rows in the frame's order. `keys` "row": "key", each row's own
    place, the number times ROWS_PER_PARTITION plus the row's position, which rows of several
    flows need to meet in the frame's order again.

    A refused value names the estimator (`names`), the row's position in its partition and the
    partition's number, and its index label.

    The number is the one Dask gives this very call, which belongs to the rows it is given, so
    it follows the frame's order whatever partitions the optimiser made of the frame; nothing
    else may rely on it.
    """
    number = partition_info["number"] if partition_info is not None else 0
    where = in_partition(number, part.index)
    predictions = owned_predictions(
        [part[column].to_numpy() for column in prediction_columns], names, len(part), where
    )
    flows = part.index if flow_column is None else part[flow_column]
    added: dict[str, Any] = {
        prediction_column(i): row for i, row in enumerate(predictions)
    }
    added["flow"] = owned_flow_ids(flows, len(part), where)
    if order_column is not None:
        order = part[order_column]
        missing = order.isna().to_numpy()
        if missing.any():
            raise ValueError(f"the order column has no value at {where(int(missing.argmax()))}")
        added["order"] = order.to_numpy()
    if keys == "partition":
        added["partition"] = np.full(len(part), number, dtype=np.int32)  # compresses to nothing
    elif keys == "row":
        first = number * ROWS_PER_PARTITION
        added["key"] = np.arange(first, first + len(part), dtype=np.int64)
    return pd.DataFrame(added, index=part.index)


class FusedPartition(NamedTuple):
    """One partition's share of the fusion."""

    proba: pd.Series  # float32, named "proba", under the rows' index labels
    keys: npt.NDArray[np.int64] | None  # each row's place, in the order of `proba`, if carried
    counts: npt.NDArray[np.int64]  # (n_models, 2): the run's conflict counters
    flows: npt.NDArray[np.int64] | None  # the distinct flow ids, when asked for
    faults: pd.DataFrame | None = None  # the episodes in penalty (`flow_episodes`), when asked for


def _fusion_order(part: pd.DataFrame) -> npt.NDArray[np.intp] | None:
    """The positions of the rows in the order they are fused, or None for their own order."""
    place = next((part[name].to_numpy() for name in ("key", "partition") if name in part), None)
    if "order" in part:
        sortable = pd.DataFrame(
            {
                "order": part["order"].to_numpy(),
                "place": np.zeros(len(part), dtype=np.int8) if place is None else place,
                "arrival": np.arange(len(part)),
            }
        )
        positions: npt.NDArray[np.intp] = sortable.sort_values(
            ["order", "place", "arrival"]
        ).index.to_numpy()
        return positions
    if place is not None and not np.all(place[1:] >= place[:-1]):
        return np.argsort(place, kind="stable")
    return None  # already in order, as a shuffle that keeps partitions in order leaves them


def flow_episodes(penalties: npt.NDArray[np.float32], flows: npt.NDArray[np.int64], names: Sequence[str]) -> pd.DataFrame:
    """The episodes of estimators in penalty in one run over whole flows, as a fault log holds
    them, but `start` and `end` counted among the samples of their own flow, so that they are
    the same whichever partition a flow was fused in: ordered by flow, start and estimator."""
    log = FaultLog(names, np.iinfo(np.int64).max)
    log.add_batch(penalties, flows, flows)
    in_flow = pd.Series(flows).groupby(flows, sort=False).cumcount().to_numpy()
    episodes = [
        e._replace(start=int(in_flow[e.start]), end=None if e.end is None else int(in_flow[e.end]))
        for e in log.episodes()
    ]
    rows = {name: row for row, name in enumerate(names)}
    episodes.sort(key=lambda e: (e.flow_id, e.start, rows[e.estimator]))
    return episode_frame(episodes, 0)


def fused(
    part: pd.DataFrame, configured: Configured, names: Sequence[str], check_flows: bool, fault_log: bool = False
) -> FusedPartition:
    """Fuse a `prepared` partition, which holds every sample of its flows, in multi-flow mode on
    an engine of its own; with `fault_log`, its episodes in penalty too.

    Rows are fused in the order of "order" (ties, and all rows without it, in the frame's
    order). Rows of a shuffle come back in that order (with their keys, where they have them);
    others in their own order.
    """
    order = _fusion_order(part)

    def in_fusion_order(values: npt.NDArray[Any]) -> npt.NDArray[Any]:
        # A fresh, writable array either way: the engine holds it while it runs.
        return values[order] if order is not None else np.array(values, copy=True)

    flows = part["flow"].to_numpy()
    index = part.index if order is None else part.index[order]
    # Checked when prepared, in single precision: a copy, in fusion order, that the engine holds.
    predictions = np.stack([part[prediction_column(i)].to_numpy() for i in range(len(names))])
    if order is not None:
        predictions = predictions[:, order]
    proba = np.empty(0, dtype=np.float32)
    counts = np.zeros((len(names), len(COUNTERS)), dtype=np.int64)
    faults = episode_frame([], 0) if fault_log else None
    if len(part):
        engine = configured.build()
        fused_flows = in_fusion_order(flows)
        proba = engine.probabilities(predictions, fused_flows, record=fault_log)
        counts = engine.conflict_counts()
        if fault_log:
            faults = flow_episodes(engine.recorded()["penalties"], fused_flows, names)
    distinct = _distinct(flows) if check_flows else None
    if "key" in part or "partition" in part:  # shuffled: in fusion order
        keys = part["key"].to_numpy() if "key" in part else None
        if keys is not None and order is not None:
            keys = keys[order]
        return FusedPartition(pd.Series(proba, index=index, name="proba"), keys, counts, distinct, faults)
    if order is not None:
        unsorted = np.empty_like(proba)
        unsorted[order] = proba
        proba = unsorted
    return FusedPartition(pd.Series(proba, index=part.index, name="proba"), None, counts, distinct, faults)


def fused_where_it_stands(
    part: pd.DataFrame,
    prediction_columns: Sequence[str],
    flow_column: str | None,
    order_column: str | None,
    configured: Configured,
    names: Sequence[str],
    check_flows: bool,
    fault_log: bool = False,
    partition_info: dict[str, Any] | None = None,
) -> FusedPartition:
    """Prepare and fuse a partition of a frame partitioned by flow, in one task."""
    ready = prepared(
        part, prediction_columns, flow_column, order_column, None, names, partition_info
    )
    return fused(ready, configured, names, check_flows, fault_log)


def _distinct(flows: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    # Rows of a flow usually come in runs: only the first of each run needs sorting.
    starts = np.flatnonzero(np.diff(flows, prepend=flows[:1] - 1)) if len(flows) else flows
    return np.unique(flows[starts])


def check_one_partition_per_flow(most: float) -> None:
    """Refuses a frame declared partitioned by flow whose flows spread over partitions.

    `most`: the largest number of partitions that hold rows of one flow (NaN without rows).
    """
    if most > 1:
        raise ValueError(
            f"partitioned_by_flow=True, but the rows of a flow lie in {int(most)} partitions. "
            "Leave partitioned_by_flow unset so that the rows are shuffled by flow, or give "
            "the frame partitions that each hold whole flows (set_index on the flow column)"
        )


def proba_of(part: FusedPartition, most: float | None = None) -> pd.Series:
    if most is not None:
        check_one_partition_per_flow(most)
    return part.proba


def keyed_proba_of(part: FusedPartition) -> pd.DataFrame:
    """The probabilities with their keys, and the index labels as a column "label"."""
    return pd.DataFrame(
        {"proba": part.proba.to_numpy(), "key": part.keys, "label": part.proba.index.array}
    )


def in_key_order(part: pd.DataFrame, index_name: object) -> pd.Series:
    """The probabilities of a partition put back with `keyed_proba_of`, in the frame's order."""
    order = np.argsort(part["key"].to_numpy(), kind="stable")
    return pd.Series(
        part["proba"].to_numpy()[order],
        index=part.index[order].rename(index_name),
        name="proba",
    )


def counts_of(part: FusedPartition) -> pd.DataFrame:
    """The counters as one row, model i's counter j in column 2 i + j."""
    return pd.DataFrame(part.counts.reshape(1, -1))


def faults_of(part: FusedPartition) -> pd.DataFrame:
    assert part.faults is not None, "the fusion kept no fault log"
    return part.faults


def flows_of(part: FusedPartition) -> pd.Series:
    return pd.Series(part.flows, dtype=np.int64, name="flow")


def conflict_table(
    totals: pd.Series, names: Sequence[str], most: float | None = None
) -> pd.DataFrame:
    """The counters by estimator, from the sums of `counts_of` over all partitions."""
    if most is not None:
        check_one_partition_per_flow(most)
    values = totals.reindex(range(len(names) * len(COUNTERS)), fill_value=0)
    return pd.DataFrame(
        values.to_numpy(dtype=np.int64).reshape(len(names), len(COUNTERS)),
        index=pd.Index(list(names), dtype=object, name="estimator"),
        columns=COUNTERS,
    )
