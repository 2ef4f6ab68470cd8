"""Timing of one benchmark row: the fusion pipeline and two NumPy baselines over the
same arrays, each the median of several repeats."""

import ctypes
import os
import re
import statistics
import time

import numpy as np

import qelt_cpp


# The machine is shared: wall time counts the time other processes hold the core,
# so the CPU time of this thread (everything here runs on one thread) is the measure.
clock = time.thread_time_ns


def median_ns(fn, repeats):
    times = []
    for _ in range(repeats):
        start = clock()
        fn()
        times.append(clock() - start)
    return statistics.median(times)


def wall_seconds(fn, repeats):
    """The median wall time of `repeats` calls of `fn`, in seconds: for what threads overlap, or
    waits on files."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def release_free_heap():
    """Hand memory freed by earlier rows back to the kernel (glibc only), so that a
    call which allocates shows as growth instead of quietly reusing that memory."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (AttributeError, OSError):
        pass


def reset_peak_rss():
    """Start a new peak-RSS window; False where the kernel refuses (then the peak
    since process start is all there is)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def build_classifier(workload, base_rate_choice):
    """A fresh classifier and fresh models, so every repeat starts from the same
    state (penalties and the last probability otherwise carry over between calls)."""
    models = []
    for i, (cache, mcc) in enumerate(zip(workload.predictions, workload.mcc)):
        model = qelt_cpp.BSL_SM_cpp()
        model.name = f"m{i}"
        model.prediction_cache = cache
        model.trust_from_mcc(float(mcc))
        models.append(model)
    classifier = qelt_cpp.QELT_cpp(base_rate_choice=base_rate_choice)
    for model in models:
        classifier.add_model(model)
    if workload.flow_ids is not None:
        classifier.multi_flow = True
        classifier.id_list = workload.flow_ids
    return classifier, models


def time_pipeline(workload, base_rate_choice, repeats):
    """Median CPU and wall ns of predict_proba, conflicts per sample counted by the
    models, the largest growth of the resident set (KiB) seen during a call, and the
    run kernel that made the calls."""
    out = np.empty(workload.samples, dtype=np.float32)
    out.fill(0.0)  # fault the output pages in now, not inside the timed call
    times, walls, growth = [], [], 0
    for _ in range(repeats):
        classifier, models = build_classifier(workload, base_rate_choice)
        kernel = classifier._run_kernel
        release_free_heap()
        windowed = reset_peak_rss()
        before = _status_kib("VmRSS")
        wall, start = time.perf_counter_ns(), clock()
        classifier.predict_proba(out)
        times.append(clock() - start)
        walls.append(time.perf_counter_ns() - wall)
        after = _status_kib("VmHWM" if windowed else "VmRSS")
        growth = max(growth, after - before)
        conflicts = sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models)
    if not np.isfinite(out).all():
        raise RuntimeError("predict_proba produced non-finite probabilities")
    check_against_the_plain_steps(workload, base_rate_choice, out)
    return (statistics.median(times), statistics.median(walls),
            conflicts / workload.samples, growth, kernel)


def check_against_the_plain_steps(workload, base_rate_choice, out):
    """A row whose probabilities differ, to the bit, from those of the plain per-sample
    steps on the same workload prints no number."""
    classifier, _ = build_classifier(workload, base_rate_choice)
    classifier._kernel = "stepwise"
    expected = np.empty_like(out)
    classifier.predict_proba(expected)
    if not np.array_equal(out.view(np.uint32), expected.view(np.uint32)):
        raise RuntimeError("the vectorised run differs from the plain per-sample steps")


def soft_vote_weights(workload):
    weights = (100.0 * workload.mcc / 102.0).astype(np.float32)
    return weights / weights.sum()


def time_soft_vote(stacked, weights, repeats):
    """Median ns of soft voting over the stacked (n, N) matrix written the fastest way, a BLAS
    matrix-vector product into a preallocated output, and written the plain way, np.average."""
    out = np.empty(stacked.shape[1], dtype=np.float32)
    np.dot(weights, stacked, out=out)
    average = np.average(stacked, axis=0, weights=weights)
    if not np.allclose(average, out, atol=1e-4):
        raise RuntimeError("the two soft-voting baselines disagree")
    del average
    dot = median_ns(lambda: np.dot(weights, stacked, out=out), repeats)
    return dot, median_ns(lambda: np.average(stacked, axis=0, weights=weights), repeats)


def time_plain_read(arrays, repeats):
    """Median ns of summing every array the pipeline reads: a floor set by memory."""
    return median_ns(lambda: [np.add.reduce(a) for a in arrays], repeats)
