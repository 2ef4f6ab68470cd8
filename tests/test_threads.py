"""Prediction calls free the interpreter while they run. Threads that predict, assign arrays,
change the registry and the settings and pickle, on shared and on separate classifiers, must crash
nothing (the suite also runs under the sanitizers) and get results that some serial order of the
same calls gives."""

import copy
import pickle
import threading

import numpy as np

from ensembles import bits, make_classifier, make_model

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


def run_threads(*targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported below, in the test's own thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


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
