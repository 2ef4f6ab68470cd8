"""A fault log's episodes as a pandas DataFrame: pandas is needed for this alone."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

from ._fault_log import COLUMNS, FaultEpisode
from ._install import install_hint

if TYPE_CHECKING:
    import pandas as pd


def episode_frame(episodes: Sequence[FaultEpisode], dropped: int) -> pd.DataFrame:
    """One row per episode, `end` <NA> while it lasts; `attrs["dropped"]` the episodes dropped."""
    try:
        import pandas as pd
    except ImportError as error:
        raise ImportError(f"fault_log() needs pandas: {install_hint('faults')}") from error
    columns = list(zip(*episodes)) if episodes else [()] * len(COLUMNS)
    values = dict(zip(COLUMNS, columns))
    frame = pd.DataFrame(
        {
            "estimator": pd.Series(values["estimator"], dtype=object),
            "flow_id": pd.Series(values["flow_id"], dtype=object),
            "start": pd.Series(values["start"], dtype="int64"),
            "end": pd.Series(values["end"], dtype="Int64"),
            "peak_penalty": pd.Series(values["peak_penalty"], dtype="float64"),
            "samples": pd.Series(values["samples"], dtype="int64"),
        }
    )
    frame.attrs["dropped"] = dropped
    return frame
