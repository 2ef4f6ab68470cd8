"""`QELTVotingClassifier`: scikit-learn estimators fused by the exact engine."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Self

import numpy as np
import numpy.typing as npt
from sklearn.base import ClassifierMixin
from sklearn.utils import Bunch
from sklearn.utils.metaestimators import _BaseComposition
from sklearn.utils.validation import _num_samples, check_is_fitted, validate_data

from ._conflict_scale import warn_if_none_can_stand_out
from ._engine import Blueprint, Engine
from ._fault_log import OnFault
from ._fitted_state import Fusion
from ._fitting import (
    Features,
    Samples,
    Training,
    checked_estimators,
    checked_target,
    checked_weights,
    class1_rows,
    fitted_and_scored,
)
from ._inputs import FlowIds, OwnedRows, Predictions, Probabilities, owned_flow_ids, owned_predictions
from ._label_weights import chosen_rate_and_share
from ._load_checks import checked_fusion
from ._migration import EarlierCalls as _Calls  # noqa: F401  (what the earliest pickles name so)
from ._params import PARAMETER_CONSTRAINTS, checking_parameters
from ._results import Fused, fused
from ._settings import NAMES as SETTING_NAMES
from ._settings import LabelWeights, Mode, Settings, TrustScore, read_in_place
from ._signatures import fuses_predictions, fuses_samples, streams_predictions, streams_samples
from ._stream import QELTStream
from ._trust import Trust, fusion_weights

if TYPE_CHECKING:
    import pandas as pd


class QELTVotingClassifier(ClassifierMixin, _BaseComposition):  # type: ignore[misc]
    """Binary classifiers fused with adaptive, conflict-driven trust.

    Each estimator's class-1 probability becomes an opinion; the ensemble measures how far each
    one strays from a reference, penalises estimators whose conflict stands out, restores their
    trust when they agree again, and fuses the opinions into one probability per sample. Each
    estimator's trust comes from a score of its predictions on held-out data, and sets the
    weight it has in the fusion while it is not penalised.

    Samples are fused in order and the fusion adapts as it goes: a sample's result depends on the
    samples before it in the same call. Every call of `predict_proba`, `predict`, `fuse_proba` and
    `fuse_predict` starts from the fitted state, so the same input gives the same answer. To carry
    the adaptive state from one batch to the next, use the ensemble's stream, `stream_` (a
    `QELTStream`): its `partial_predict_proba` or `partial_fuse_proba` (or `partial_fuse_one`, one
    event at a time), its labels, its bytes, and `reset` to start over. The ensemble's methods of
    the same names are the stream's. Threads may share one fitted ensemble: the calls on its
    stream take turns, each whole.

    The defaults of the fusion, trust and label settings were chosen on five real,
    time-ordered data sets and measured on four others (`python -m benchmarks.choose_settings`;
    docs/quality.md and docs/labels.md have the figures): before labels arrive the estimators weigh alike, and an
    estimator that strays from the others is penalised; labels, once they come, move the
    weights as an online Hedge would.

    Parameters
    ----------
    estimators : list of (str, estimator) tuples
        Binary classifiers with `predict_proba`, each under a unique name without "__". They must
        all be trained on the same two classes. Their parameters are reached as
        `name__parameter` by `get_params`, `set_params` and `GridSearchCV`. An estimator given
        as "drop" is left out, as by `VotingClassifier` (bonuses naming it are ignored). Use
        three or more in "trust" mode: with two, both always stand equally far from their mean,
        so neither can be singled out as the one in conflict (`fit` warns).
    prefit : bool, default=False
        False: `fit` trains a clone of each estimator on a training split and scores it on the
        validation split. True: the estimators are already trained; `fit` trains nothing and
        scores them on all the data it is given. Estimators wrapped in
        `sklearn.frozen.FrozenEstimator` are never cloned nor refitted either way; wrap prefit
        models that way when the ensemble is cloned (cross-validation, grid search).
    refit : bool, default=True
        With `prefit=False`: after scoring, train a fresh clone of each estimator on all the
        samples given to `fit`, as `StackingClassifier` does, and fuse those. False keeps the
        clones trained on the training split. Frozen and prefit estimators are never refitted.
    base_rate_choice : {"trust", "prior"}, default="trust"
        "trust": a sample's base rate is the prediction of the currently most trusted estimator
        and the reference is the mean prediction, so samples stand on their own; suited to
        independent or shuffled samples. "prior": the base rate and the reference are the
        previous sample's fused probability (0 for the first sample of a call, 0.49 for the first
        sample of a flow), suited to streams whose consecutive samples belong together.
    conflict_threshold : float >= 0 or None, default=None
        An estimator is in conflict when its distance to the reference exceeds the average
        distance by more than this; `inf` fixes the trust. What one estimator straying alone
        can reach depends on how many there are (see `relative_conflict_threshold`). None: the
        threshold that `relative_conflict_threshold` makes for the number of estimators.
    relative_conflict_threshold : float >= 0 or None, default=None
        Where `conflict_threshold` is None: an estimator that strays alone from the others,
        which agree, by more than this is penalised, whatever the number of estimators. One
        straying by D stands D (n - 1)(n - 2) / n^2 above the average distance in "trust" mode
        and D (n - 1) / n in "prior" mode, n being the number of estimators, so the engine's
        threshold is this times (n - 1)(n - 2) / n^2, or (n - 1) / n (infinite where no
        estimator can stand out alone, as among two in "trust" mode). None: 0.73 in "trust"
        mode (0.35 with five estimators, 0.16 with three, 0.62 with twenty), 0.4375 in "prior"
        mode (0.35 with five).
    max_penalty : float in [0, 1], default=0.5
        The penalty approaches this as an estimator's conflicts pile up.
    b : float >= 0, default=3.0
        Softness of the penalty curve: after `b` conflicts the penalty is half of `max_penalty`.
    trust_restore_speed : float >= 0, default=0.03
        How much an estimator's conflict count falls on each sample on which it agrees.
    bonuses : dict of str to (float, float), default=None
        Per estimator name, the bonuses (for predicting `classes_[0]`, for predicting
        `classes_[1]`) subtracted from its penalty when it conflicts, each within [0, 1]; 0 for
        estimators not named.
    flow_idle_limit : int >= 0, default=0
        For a stream with `flow_ids`: after each streaming call, forget every flow whose latest
        sample lies this many samples back or more (counting every call's samples); a forgotten
        flow that comes back starts afresh. So at most `flow_idle_limit` flows are kept between
        calls, each costing about 64 bytes, and 12 bytes per estimator once one was penalised
        in it: an endless stream of new flows stays within its memory. 0: flows are kept until
        `reset`.
    validation : {"shuffle", "ordered"}, default="shuffle"
        With `prefit=False`, which samples score the estimators. "shuffle": a share drawn at
        random and stratified by class (`train_test_split` with `random_state`). "ordered": the
        last `validation_fraction` of the samples in the order given, the rest training them, as
        for time series.
    validation_fraction : float in (0, 1), default=0.25
        With `prefit=False`, the share of the samples given to `fit` that scores the estimators.
    random_state : int, RandomState instance or None, default=None
        Seeds the shuffled split.
    n_jobs : int, default=None
        The number of jobs that train the estimators in `fit`, with joblib. None means 1
        unless in a `joblib.parallel_backend` context; -1 means all processors. The results are
        the same for every value.
    verbose : bool, default=False
        Print the time that training each estimator took, as it completes.
    trust_score : {"brier", "log_loss", "mcc"}, default="log_loss"
        The score of each estimator's predictions on the scoring data that its trust comes
        from. "brier" and "log_loss": its skill against the base rate, 1 - L / L0, with L its
        mean Brier score or log loss and L0 that of always predicting the rate of class 1 (1 is
        perfect, 0 no better than the rate). While no estimator is penalised, estimator i then
        weighs (1 - base_rate_share) * ((1 - score_share) / n + score_share * s_i / sum_j s_j)
        in the fusion, s_i being the positive part of its skill (an estimator no better than
        the base rate earns no share by score; equal weights if none is better), and the base
        rate weighs `base_rate_share`. "mcc": its Matthews correlation (MCC), turned into trust
        by `qelt_cpp.BSL_SM_cpp.trust_from_mcc` (a negative MCC counts as 0); the weights follow
        from the trust beliefs t_i: with r_i = t_i / (1 - t_i) and S = sum_j 1 / (1 - t_j),
        estimator i weighs r_i / S and the base rate n / S, which for MCCs near 0.4 is over half.
        Either way, the base rate is in "trust" mode the prediction of the most trusted
        estimator, whose weight is then its own plus the base rate's, and in "prior" mode the
        previous fused probability. A penalised estimator's trust belief falls by its penalty,
        and its weight with it.
    base_rate_share : float in (0, 1), default=0.1
        With "brier" and "log_loss", the base rate's weight while no estimator is penalised.
    score_share : float in [0, 1], default=0.0
        With "brier" and "log_loss", the share of the estimators' weight that follows their
        scores; the rest is shared equally. 0 weighs them all alike, as soft voting does.
    label_score_share : float in [0, 1], default=0.6
        With `label_weights="linear"`, as `score_share` once the stream has learned labels
        (`learn_labels`): their scores are recent, the scoring data's are not.
    label_half_life : float > 0 or None, default=3000.0
        How fast the labels learned by `learn_labels` and `learn_fused_labels` fade: each
        label's weight in the estimators' record halves with every `label_half_life` labels
        learned after it. The scoring data counts as labels learned before the stream. None:
        no label fades.
    label_weights : {"exponential", "linear"}, default="exponential"
        How the labels a stream learns set the estimators' weights. "exponential": estimator i
        weighs w_i = (1 - label_share) * exp(-label_rate * L_i) / sum_j exp(-label_rate * L_j)
        + label_share / n, L_i being its log loss summed over the labels learned, each faded
        by `label_half_life`, the scoring data counting as labels learned just before the
        stream (each at the estimator's mean log loss there): the weights of an online Hedge
        that never writes an estimator off. While none is penalised the stream fuses by
        (1 - base_rate_share) * w_i, plus `base_rate_share` for the base rate, exactly (to
        single precision); in "trust" mode the base rate is the leading estimator's
        prediction and carries as much of its weight as it can, so that a penalty hands the
        lead, and the base rate, to the next estimator at once. "linear": each estimator's
        weight follows its score on the labels by `label_score_share`, as releases before this
        one had it.
    label_rate : float >= 0 or None, default=None
        The rate of the exponential weights; None: the one `fit` chooses (`label_rate_`).
    label_share : float in [0, 1] or None, default=None
        The share of the exponential weights spread evenly; None: the one `fit` chooses
        (`label_share_`). `fit` chooses the pair by replaying the scoring data as a labelled
        stream, each sample fused by the weights of the labels before it, and keeping the pair
        with the lowest log loss.
    label_buffer_size : int >= 1, default=10000
        How many events fused with a key (`keys`, `key`) may wait for their label: a new one
        pushes out the oldest, whose label is then refused. Each costs about 160 bytes with
        five estimators and int keys.
    label_max_age : int >= 1 or None, default=None
        How many events, keyed or not, may be fused after an event before its label is
        refused; None: no limit of age.

    Attributes
    ----------
    estimators_ : list of estimators
        The fitted estimators: clones trained on all the samples given to `fit` (`refit=True`)
        or on the training split (`refit=False`), the given objects themselves (`prefit=True`),
        and `FrozenEstimator` wrappers as they are either way.
    named_estimators_ : Bunch
        The same, by name; dropped estimators are not among them.
    classes_ : ndarray of shape (2,)
        The two class labels; `classes_[1]` is the class whose probability is fused.
    mcc_ : ndarray of shape (n_estimators,)
        Each estimator's MCC on the scoring data, for labels drawn as the ensemble draws them:
        class 1 when the class-1 probability, in single precision, is at least 0.5.
    scores_ : ndarray of shape (n_estimators,)
        Each estimator's score on the scoring data by `trust_score`.
    trust_ : ndarray of shape (n_estimators, 3), float32
        Each estimator's trust opinion (belief, disbelief, uncertainty), from its score by
        `trust_score`, `base_rate_share` and `score_share` as they are now.
    named_trust_ : Bunch
        The rows of `trust_` by estimator name.
    weights_ : ndarray of shape (n_estimators + 1,)
        The weights that `trust_` gives while no estimator is penalised: each estimator's, then
        the base rate's (see `trust_score`).
    stream_ : QELTStream
        The ensemble's stream, which the partial calls carry on: its state, labels and bytes.
        `fit` starts it afresh; the same object all along.
    conflicts_, flow_state_count_, label_buffer_count_, fault_log_dropped_
        The stream's (see `QELTStream`): the conflicts of the latest fusing call, the flows kept,
        the events that wait for their labels, the episodes its fault log dropped.
    label_rate_, label_share_ : float
        The rate and share of the exponential label weights: `label_rate` and `label_share`,
        or those `fit` chose where they are None.
    n_features_in_ : int
        Number of features seen by `fit`, when X has a shape.
    feature_names_in_ : ndarray of str
        Column names seen by `fit`, when X has string column names.
    """

    _parameter_constraints: dict[str, list[Any]] = PARAMETER_CONSTRAINTS
    stream_: QELTStream  # set by fit: before, reading it raises AttributeError, as for coef_

    def __init__(
        self,
        estimators: Sequence[tuple[str, Any]],
        *,
        prefit: bool = False,
        refit: bool = True,
        base_rate_choice: Mode = "trust",
        conflict_threshold: float | None = None,
        max_penalty: float = 0.5,
        b: float = 3.0,
        trust_restore_speed: float = 0.03,
        bonuses: Mapping[str, tuple[float, float]] | None = None,
        flow_idle_limit: int = 0,
        validation: Literal["shuffle", "ordered"] = "shuffle",
        validation_fraction: float = 0.25,
        random_state: int | np.random.RandomState | None = None,
        n_jobs: int | None = None,
        verbose: bool = False,
        trust_score: TrustScore = "log_loss",
        base_rate_share: float = 0.1,
        score_share: float = 0.0,
        label_score_share: float = 0.6,
        label_half_life: float | None = 3000.0,
        relative_conflict_threshold: float | None = None,
        label_weights: LabelWeights = "exponential",
        label_rate: float | None = None,
        label_share: float | None = None,
        label_buffer_size: int = 10_000,
        label_max_age: int | None = None,
    ) -> None:
        self.estimators = estimators
        self.prefit = prefit
        self.refit = refit
        self.base_rate_choice = base_rate_choice
        self.conflict_threshold = conflict_threshold
        self.max_penalty = max_penalty
        self.b = b
        self.trust_restore_speed = trust_restore_speed
        self.bonuses = bonuses
        self.flow_idle_limit = flow_idle_limit
        self.validation = validation
        self.validation_fraction = validation_fraction
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.trust_score = trust_score
        self.base_rate_share = base_rate_share
        self.score_share = score_share
        self.label_score_share = label_score_share
        self.label_half_life = label_half_life
        self.relative_conflict_threshold = relative_conflict_threshold
        self.label_weights = label_weights
        self.label_rate = label_rate
        self.label_share = label_share
        self.label_buffer_size = label_buffer_size
        self.label_max_age = label_max_age

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The constructor's parameters by name; with `deep`, also each estimator by its name
        and its parameters as `name__parameter`."""
        params: dict[str, Any] = self._get_params("estimators", deep=deep)
        return params

    def set_params(self, **params: Any) -> Self:
        """Set constructor parameters, an estimator by its name, or `name__parameter`.

        The fusion settings take effect at the next call (a stream refuses them until `reset`);
        the rest at the next `fit`.
        """
        self._set_params("estimators", **params)
        return self

    def score(
        self, X: Features, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> float:
        """Accuracy of `predict(X)` against `y`."""
        return float(super().score(X, y, sample_weight=sample_weight))

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    # ----------------------------------------------------------------------------------- fit

    @checking_parameters
    def fit(
        self, X: Features, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> Self:
        """Train (or take) the estimators and derive each one's trust from its score.

        Each estimator's predictions on the scoring data are kept as a record (sums of its Brier
        scores, log losses and confusion counts) from which `scores_` and `trust_` follow by
        `trust_score`, `base_rate_share` and `score_share`, so that changing those needs no new
        fit. With "brier" or "log_loss", the fusion weights while no estimator is penalised are
        exactly (to single precision) w_i = (1 - base_rate_share) * ((1 - score_share) / n +
        score_share * s_i / sum_j s_j) for estimator i, s_i the positive part of its skill, and
        `base_rate_share` for the base rate; each trust belief is t_i = r_i / (1 + r_i) with
        r_i = n * w_i / base_rate_share. With "mcc" the trust is the engine's `trust_from_mcc`,
        and the weights r_i / S and n / S with r_i = t_i / (1 - t_i), S = sum_j 1 / (1 - t_j).
        `weights_` holds them.

        Nothing is changed when fitting fails, and the stream starts afresh when it succeeds.
        Raises `InvalidParameterError` (a ValueError) for a parameter of the wrong type or out
        of its range.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples, handed to the estimators as they are.
        y : array-like of shape (n_samples,)
            Their labels, of two classes.
        sample_weight : array-like of shape (n_samples,), default=None
            Each sample's weight, none negative: given to the fit of every estimator that takes
            `sample_weight` (the others are trained without, with a warning that names them),
            and counted in the validation scores. None: all samples alike.

        Returns
        -------
        self
        """
        names, estimators = checked_estimators(self.estimators, self._validate_names)
        settings = Settings.checked(self.get_params(deep=False), names)
        if settings.base_rate_choice == "trust":
            warn_if_none_can_stand_out(len(names), settings)
        owner = type(self).__name__
        target, classes = checked_target(y, _num_samples(X), owner, getattr(X, "shape", None))
        fitted, scored = fitted_and_scored(
            names,
            estimators,
            Samples(X, target, checked_weights(sample_weight, X)),
            classes,
            Training(self.n_jobs, bool(self.verbose), owner),
            prefit=self.prefit,
            refit=self.refit,
            validation=self.validation,
            validation_fraction=self.validation_fraction,
            random_state=self.random_state,
        )

        tally = scored.tally()
        # The rate and share of exponential label weights, by replaying the scoring data.
        choice = chosen_rate_and_share(*scored, settings.label_half_life, settings.base_rate_share)

        validate_data(self, X, reset=True, skip_check_array=True)
        self.classes_ = classes
        self.estimators_ = fitted
        self.named_estimators_ = Bunch(**dict(zip(names, fitted)))
        self.mcc_ = tally.mcc()
        self._tally = tally  # the estimators' record, which their trust comes from
        self._rate_and_share = choice
        self._fusion = Fusion.fitted(self, settings, tuple(names), tally)
        self.__dict__.pop("_settings_set", None)
        self.stream_ = QELTStream.fitted(self)
        return self

    # ---------------------------------------------------------------- the state after fit

    def __setattr__(self, name: str, value: Any) -> None:
        # Once fitted, a fusion parameter set anew is noted, so that a call need not compare
        # every parameter with those its fusion was made from (see `_fitted_fusion`).
        if name in SETTING_NAMES and "_fusion" in self.__dict__:
            self.__dict__["_settings_set"] = True
        super().__setattr__(name, value)

    def _stream(self) -> QELTStream:
        """`stream_`; NotFittedError before fit, as every call that needs the fitted state."""
        if "stream_" not in self.__dict__:
            check_is_fitted(self)
        return self.stream_

    def _fitted_fusion(self) -> Fusion:
        """The cached fitted state, rebuilt only when a fusion parameter changed."""
        state = self.__dict__
        fusion: Fusion | None = state.get("_fusion")
        if fusion is not None and "_settings_set" not in state and read_in_place(self) == fusion.in_place:
            return fusion
        if fusion is None:
            check_is_fitted(self)
            raise AttributeError("the ensemble is fitted but has no fusion state")
        current = fusion.current(self)
        state.pop("_settings_set", None)
        if current is not fusion:
            self._fusion = current
        return current

    @property
    def trust_(self) -> Trust:
        trust: Trust = self._fitted_fusion().blueprint.trust
        return trust

    @property
    def named_trust_(self) -> Bunch:
        return Bunch(**dict(zip(self.named_estimators_, self.trust_)))

    @property
    def scores_(self) -> npt.NDArray[np.float64]:
        fusion = self._fitted_fusion()
        if fusion.tally is None:  # fitted by a release that kept the MCC only
            return np.asarray(self.mcc_, dtype=np.float64)
        return fusion.tally.scores(fusion.blueprint.settings.trust_score)

    @property
    def weights_(self) -> npt.NDArray[np.float64]:
        return fusion_weights(self.trust_)

    @property
    def label_rate_(self) -> float:
        return self._fitted_fusion().label_rule().rate

    @property
    def label_share_(self) -> float:
        return self._fitted_fusion().label_rule().share

    # --------------------------------------------------------------------------- the fusion

    def _predicted_rows(self, X: Features) -> OwnedRows:
        check_is_fitted(self)
        # Tabular at fit, so a 1-D array now is one sample or one feature: say which to make it.
        if hasattr(self, "n_features_in_") and getattr(X, "ndim", 2) == 1:
            raise ValueError(
                "Expected a 2D array, got a 1D array instead. Reshape your data either using "
                "array.reshape(-1, 1) if your data has a single feature or array.reshape(1, -1) "
                "if it contains a single sample."
            )
        X = validate_data(self, X, reset=False, skip_check_array=True)
        return class1_rows(X, list(self.named_estimators_), self.estimators_, self.classes_[1])

    def estimator_proba(self, X: Features) -> Probabilities:
        """Each estimator's class-1 probabilities, as `fuse_proba` takes them.

        Returns
        -------
        ndarray of shape (n_estimators, n_samples), float32
            Row i holds the probabilities of `classes_[1]` from estimator i, rounded to single
            precision as the ensemble reads them.
        """
        return self._predicted_rows(X)

    def _fitted_run(
        self, inputs: Features | Predictions, given: bool, flow_ids: npt.ArrayLike | None
    ) -> tuple[Engine, OwnedRows, FlowIds | None, Blueprint]:
        """A new engine in the fitted state, and what it is to fuse: the estimators'
        predictions when `given`, else those of the samples `inputs`."""
        blueprint = self._fitted_fusion().blueprint
        rows = owned_predictions(inputs, blueprint.names) if given else self._predicted_rows(inputs)
        flows = None if flow_ids is None else owned_flow_ids(flow_ids, rows.shape[1])
        return blueprint.build(), rows, flows, blueprint

    def _fuse(self, inputs: Features | Predictions, given: bool, flow_ids: npt.ArrayLike | None, diagnostics: bool) -> Fused:
        engine, rows, flows, blueprint = self._fitted_run(inputs, given, flow_ids)
        result = fused(engine, rows, flows, blueprint, diagnostics)
        self.stream_._ran(engine)
        return result

    def _label(self, inputs: Features | Predictions, given: bool, flow_ids: npt.ArrayLike | None) -> npt.NDArray[Any]:
        engine, rows, flows, _ = self._fitted_run(inputs, given, flow_ids)
        labels: npt.NDArray[Any] = self.classes_[engine.labels(rows, flows)]
        self.stream_._ran(engine)
        return labels

    @fuses_samples
    def predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Fused:
        """Fused probabilities of the two classes, from the fitted state.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples in the order they are to be fused.
        flow_ids : array-like of shape (n_samples,), default=None
            The flow of each sample: each flow then adapts on its own, a new flow starting
            afresh. None: all samples form one stream. Integers, strings, bytes or tuples of
            them (a NumPy array, a list, a pandas column...). Integers are the flow ids;
            other labels get a stable 64-bit hash (XXH64), the same in every process, run
            and machine: among k distinct labels, two share a flow with a chance of about
            k^2 / 2^65.
        return_diagnostics : bool, default=False
            Also return what the ensemble did on each sample (`FusionDiagnostics`). Recording
            costs little; nothing is printed.

        Returns
        -------
        ndarray of shape (n_samples, 2), float64
            Columns `classes_[0]` and `classes_[1]`: 1 - p and the fused single-precision p.
        FusionDiagnostics
            Only with `return_diagnostics`.
        """
        return self._fuse(X, False, flow_ids, return_diagnostics)

    def predict(self, X: Features, *, flow_ids: npt.ArrayLike | None = None) -> npt.NDArray[Any]:
        """Fused labels from `classes_`: `classes_[1]` where the fused probability is at least 0.5.

        Parameters are those of `predict_proba`.
        """
        return self._label(X, False, flow_ids)

    @fuses_predictions
    def fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Fused:
        """Fuse class-1 probabilities that the estimators already gave, from the fitted state.

        Parameters
        ----------
        predictions : array-like of shape (n_estimators, n_samples), or sequence or mapping of 1-D arrays
            Row i holds the probabilities of `classes_[1]` from estimator i, in the order of
            `estimators_` (or by estimator name); any real dtype. One event may also be given
            as one probability per estimator: a 1-D array, a sequence of numbers or a mapping
            of names to numbers. They are copied once into single-precision arrays that the
            ensemble owns, so later changes to yours are not seen.
        flow_ids : array-like of shape (n_samples,), default=None
            As for `predict_proba`; for one sample, its one flow id will do too (a tuple is
            read as a sequence of flow ids here).
        return_diagnostics : bool, default=False
            Also return what the ensemble did on each sample (`FusionDiagnostics`). Recording
            costs little; nothing is printed.

        Returns
        -------
        As for `predict_proba`.
        """
        return self._fuse(predictions, True, flow_ids, return_diagnostics)

    def fuse_predict(
        self, predictions: Predictions, *, flow_ids: npt.ArrayLike | None = None
    ) -> npt.NDArray[Any]:
        """Fused labels of class-1 probabilities that the estimators already gave.

        Parameters are those of `fuse_proba`; labels as by `predict`.
        """
        return self._label(predictions, True, flow_ids)

    # ---------------------------- the stream's calls and attributes, one line each: see QELTStream

    @streams_samples
    def partial_predict_proba(self, X: Features, *, flow_ids: npt.ArrayLike | None = None,
                              keys: npt.ArrayLike | None = None, return_diagnostics: bool = False) -> Fused:  # fmt: skip
        """`stream_.partial_predict_proba`: as `predict_proba`, continuing the stream."""
        return self._stream().partial_predict_proba(X, flow_ids=flow_ids, keys=keys, return_diagnostics=return_diagnostics)

    @streams_predictions
    def partial_fuse_proba(self, predictions: Predictions, *, flow_ids: npt.ArrayLike | None = None,
                           keys: npt.ArrayLike | None = None, return_diagnostics: bool = False) -> Fused:  # fmt: skip
        """`stream_.partial_fuse_proba`: as `fuse_proba`, continuing the stream."""
        return self._stream().partial_fuse_proba(predictions, flow_ids=flow_ids, keys=keys, return_diagnostics=return_diagnostics)

    def partial_fuse_one(self, probabilities: Predictions, *, flow_id: object = None, key: object = None) -> float:
        """`stream_.partial_fuse_one`: one event's fused class-1 probability, continuing the stream."""
        blueprint = self._fitted_fusion().blueprint  # first: it says when nothing was fitted
        return self.stream_._fused_event(blueprint, probabilities, flow_id, key)  # the call as the stream's, faster

    def reset(self) -> Self:
        """`stream_.reset`: the next streaming call starts from the fitted state; returns the ensemble."""
        self._stream().reset()
        return self

    def learn_labels(self, X: Features, y: npt.ArrayLike) -> Self:
        """`stream_.learn_labels`: the stream's trust moved by the labels of samples; returns the ensemble."""
        self._stream().learn_labels(X, y)
        return self

    def learn_fused_labels(self, predictions: Predictions, y: npt.ArrayLike) -> Self:
        """`stream_.learn_fused_labels`: as `learn_labels`, from the estimators' predictions; returns the ensemble."""
        self._stream().learn_fused_labels(predictions, y)
        return self

    def learn_label(self, key: object, label: object) -> Self:
        """`stream_.learn_label`: the label of the event fused with `key`; returns the ensemble."""
        self._stream().learn_label(key, label)
        return self

    def learn_keyed_labels(self, keys: npt.ArrayLike, y: npt.ArrayLike) -> Self:
        """`stream_.learn_keyed_labels`: the labels of the events fused with `keys`; returns the ensemble."""
        self._stream().learn_keyed_labels(keys, y)
        return self

    def stream_to_bytes(self) -> bytes:
        """`stream_.to_bytes`: the stream's state as bytes that run no code to load."""
        return self._stream().to_bytes()

    def stream_from_bytes(self, data: bytes) -> Self:
        """`stream_.from_bytes`: carry on the stream those bytes saved; returns the ensemble."""
        self._stream().from_bytes(data)
        return self

    def save_stream(self, path: str | os.PathLike[str]) -> None:
        """`stream_.save`: `stream_to_bytes()` written to `path` atomically."""
        self._stream().save(path)

    def load_stream(self, path: str | os.PathLike[str]) -> Self:
        """`stream_.load`: carry on the stream that `save_stream` wrote to `path`; returns the ensemble."""
        self._stream().load(path)
        return self

    @property
    def conflicts_(self) -> Bunch:
        return self._stream().conflicts_

    @property
    def flow_state_count_(self) -> int:
        return self._stream().flow_state_count_

    @property
    def label_buffer_count_(self) -> int:
        return self._stream().label_buffer_count_

    def fault_log(self) -> pd.DataFrame:
        """`stream_.fault_log`: the episodes of the estimators in penalty in the stream."""
        return self._stream().fault_log()

    @property
    def fault_log_size(self) -> int | None:
        """`stream_.fault_log_size`: whether the stream keeps a fault log, of how many episodes."""
        return self._stream().fault_log_size

    @fault_log_size.setter
    def fault_log_size(self, limit: int | None) -> None:
        self._stream().fault_log_size = limit

    @property
    def on_fault(self) -> OnFault | None:
        """`stream_.on_fault`: called when an episode of the fault log starts and ends."""
        return self._stream().on_fault

    @on_fault.setter
    def on_fault(self, function: OnFault | None) -> None:
        self._stream().on_fault = function

    @property
    def fault_log_dropped_(self) -> int:
        return self._stream().fault_log_dropped_

    # ---------------------------------------------------------------------------- pickling

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = dict(super().__getstate__())  # a copy: not our own __dict__
        state.pop("_fusion", None)  # rebuilt from the checked parameters on load
        state.pop("_settings_set", None)
        if "stream_" in state:
            state["stream_"] = self.stream_._saved()  # its state, taken now
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Restores a pickled ensemble, checking its settings, trust and stream as `fit` and
        `stream_from_bytes` would.

        Raises ValueError (`InvalidParameterError` for a parameter) when they are damaged,
        before anything is set.
        """
        fitted = checked_fusion(type(self), state)
        super().__setstate__(state)
        if fitted is not None:
            blueprint, tally, stream = fitted
            self._fusion = Fusion.of(self, blueprint, tally)
            self.stream_ = QELTStream(self, stream)


def fitted_blueprint(ensemble: QELTVotingClassifier) -> Blueprint:
    """What engines in the ensemble's fitted state are built from, checked as its fusing calls
    check it: for fusing elsewhere (`fuse_dask`)."""
    return ensemble._fitted_fusion().blueprint
