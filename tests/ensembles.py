"""Builders for classifiers and models used across the tests."""

import threading

import numpy as np

from conftest import fields

from qelt_cpp import BSL_SM_cpp, QELT_cpp

from oracle import reference_pipeline as ref

CONSTRUCTOR_ARGS = ("conflict_threshold", "max_penalty", "b", "trust_restore_speed", "base_rate_choice")


def make_model(name, predictions=(), trust=(0.5, 0.3, 0.2), bonuses=(0.0, 0.0)):
    model = BSL_SM_cpp()
    model.name = name
    model.set_initial_trust_opinion(*trust)
    model.set_bonuses(*bonuses)
    model.prediction_cache = np.asarray(predictions, dtype=np.float32)
    return model


def make_classifier(models=(), **settings):
    classifier = QELT_cpp(**{k: settings.pop(k) for k in CONSTRUCTOR_ARGS if k in settings})
    for key, value in settings.items():
        setattr(classifier, key, value)
    for model in models:
        classifier.add_model(model)
    return classifier


def model_fields(model):
    """What a model holds that Python can see: name, array (its identity too), trusts, bonuses and counters."""
    cache = model.prediction_cache
    return (
        model.name,
        id(cache),
        None if cache is None else bits(cache).tolist(),
        fields(model.trust),
        fields(model.modified_trust),
        (model.nclass_bonus, model.pclass_bonus),
        (model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict, model.nconflict_TN),
    )


class Model(BSL_SM_cpp):
    """A subclass, so that weak references can watch the object."""


def predict_proba(classifier, n_samples):
    out = np.full(n_samples, -7.0, dtype=np.float32)
    classifier.predict_proba(out)
    return out


def bits(array):
    """Bit patterns, so that NaN compares equal to itself and -0 differs from 0."""
    return np.asarray(array, dtype=np.float32).view(np.uint32)


def misaligned(array):
    """A copy of `array` one byte past an aligned address, as an array unpickled from a buffer (a
    Dask worker's message, say) may lie."""
    array = np.ascontiguousarray(array)
    raw = np.empty(array.nbytes + 1, dtype=np.uint8)
    copy = np.frombuffer(raw.data, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    copy[...] = array
    assert array.dtype.alignment == 1 or not copy.flags.aligned
    return copy


def drifting_workload(seed, n_models, n_samples, outlier_share=0.1):
    """Predictions that agree around a drifting truth, with one model contradicting now and then."""
    rng = np.random.default_rng(seed)
    truth = np.clip(0.5 + np.cumsum(rng.normal(0, 0.08, n_samples)), 0, 1)
    predictions = np.clip(truth + rng.normal(0, 0.05, (n_models, n_samples)), 0, 1)
    outliers = rng.random(n_samples) < outlier_share
    who = rng.integers(0, n_models, n_samples)
    predictions[who[outliers], outliers] = 1 - predictions[who[outliers], outliers]
    labels = rng.random(n_samples) < truth
    return predictions.astype(np.float32), labels


def twin_ensembles(predictions, trusts, bonuses, labels=None, flows=None, **settings):
    """The extension's classifier and the reference model, set up alike."""
    models = [
        make_model(f"m{i}", p, trust, bonus)
        for i, (p, trust, bonus) in enumerate(zip(predictions, trusts, bonuses))
    ]
    classifier = make_classifier(models, **settings)
    if labels is not None:
        classifier.true_labels = labels
        classifier.compare_to_true_labels = True
    if flows is not None:
        classifier.id_list = flows
        classifier.multi_flow = True
    twin = ref.Ensemble(
        [
            ref.Model(trust, p, ref.f32(bonus[1]), ref.f32(bonus[0]), name=model.name)
            for p, trust, bonus, model in zip(predictions, trusts, bonuses, models)
        ],
        threshold=ref.f32(settings.get("conflict_threshold", 0.15)),
        max_penalty=ref.f32(settings.get("max_penalty", 0.5)),
        b=ref.f32(settings.get("b", 1.0)),
        restore_speed=ref.f32(settings.get("trust_restore_speed", 0.5)),
        mode=settings.get("base_rate_choice", 0),
        true_labels=labels,
        id_list=flows,
        compare_to_true_labels=labels is not None,
        multi_flow=flows is not None,
        enable_debugging=settings.get("enable_debugging", False),
    )
    return classifier, models, twin


def run_threads(*targets):
    """Runs each target in a thread of its own, all let go at once; the first error any raised
    is raised here, in the test's own thread."""
    errors = []
    start = threading.Barrier(len(targets))

    def guarded(target):
        try:
            start.wait()
            target()
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
