"""Fusing flows spread over a Dask cluster: `fuse_dask`.

It needs the `dask` extra of this package (`pip install '.[dask]'` at the root of its
repository). Point Dask at a cluster as usual (for example
`distributed.Client("tcp://scheduler-host:8786")`) before computing the result; without a client
Dask computes in local threads.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

from ._install import install_hint

try:
    import dask.dataframe as dd
    from dask.base import collections_to_expr, compute, persist, visualize_dsk
except ImportError as error:
    raise ImportError(
        f"qelt_learn.dask needs Dask's DataFrame: {install_hint('dask')}"
    ) from error

import pandas as pd

import qelt_cpp

from ._engine import Blueprint, ClassifierCopy, Configured
from ._fault_log import check_loggable
from ._flow_ids import KINDS, is_flow_dtype
from ._dask_plan import FusionPlan
from ._voting import QELTVotingClassifier, fitted_blueprint


class _Source:
    """The frame a fusion read and how it was laid out: a plain object, so that Dask, which
    computes the Dask objects it finds in the fields of a `DaskFusion`, leaves it alone."""

    def __init__(self, frame: dd.DataFrame, plan: FusionPlan, in_input_partitions: bool) -> None:
        self.frame = frame
        self.plan = plan
        self.in_input_partitions = in_input_partitions


@dataclass(frozen=True)
class DaskFusion:
    """The lazy result of `fuse_dask`: plain Dask objects.

    Dask computes and persists it as it does a tuple of its collections: `dask.compute(result)`
    gives a `DaskFusion` of a pandas Series and a pandas DataFrame in one pass, and
    `dask.persist(result)` or `result.persist()` one whose collections are persisted;
    `result.visualize()` draws the tasks of both.

    Attributes
    ----------
    proba : dask Series of float32
        The fused class-1 probability of every row, named "proba", under the row's index label.
        When the rows were shuffled, the series is partitioned by flow, like the result of
        `groupby(...).apply`: it joins back to the frame on the index (for a unique index,
        `frame.assign(fused=result.proba)` does that join), and `in_input_partitions` puts it
        back in the frame's partitions. Otherwise it has the frame's partitions, rows in their
        order, and `frame.assign(fused=result.proba)` lines up partition by partition.
        `beside_input` and `to_parquet` put it beside the frame's rows either way.
    conflicts : dask DataFrame
        The conflict counters summed over all partitions, one row per estimator (indexed by
        name, in order): "pcumulative_conflict" counts the estimator's conflicts on the class-1
        side, "ncumulative_conflict" those on the class-0 side; the totals one process counts.
    shuffled : bool
        Whether the rows were shuffled by flow (False: the frame was partitioned by flow).
    faults : dask DataFrame or None
        With `fault_log=True`, the episodes of estimators in penalty of every partition, in the
        columns of `QELTVotingClassifier.fault_log`, but "flow_id" the flow's int64 id (as the
        engine reads it: a stable hash of labels other than integers) and "start" and "end"
        counted among the samples of the episode's own flow, in the order they were fused, so
        that they are the same wherever the flow was fused; each partition's rows ordered by
        flow, start and estimator. None without.
    """

    proba: dd.Series
    conflicts: dd.DataFrame
    shuffled: bool
    _source: _Source = field(repr=False)
    faults: dd.DataFrame | None = None

    def compute(self, **kwargs: Any) -> tuple[pd.Series, pd.DataFrame]:
        """Both results, computed together so that the fusion runs once; `dask.compute(result)`
        gives `faults` with them.

        Keyword arguments go to `dask.compute`.
        """
        proba, conflicts = compute(self.proba, self.conflicts, **kwargs)
        return proba, conflicts

    def persist(self, **kwargs: Any) -> DaskFusion:
        """The same results, persisted together (on the cluster, when there is a client), so
        that the fusion runs once. Keyword arguments go to `dask.persist`."""
        persisted: DaskFusion = persist(self, **kwargs)[0]
        return persisted

    def visualize(self, filename: str | None = "fusion", **kwargs: Any) -> Any:
        """Draws the tasks that compute both results, as Dask runs them (optimized together),
        with Dask's drawing of a task graph, which needs graphviz; keyword arguments go to it
        (`dask.base.visualize_dsk`), whose result this returns.

        `dask.visualize(result)` draws the tasks before they are optimized, which the Dask of
        this writing cannot do for the counters, a reduction: this method can.
        """
        collections = [self.proba, self.conflicts, *([] if self.faults is None else [self.faults])]
        optimized = collections_to_expr(collections).optimize()
        return visualize_dsk(optimized.__dask_graph__(), filename=filename, **kwargs)

    def in_input_partitions(self) -> DaskFusion:
        """The same fusion, with `proba` in the partitions of the frame, each row in its place,
        for a frame whose divisions are known: `frame.assign(fused=result.proba)` then lines
        up partition by partition, whatever the index, repeated labels included.

        Compute it instead of this result, not beside it: it is a fusion of its own, whose
        shuffle also carries each row's place (8 bytes a row), followed by a second shuffle,
        of the probabilities, their index labels and those places, into the frame's
        divisions; each partition is then put in the frame's order. Without a shuffle, or
        once back, the result itself.
        """
        source = self._source
        if not self.shuffled or source.in_input_partitions:
            return self
        divisions = tuple(source.frame.divisions)
        if divisions[0] is None:
            raise ValueError(
                "the frame's divisions are unknown, so Dask may merge or split its partitions "
                "and there are none to put the rows back into. Join on the index instead "
                "(frame.assign(fused=result.proba) does, for a unique index), or give the frame "
                "known divisions first (set_index, or read_parquet(..., index=..., "
                "calculate_divisions=True))"
            )
        proba, conflicts, faults = source.plan.in_partitions(divisions)
        back = _Source(source.frame, source.plan, in_input_partitions=True)
        return replace(self, proba=proba, conflicts=conflicts, faults=faults, _source=back)

    def beside_input(self, column: str = "fused") -> dd.DataFrame:
        """The frame that was fused, with the fused probability of each row beside it as
        `column`, in the frame's partitions and order: lazy, like any Dask DataFrame. A shuffled
        fusion is put back with `in_input_partitions` (so the frame needs known divisions)."""
        if column in self._source.frame.columns:
            raise ValueError(f"the frame already has a column {column!r}")
        back = self.in_input_partitions()
        beside: dd.DataFrame = self._source.frame.assign(**{column: back.proba})
        return beside

    def to_parquet(self, path: Any, column: str = "fused", **kwargs: Any) -> Any:
        """Writes the frame that was fused with the fused probability of each row beside it
        (`beside_input`) to Parquet; keyword arguments go to `dask.dataframe.to_parquet`, whose
        result this returns."""
        return self.beside_input(column).to_parquet(path, **kwargs)


def _configured(ensemble: QELTVotingClassifier | qelt_cpp.QELT_cpp) -> Configured:
    if isinstance(ensemble, QELTVotingClassifier):
        return fitted_blueprint(ensemble)
    if isinstance(ensemble, qelt_cpp.QELT_cpp):
        return ClassifierCopy.of(ensemble)
    raise TypeError(
        f"ensemble must be a QELTVotingClassifier or a qelt_cpp.QELT_cpp, not "
        f"{type(ensemble).__name__}"
    )


def _columns_by_estimator(
    prediction_columns: Sequence[str] | Mapping[str, str], configured: Configured
) -> list[str]:
    """The prediction column of each estimator, in the estimators' order."""
    names = list(configured.names)
    if isinstance(prediction_columns, Mapping):
        if set(prediction_columns) != set(names):
            raise ValueError(
                f"prediction_columns must map every name ({', '.join(names)}) to a column, and "
                f"no other; got {', '.join(map(repr, prediction_columns))}"
            )
        return [prediction_columns[name] for name in names]
    if isinstance(prediction_columns, str):
        raise TypeError("prediction_columns must be a sequence of column names, not one name")
    columns = list(prediction_columns)
    if sorted(columns) == sorted(names):
        return names  # each estimator reads the column of its name
    if isinstance(configured, ClassifierCopy):
        raise TypeError(
            "for a QELT_cpp, prediction_columns must name each model's column: a mapping of "
            "model names to columns, or a list of columns named after the models (the "
            "classifier's name map has no order to follow)"
        )
    if len(columns) != len(names):
        raise ValueError(
            f"expected one prediction column per estimator ({len(names)}: {', '.join(names)}), "
            f"got {len(columns)}"
        )
    for column, name in zip(columns, names):
        if column in names and column != name:
            raise ValueError(
                f"the prediction column {column!r} is named after an estimator but stands in "
                f"the place of {name!r}: columns named after estimators are matched by name, so "
                "list every estimator's column by its name, or give a mapping"
            )
    return columns


def _check_columns(frame: dd.DataFrame, role: str, columns: Sequence[str], kinds: str) -> None:
    for column in columns:
        if column not in frame.columns:
            raise KeyError(f"the {role} column {column!r} is not in the frame")
        dtype = frame.dtypes[column]
        if kinds and getattr(dtype, "kind", "O") not in kinds:
            raise TypeError(f"the {role} column {column!r} has dtype {dtype}")


def _flow_in_index(frame: dd.DataFrame, flow_column: str) -> bool:
    """Whether the flow ids are the frame's index, named `flow_column`, rather than a column."""
    if flow_column in frame.columns:
        dtype = frame.dtypes[flow_column]
    elif frame.index.name == flow_column:
        dtype = frame.index.dtype
    else:
        raise KeyError(
            f"the flow column {flow_column!r} is not in the frame, nor is it its index's name"
        )
    if not is_flow_dtype(dtype):
        raise TypeError(
            f"the flow column {flow_column!r} has dtype {dtype}; flow ids must be {KINDS}"
        )
    return flow_column not in frame.columns


def fuse_dask(
    ensemble: QELTVotingClassifier | qelt_cpp.QELT_cpp,
    frame: dd.DataFrame,
    prediction_columns: Sequence[str] | Mapping[str, str],
    flow_column: str,
    order_column: str | None = None,
    *,
    npartitions: int | None = None,
    partitioned_by_flow: bool | None = None,
    fault_log: bool = False,
) -> DaskFusion:
    """Fuse per-estimator predictions held in a Dask DataFrame, flow by flow, across a cluster.

    The fusion adapts as it goes: the state that a sample leaves carries over to the next
    sample of its flow. So the samples of a flow are fused together, in order, in one
    partition: a frame already partitioned by flow is fused partition by partition as it
    stands (one map_partitions, no data moved); any other frame is first shuffled once by
    flow. Each partition is fused in multi-flow mode on an engine of its own, all of them
    starting from the same state. Flows never affect one another, so the result is, bit for
    bit, that of one call over the whole table with its flows, and the conflict counters add
    up to that call's. Only the ensemble's trust and settings travel to the workers, once.

    Parameters
    ----------
    ensemble : QELTVotingClassifier or qelt_cpp.QELT_cpp
        A fitted `QELTVotingClassifier`: each partition starts from its fitted state, as
        `ensemble.fuse_proba(..., flow_ids=...)` does; neither the estimators nor an ongoing
        stream are shipped. Or a `qelt_cpp.QELT_cpp` with its models registered: each
        partition is fused on a copy of it, its state included, as one multi-flow call on a
        copy would be; the classifier itself is left as it is. The copies read no true labels
        and print no trace.
    frame : dask DataFrame
        One row per sample, from any source (`read_parquet`, `read_csv`, `from_pandas`...),
        with any index, repeated labels included, and any partitioning.
    prediction_columns : sequence of str, or mapping of str to str
        The columns holding each estimator's class-1 probability (real numbers within
        [0, 1]). A mapping gives each estimator's (or model's) column by its name. A list
        whose columns are named after the estimators is matched by name: each estimator reads
        the column of its own name, so such a list in another order is reordered, not refused.
        Any other list is matched by position, in the order of `ensemble.estimators_`; a
        column named after one estimator in the place of another is refused. A `QELT_cpp`
        needs names: a mapping, or a list of its models' names.
    flow_column : str
        The column holding each sample's flow id, or the name of the frame's index when the
        ids are the index: integers, strings, bytes or tuples of them (labels other than
        integers are mapped to int64 ids by a stable hash, as `QELTVotingClassifier` maps
        them).
    order_column : str, default=None
        The column that orders the samples of a flow (any sortable values, none missing;
        ties keep the frame's order). None: the frame's own order (partition by partition,
        row by row).
    npartitions : int, default=None
        How many partitions the rows are shuffled into; None: as many as the frame has.
        Unused when the shuffle is skipped.
    partitioned_by_flow : bool, default=None
        Whether the frame already holds every flow's rows in one partition, so that the
        shuffle is skipped. None: when the flow ids are the frame's index and its divisions
        are known (as after `set_index(flow_column)`, or `read_parquet(..., index=flow_column,
        calculate_divisions=True)`), or the frame has one partition. True: also for other
        frames (Parquet written partitioned by flow, say); the claim is checked as the fusion
        runs, and a flow found in two partitions raises ValueError then. False: always
        shuffle.
    fault_log : bool, default=False
        Also keep the episodes of estimators in penalty of every partition (`faults` of the
        result), as a fault log would; it has each partition record its penalties, which costs
        time. Needs a `QELTVotingClassifier` with `max_penalty` above 0 and no `bonuses`.

    Returns
    -------
    DaskFusion
        Lazy: `result.compute()` (or `dask.compute(result)`) computes the probabilities and the
        counters in one pass; `result.to_parquet(path)` writes the frame with the fused
        probabilities beside its rows. A prediction that is missing, not finite or outside
        [0, 1], or a flow id that is missing or of another kind, raises ValueError or TypeError
        then, naming the row's position in its partition and its index label.
    """
    configured = _configured(ensemble)
    if fault_log:
        if not isinstance(configured, Blueprint):
            raise TypeError("fault_log=True needs a QELTVotingClassifier, whose settings say how its penalties read")
        check_loggable(configured.settings)
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame must be a dask DataFrame, not {type(frame).__name__}")
    columns = _columns_by_estimator(prediction_columns, configured)
    _check_columns(frame, "prediction", columns, "fiu")
    flow_in_index = _flow_in_index(frame, flow_column)
    if order_column is not None:
        _check_columns(frame, "order", [order_column], "")
    if npartitions is not None and (not isinstance(npartitions, int) or npartitions < 1):
        raise ValueError(f"npartitions must be a positive integer, got {npartitions!r}")
    if partitioned_by_flow not in (None, True, False):
        raise TypeError(f"partitioned_by_flow must be None, True or False, got {partitioned_by_flow!r}")

    evident = frame.npartitions == 1 or (flow_in_index and frame.known_divisions)
    shuffled = not evident if partitioned_by_flow is None else not partitioned_by_flow
    needed = [*columns, *([] if flow_in_index else [flow_column]), *filter(None, [order_column])]
    plan = FusionPlan(
        selected=frame[list(dict.fromkeys(needed))],
        columns=columns,
        flow_column=None if flow_in_index else flow_column,
        order_column=order_column,
        configured=configured,
        checked=partitioned_by_flow is True and not evident,
        shuffled_into=npartitions or frame.npartitions if shuffled else None,
        fault_log=bool(fault_log),
    )
    proba, conflicts, faults = plan.results(plan.fused(keys="partition"))
    return DaskFusion(proba, conflicts, shuffled, _Source(frame, plan, in_input_partitions=False), faults)
