"""scikit-learn estimators fused by `qelt_cpp` with adaptive, conflict-driven trust.

`QELTVotingClassifier` takes binary scikit-learn classifiers as `VotingClassifier` does, derives
each one's trust from a score of its predictions on held-out data (by default its log-loss skill
against the base rate; `trust_score` also offers the Brier skill and the Matthews correlation)
and fuses their class-1 probabilities with the exact engine of `qelt_cpp`. It needs scikit-learn,
the `learn` extra of this package: `pip install '.[learn]'` at the root of its repository.
"""

from ._install import install_hint

try:
    from sklearn.frozen import FrozenEstimator as _FrozenEstimator  # noqa: F401  (1.6 and later)
    from sklearn.utils.validation import validate_data as _validate_data  # noqa: F401
except ImportError as error:
    raise ImportError(
        f"qelt_learn needs scikit-learn 1.6 or later: {install_hint('learn')}"
    ) from error

import qelt_cpp as _qelt_cpp

from ._capture import CapturedOutput, capture_engine_output
from ._diagnostics import DiagnosticsSummary, FusionDiagnostics
from ._fault_log import FaultEpisode
from ._plot import DiagnosticsPlot, plot_diagnostics
from ._stream import ConflictCounts, QELTStream
from ._voting import QELTVotingClassifier

# One wheel holds the engine and this layer: they share its version.
__version__: str = getattr(_qelt_cpp, "__version__")  # not in the engine's type stubs

__all__ = [
    "CapturedOutput",
    "ConflictCounts",
    "DiagnosticsPlot",
    "DiagnosticsSummary",
    "FaultEpisode",
    "FusionDiagnostics",
    "QELTStream",
    "QELTVotingClassifier",
    "capture_engine_output",
    "plot_diagnostics",
    "__version__",
]
