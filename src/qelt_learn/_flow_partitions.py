"""The pandas work on each partition when flows are fused apart from one another.

Every row gets a key, its partition number times `ROWS_PER_PARTITION` plus its position in the
partition, so that rows moved between partitions can be put back in their order and in their
partition; the keys of partition k are then exactly the range starting at k times
`ROWS_PER_PARTITION`.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._engine import Configured
from ._inputs import label_of, owned_flow_ids, owned_predictions

ROWS_PER_PARTITION = 1 << 40  # leaves room for 2^23 partitions within int64
# As the engine names them: conflicts on the class-1 side, on the class-0 side.
COUNTERS = ["pcumulative_conflict", "ncumulative_conflict"]


def first_key(number: int) -> int:
    """The key of the first row of partition `number`."""
    return number * ROWS_PER_PARTITION


def prediction_column(index: int) -> str:
    return f"p{index}"


def keyed(
    part: pd.DataFrame,
    prediction_columns: Sequence[str],
    flow_column: str,
    order_column: str | None,
    partition_info: dict[str, Any] | None = None,
) -> pd.DataFrame:
    """The columns the fusion reads, under names of its own, and each row's key."""
    number = partition_info["number"] if partition_info is not None else 0
    first = first_key(number)
    columns: dict[str, Any] = {
        prediction_column(i): part[column] for i, column in enumerate(prediction_columns)
    }
    columns["flow"] = part[flow_column]
    if order_column is not None:
        columns["order"] = part[order_column]
    columns["key"] = np.arange(first, first + len(part), dtype=np.int64)
    return pd.DataFrame(columns, index=part.index)


def _in_fusion_order(part: pd.DataFrame) -> pd.DataFrame:
    if "order" not in part:
        return part.sort_values("key")
    missing = part["order"].isna().to_numpy()
    if missing.any():
        raise ValueError(
            f"the order column has no value at row {label_of(part.index, int(missing.argmax()))}"
        )
    return part.sort_values(["order", "key"])  # keys are unique: ties in order keep frame order


def _counter_keys(n_models: int) -> npt.NDArray[np.int64]:
    # Negative, so they never meet a row's key: model i's counter j under -1 - (2 i + j).
    return -1 - np.arange(n_models * len(COUNTERS), dtype=np.int64)


def fused(part: pd.DataFrame, configured: Configured) -> pd.DataFrame:
    """Fuse one partition, which holds every sample of its flows, on an engine of its own.

    Returns a row per sample, its key and its fused class-1 probability in fusion order (with
    a count of 0), then a row per conflict counter of the run, under a negative key (with a
    probability of NaN): columns "key", "proba", "count".
    """
    part = _in_fusion_order(part)
    names = configured.names
    rows = owned_predictions(
        [part[prediction_column(i)].to_numpy() for i in range(len(names))],
        names,
        len(part),
        sample_labels=part.index,
    )
    flows = owned_flow_ids(part["flow"].to_numpy(), len(part))
    engine = configured.build()
    proba = engine.probabilities(rows, flows)
    counts = engine.conflict_counts().ravel()
    keys = part["key"].to_numpy(dtype=np.int64)
    return pd.DataFrame(
        {
            "key": np.concatenate([keys, _counter_keys(len(names))]),
            "proba": np.concatenate([proba, np.full(counts.size, np.nan, dtype=np.float32)]),
            "count": np.concatenate([np.zeros(len(part), dtype=np.int64), counts]),
        }
    )


def conflict_table(counts: pd.Series, names: Sequence[str]) -> pd.DataFrame:
    """The counters by estimator, from the counts summed by key."""
    totals = counts.reindex(_counter_keys(len(names)), fill_value=0).to_numpy(dtype=np.int64)
    return pd.DataFrame(
        totals.reshape(len(names), len(COUNTERS)),
        index=pd.Index(list(names), dtype=object, name="estimator"),
        columns=COUNTERS,
    )


def relabelled(
    index_part: pd.DataFrame, fused_part: pd.DataFrame, partition_info: dict[str, Any] | None = None
) -> pd.Series:
    """A partition's fused probabilities under its own index labels.

    `fused_part` is indexed by key; it must hold exactly the keys of the partition, in order.
    """
    number = partition_info["number"] if partition_info is not None else 0
    first = first_key(number)
    keys = fused_part.index.to_numpy()
    if not np.array_equal(keys, np.arange(first, first + len(index_part), dtype=np.int64)):
        raise RuntimeError(
            f"partition {number}: {len(keys)} fused rows came back for {len(index_part)} rows, "
            "or out of order"
        )
    return pd.Series(fused_part["proba"].to_numpy(), index=index_part.index, name="proba")
