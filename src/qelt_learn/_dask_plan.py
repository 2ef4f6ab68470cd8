"""The Dask collections of a fusion: how `fuse_dask` lays out its work on a frame.

Imported by `qelt_learn.dask` only, once Dask is known to be there.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.delayed import delayed

from . import _dask_partitions as partitions
from ._engine import Configured
from ._fault_frame import episode_frame


@dataclass(frozen=True, eq=False)
class FusionPlan:
    """What a fusion reads and how: everything its collections are built from."""

    selected: dd.DataFrame  # the columns the fusion reads, and the frame's index
    columns: Sequence[str]  # each estimator's prediction column, in the estimators' order
    flow_column: str | None  # None: the flow ids are the index
    order_column: str | None
    configured: Configured
    checked: bool  # whether each flow's lying in one partition is to be checked
    shuffled_into: int | None  # None: fused where the rows stand
    fault_log: bool = False  # whether each partition's episodes in penalty are kept

    @property
    def proba_meta(self) -> pd.Series:
        index = self.selected._meta.index
        return pd.Series(np.empty(0, dtype=np.float32), index=index, name="proba")

    def fused(self, keys: str) -> dd.Series:
        """A FusedPartition per partition, not a Series: only map_partitions that take them
        apart read these. `keys`, for a shuffle: "partition" (enough to put each flow's rows
        in the frame's order) or "row" (each row's own place, to return rows to the frame's
        partitions)."""
        engine = {
            # One task that every partition reads: the engine's trust and settings travel once.
            "configured": delayed(self.configured, pure=True),
            "names": list(self.configured.names),
            "check_flows": self.checked,
            "fault_log": self.fault_log,
        }
        options: dict[str, Any] = {"meta": self.proba_meta, "enforce_metadata": False}
        fused: dd.Series
        reading = (self.columns, self.flow_column, self.order_column)
        if self.shuffled_into is None:
            fused = self.selected.map_partitions(
                partitions.fused_where_it_stands, *reading, **engine, **options
            )
            return fused
        names = engine["names"]
        prepared = self.selected.map_partitions(
            partitions.prepared,
            *reading,
            keys,
            names,
            meta=partitions.prepared(self.selected._meta, *reading, keys, names),
        )
        shuffled = prepared.shuffle(on="flow", npartitions=self.shuffled_into)
        fused = shuffled.map_partitions(partitions.fused, **engine, **options)
        return fused

    def results(
        self, fused: dd.Series, proba: dd.Series | None = None
    ) -> tuple[dd.Series, dd.DataFrame, dd.DataFrame | None]:
        """The probabilities (those of `fused`, unless given), the counters of a fusion and,
        when kept, its episodes in penalty."""
        check = [self._most_partitions_of_a_flow(fused)] if self.checked else []
        if proba is None:
            proba = fused.map_partitions(
                partitions.proba_of, *check, meta=self.proba_meta, enforce_metadata=False
            )
        names = list(self.configured.names)
        totals = fused.map_partitions(
            partitions.counts_of,
            meta=pd.DataFrame(np.zeros((0, 2 * len(names)), dtype=np.int64)),
            enforce_metadata=False,
        ).sum()
        conflicts: dd.DataFrame = totals.map_partitions(
            partitions.conflict_table,
            names,
            *check,
            meta=partitions.conflict_table(pd.Series([], dtype=np.int64), names).iloc[:0],
        )
        faults: dd.DataFrame | None = None
        if self.fault_log:
            faults = fused.map_partitions(
                partitions.faults_of, meta=episode_frame([], 0), enforce_metadata=False
            )
        return proba, conflicts, faults

    def in_partitions(self, divisions: Sequence[Any]) -> tuple[dd.Series, dd.DataFrame, dd.DataFrame | None]:
        """The results of a fusion whose rows carry their place, with the probabilities back
        in the partitions that `divisions` bound, each in the frame's order."""
        fused = self.fused(keys="row")
        index = self.selected._meta.index
        keyed = fused.map_partitions(
            partitions.keyed_proba_of,
            meta=pd.DataFrame(
                {
                    "proba": np.empty(0, dtype=np.float32),
                    "key": np.empty(0, dtype=np.int64),
                    "label": index.array,
                }
            ),
            enforce_metadata=False,
        )
        back = keyed.set_index("label", divisions=list(divisions))
        proba: dd.Series = back.map_partitions(
            partitions.in_key_order, index.name, meta=self.proba_meta
        )
        return self.results(fused, proba)

    @staticmethod
    def _most_partitions_of_a_flow(fused: dd.Series) -> dd.Scalar:
        flows = fused.map_partitions(
            partitions.flows_of,
            meta=pd.Series([], dtype=np.int64, name="flow"),
            enforce_metadata=False,
        )
        most: dd.Scalar = flows.value_counts(split_out=1).max()
        return most
