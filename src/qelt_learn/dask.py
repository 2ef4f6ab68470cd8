"""Fusing flows spread over a Dask cluster: `fuse_dask`.

Install with `pip install 'qelt_cpp[dask]'`. Point Dask at a cluster as usual (for example
`distributed.Client("tcp://scheduler-host:8786")`) before computing the result; without a client
Dask computes in local threads.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

try:
    import dask.dataframe as dd
    from dask.base import compute
except ImportError as error:
    raise ImportError(
        "qelt_learn.dask needs Dask's DataFrame: pip install 'qelt_cpp[dask]'"
    ) from error

import numpy as np
import pandas as pd

import qelt_cpp

from . import _flow_partitions as partitions
from ._engine import ClassifierCopy, Configured
from ._voting import QELTVotingClassifier


@dataclass(frozen=True)
class DaskFusion:
    """The lazy result of `fuse_dask`.

    Attributes
    ----------
    proba : dask Series of float32
        The fused class-1 probability of every row, named "proba", with the index and the
        partitions of the input frame: partition k holds the rows of the input's partition k,
        in their order, so `frame.assign(fused=result.proba)` lines up.
    conflicts : dask DataFrame
        The conflict counters summed over all partitions, one row per estimator (indexed by
        name, in order): "pcumulative_conflict" counts the estimator's conflicts on the class-1
        side, "ncumulative_conflict" those on the class-0 side; the totals one process counts.
    """

    proba: dd.Series
    conflicts: dd.DataFrame

    def compute(self, **kwargs: Any) -> tuple[pd.Series, pd.DataFrame]:
        """Both results, computed together so that the fusion runs once.

        Keyword arguments go to `dask.compute`.
        """
        proba, conflicts = compute(self.proba, self.conflicts, **kwargs)
        return proba, conflicts


def _configured(ensemble: QELTVotingClassifier | qelt_cpp.QELT_cpp) -> Configured:
    if isinstance(ensemble, QELTVotingClassifier):
        return ensemble._blueprint()
    if isinstance(ensemble, qelt_cpp.QELT_cpp):
        return ClassifierCopy.of(ensemble)
    raise TypeError(
        f"ensemble must be a QELTVotingClassifier or a qelt_cpp.QELT_cpp, not "
        f"{type(ensemble).__name__}"
    )


def _columns_in_order(
    prediction_columns: Sequence[str] | Mapping[str, str], configured: Configured
) -> list[str]:
    names = configured.names
    if isinstance(prediction_columns, Mapping):
        if set(prediction_columns) != set(names):
            raise ValueError(
                f"prediction_columns must map every name ({', '.join(names)}) to a column, and "
                f"no other; got {', '.join(map(repr, prediction_columns))}"
            )
        return [prediction_columns[name] for name in names]
    if isinstance(configured, ClassifierCopy):
        raise TypeError(
            "for a QELT_cpp, prediction_columns must map each model's name to its column: "
            "the classifier's name map has no order to follow"
        )
    if isinstance(prediction_columns, str):
        raise TypeError("prediction_columns must be a sequence of column names, not one name")
    columns = list(prediction_columns)
    if len(columns) != len(names):
        raise ValueError(
            f"expected one prediction column per estimator ({len(names)}: {', '.join(names)}), "
            f"got {len(columns)}"
        )
    return columns


def _check_columns(frame: dd.DataFrame, role: str, columns: Sequence[str], kinds: str) -> None:
    for column in columns:
        if column not in frame.columns:
            raise KeyError(f"the {role} column {column!r} is not in the frame")
        dtype = frame.dtypes[column]
        if kinds and getattr(dtype, "kind", "O") not in kinds:
            raise TypeError(f"the {role} column {column!r} has dtype {dtype}")


def fuse_dask(
    ensemble: QELTVotingClassifier | qelt_cpp.QELT_cpp,
    frame: dd.DataFrame,
    prediction_columns: Sequence[str] | Mapping[str, str],
    flow_column: str,
    order_column: str | None = None,
    *,
    npartitions: int | None = None,
) -> DaskFusion:
    """Fuse per-estimator predictions held in a Dask DataFrame, flow by flow, across a cluster.

    The fusion adapts as it goes: the state that a sample leaves carries over to the next
    sample of its flow. So the chunks of a flow cannot be fused apart: the rows are first
    shuffled so that every flow lives in one partition, each partition then puts its rows in
    order, flow by flow, and is fused in multi-flow mode on an engine of its own, all of them
    starting from the same state. Flows never affect one another, so the result is, bit for
    bit, that of one call over the whole table with its flows, and the conflict counters add
    up to that call's.

    Parameters
    ----------
    ensemble : QELTVotingClassifier or qelt_cpp.QELT_cpp
        A fitted `QELTVotingClassifier`: each partition starts from its fitted state, as
        `ensemble.fuse_proba(..., flow_ids=...)` does; only its trust and settings are shipped,
        neither the estimators nor an ongoing stream. Or a `qelt_cpp.QELT_cpp` with its models
        registered: each partition is fused on a copy of it, its state included, as one
        multi-flow call on a copy would be; the classifier itself is left as it is. The copies
        read no true labels and print no trace.
    frame : dask DataFrame
        One row per sample.
    prediction_columns : sequence of str, or mapping of str to str
        The columns holding each estimator's class-1 probability (real numbers within
        [0, 1]): in the order of `ensemble.estimators_`, or by estimator or model name (a
        mapping, which a `QELT_cpp` requires).
    flow_column : str
        The column holding each sample's flow id, integers.
    order_column : str, default=None
        The column that orders the samples of a flow (any sortable values, none missing;
        ties keep the frame's order). None: the frame's own order (partition by partition,
        row by row).
    npartitions : int, default=None
        How many partitions the rows are shuffled into; None: as many as the frame has.

    Returns
    -------
    DaskFusion
        Lazy: `result.compute()` computes the probabilities and the counters in one pass.
        A prediction that is missing, not finite or outside [0, 1] raises ValueError then,
        naming the estimator and the row's index label.
    """
    configured = _configured(ensemble)
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a dask DataFrame, not {type(frame).__name__}")
    columns = _columns_in_order(prediction_columns, configured)
    _check_columns(frame, "prediction", columns, "fiu")
    _check_columns(frame, "flow", [flow_column], "iu")
    if order_column is not None:
        _check_columns(frame, "order", [order_column], "")
    if npartitions is not None and (not isinstance(npartitions, int) or npartitions < 1):
        raise ValueError(f"npartitions must be a positive integer, got {npartitions!r}")

    keyed = frame.map_partitions(
        partitions.keyed,
        columns,
        flow_column,
        order_column,
        meta=partitions.keyed(frame._meta, columns, flow_column, order_column),
    )
    shuffled = keyed.shuffle(on="flow", npartitions=npartitions or frame.npartitions)
    fused = shuffled.map_partitions(
        partitions.fused, configured, meta=partitions.fused(keyed._meta, configured).iloc[:0]
    )
    samples = fused[fused["key"] >= 0][["key", "proba"]]
    # In one partition, so that each counter is summed whole.
    counts = fused[fused["key"] < 0].groupby("key")["count"].sum(split_out=1)
    conflicts = counts.map_partitions(
        partitions.conflict_table,
        configured.names,
        meta=partitions.conflict_table(pd.Series([], dtype=np.int64), configured.names).iloc[:0],
    )

    # Back to the input's partitions: partition k holds the keys from first_key(k) on.
    n = frame.npartitions
    divisions = [partitions.first_key(k) for k in range(n)] + [partitions.first_key(n) - 1]
    back = samples.set_index("key", divisions=divisions)
    proba = dd.map_partitions(
        partitions.relabelled,
        frame[[]],
        back,
        align_dataframes=False,
        meta=pd.Series(np.empty(0, dtype=np.float32), index=frame._meta.index, name="proba"),
    )
    return DaskFusion(proba=proba, conflicts=conflicts)
