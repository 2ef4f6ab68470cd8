"""Prediction calls free the interpreter while they run. Threads that predict, assign arrays,
change the registry and the settings and pickle, on shared and on separate classifiers, must crash
nothing (the suite also runs under the sanitizers) and get results that some serial order of the
same calls gives."""

import copy
import pickle
import sys
import threading

import numpy as np

from ensembles import bits, make_classifier, make_model, run_threads
from qelt_cpp import QELT_cpp

SAMPLES = 20_000
ROUNDS = 25


def agreeing(rng, n_models):
    """Predictions close enough never to conflict: in "trust" mode no state then carries from one
    call to the next, so that a call's result depends only on which models are registered."""
    truth = rng.random(SAMPLES).astype(np.float32)
    return [np.clip(truth + np.float32(0.001 * i), 0, 1).astype(np.float32) for i in range(n_models)]


def predicted(classifier):
    out = np.empty(SAMPLES, dtype=np.float32)
    classifier.predict_proba(out)
    return bits(out).tobytes()


def test_threads_on_shared_and_separate_classifiers_get_serial_results():
    rng = np.random.default_rng(7)
    shared_predictions = agreeing(rng, 3)
    models = [make_model(f"m{i}", p, (0.6 + 0.1 * i, 0.38 - 0.1 * i, 0.02)) for i, p in enumerate(shared_predictions)]
    shared = make_classifier(models, base_rate_choice=1)
    extra = make_model("x", shared_predictions[0].copy(), (0.5, 0.48, 0.02))

    # What a call gives with each registry the mutating thread leaves.
    without_extra = predicted(shared)
    shared.add_model(extra)
    with_extra = predicted(shared)
    shared.remove_model("x")
    allowed = {without_extra, with_extra}

    # Separate classifiers in "prior" mode, whose state does carry from call to call: each
    # thread's sequence of results must be the one it gets alone.
    def separate_setup(seed):
        local = np.random.default_rng(seed)
        predictions = local.random((4, SAMPLES)).astype(np.float32)
        own = [make_model(f"s{i}", p, (0.5 + 0.1 * i, 0.48 - 0.1 * i, 0.02)) for i, p in enumerate(predictions)]
        return make_classifier(own, base_rate_choice=0)

    alone = {seed: [predicted(c) for c in [separate_setup(seed)] for _ in range(ROUNDS)] for seed in (1, 2)}
    separate = {seed: separate_setup(seed) for seed in (1, 2)}
    seen_shared, seen_separate, seen_copies = [], {1: [], 2: []}, []

    def predict_shared():
        for _ in range(ROUNDS):
            seen_shared.append(predicted(shared))

    def predict_separate(seed):
        return lambda: [seen_separate[seed].append(predicted(separate[seed])) for _ in range(ROUNDS)]

    def mutate_shared():
        for round_number in range(ROUNDS):
            shared.add_model(extra)
            # New arrays of the same values: the ones they replace are freed at once, so a call
            # still reading them would read freed memory.
            models[round_number % 3].prediction_cache = shared_predictions[round_number % 3].copy()
            shared.id_list = np.arange(SAMPLES, dtype=np.int64)
            shared.true_labels = np.zeros(SAMPLES, dtype=bool)
            shared.record_diagnostics = round_number % 2 == 0  # the plain steps give the same bits
            shared.conflict_threshold = 0.15
            models[0].set_bonuses(0.0, 0.0)
            models[1].set_initial_trust_opinion(0.7, 0.28, 0.02)
            shared.remove_model("x")
            seen_copies.append(pickle.loads(pickle.dumps(shared)))
            seen_copies.append(copy.deepcopy(shared))
            _ = shared.diagnostics, shared.slm_weights, models[2].pcumulative_conflict, repr(models[2])

    run_threads(predict_shared, predict_shared, mutate_shared, predict_separate(1), predict_separate(2))

    assert len(seen_shared) == 2 * ROUNDS and set(seen_shared) <= allowed
    assert seen_separate == alone
    assert {predicted(c) for c in seen_copies} <= allowed
    assert predicted(shared) == without_extra


# --- Several Python threads at once ------------------------------------------------------------


def test_registry_changes_and_predictions_from_several_threads():
    """Calls are serialised by the interpreter lock: no interleaving corrupts the registry."""
    rounds, n_threads, n = 150, 3, 64
    classifier = QELT_cpp(conflict_threshold=0.05)
    classifier.id_list = np.arange(n, dtype=np.int64) % 3
    anchor = make_model("anchor", np.linspace(0, 1, n))
    classifier.add_model(anchor)  # never removed: every run has a model
    per_thread = [
        [make_model(f"t{t}-{i}", np.random.default_rng(t * 10 + i).random(n)) for i in range(3)]
        for t in range(n_threads)
    ]
    bases = [[sys.getrefcount(m) for m in models] for models in per_thread]
    errors, done = [], threading.Event()
    start = threading.Barrier(n_threads + 1)

    def reporting(task):
        def run(*args):
            start.wait()
            try:
                task(*args)
            except BaseException as error:  # reported below, with its traceback
                errors.append(error)

        return run

    def worker(models):
        for r in range(rounds):
            for model in models:
                classifier.add_model(model)
            out = np.empty(n, dtype=np.float32)
            classifier.predict_proba(out)
            assert np.isfinite(out).all() and ((-1e-6 <= out) & (out <= 1 + 1e-6)).all()
            assert {m.name for m in models} <= set(classifier.slmodels_dict)
            models[r % 3].prediction_cache = np.random.default_rng(r).random(n)
            for model in models:
                classifier.remove_model(model.name)

    def meddler():
        # Settings and reads that take no lock, between the workers' calls.
        flip = False
        while not done.is_set():
            flip = not flip
            classifier.multi_flow = flip
            classifier.base_rate_choice = int(flip)
            labels = np.full(n, 7, dtype=np.uint8)
            classifier.predict(labels)
            assert set(labels.tolist()) <= {0, 1}
            assert "anchor" in classifier.slmodels_dict and str(classifier)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        workers = [threading.Thread(target=reporting(worker), args=(models,)) for models in per_thread]
        helper = threading.Thread(target=reporting(meddler))
        for thread in [*workers, helper]:
            thread.start()
        for thread in workers:
            thread.join()
        done.set()
        helper.join()
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert classifier.slmodels_dict == {"anchor": anchor} and str(classifier).endswith("nb_of_classifiers = 1")
    assert [[sys.getrefcount(m) for m in models] for models in per_thread] == bases
