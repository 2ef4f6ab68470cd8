// A shortcut for the common case: no model is in penalty and none conflicts.
// Such samples change no state, and each one's probability is the weighted
// fusion. The loops run across a stretch of samples instead of across models,
// so they vectorise, while every sample still goes through the same single-
// precision operations in the same order as in the full steps.
#include <cmath>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"

namespace qelt {

namespace {

// Loops over the samples of a stretch, one model at a time. `__restrict`
// lets them vectorise. A sum starts at 0 with the first model: the explicit
// `0.0f +` keeps the rounding of the full steps (a -0 term gives +0) and saves
// clearing the buffer first.

void add_products(float* __restrict sums, const float* __restrict values, float weight,
                  bool first, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) sums[t] = (first ? 0.0f : sums[t]) + values[t] * weight;
}

void add_values(float* __restrict sums, const float* __restrict values, bool first,
                std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) sums[t] = (first ? 0.0f : sums[t]) + values[t];
}

void add_distances(float* __restrict sums, const float* __restrict values,
                   const float* __restrict references, bool first, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        sums[t] = (first ? 0.0f : sums[t]) + std::fabs(values[t] - references[t]);
    }
}

void mark_conflicts(std::int32_t* __restrict conflicting, const float* __restrict values,
                    const float* __restrict references, const float* __restrict average_conflicts,
                    float threshold, bool first, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        const float distance = std::fabs(values[t] - references[t]) - average_conflicts[t];
        conflicting[t] = (first ? 0 : conflicting[t]) | static_cast<std::int32_t>(distance > threshold);
    }
}

}  // namespace

bool QELT::all_models_clean() const {
    for (const BSL_SM* model : models) {
        if (!model->has_clean_penalty_state()) return false;
    }
    return true;
}

std::size_t QELT::fuse_quiet_stretch(std::size_t count) {
    // Interleaved flows make stretches of one sample: a fixed count lets the
    // compiler drop the loops over samples.
    const bool prior = base_rate_choice == kPriorMode;
    if (count == 1) return prior ? fuse_quiet_stretch<true, 1>(1) : fuse_quiet_stretch<false, 1>(1);
    return prior ? fuse_quiet_stretch<true, 0>(count) : fuse_quiet_stretch<false, 0>(count);
}

template <bool kPrior, std::size_t kFixedCount>
std::size_t QELT::fuse_quiet_stretch(std::size_t any_count) {
    const std::size_t count = kFixedCount != 0 ? kFixedCount : any_count;
    const auto begin = static_cast<std::size_t>(iteration);
    const std::size_t n = models.size();
    const auto model_total = static_cast<float>(model_count);
    float* const belief = quiet_.belief.data();
    float* const reference = quiet_.reference.data();
    float* const probability = quiet_.probability.data();
    float* const average_conflict = quiet_.average_conflict.data();
    std::int32_t* const conflicting = quiet_.conflicting.data();

    for (std::size_t i = 0; i < n; ++i) {
        add_products(belief, run_caches_[i] + begin, prior_weights[i], i == 0, count);
    }
    const float base_rate_weight = prior_weights[n];
    const float* base_rates = reference;  // "prior": the previous probability
    if constexpr (kPrior) {
        // The previous probability is both base rate and reference.
        float previous = last_probability;
        for (std::size_t t = 0; t < count; ++t) {
            reference[t] = previous;
            previous = previous * base_rate_weight + belief[t];
            probability[t] = previous;
        }
    } else {
        const int trusted = most_trusted_model();
        if (trusted < 0) return 0;
        base_rates = run_caches_[trusted] + begin;
        for (std::size_t i = 0; i < n; ++i) {
            add_values(reference, run_caches_[i] + begin, i == 0, count);
        }
        for (std::size_t t = 0; t < count; ++t) {
            reference[t] = reference[t] / model_total;
            probability[t] = base_rates[t] * base_rate_weight + belief[t];
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        add_distances(average_conflict, run_caches_[i] + begin, reference, i == 0, count);
    }
    for (std::size_t t = 0; t < count; ++t) average_conflict[t] = average_conflict[t] / model_total;
    for (std::size_t i = 0; i < n; ++i) {
        mark_conflicts(conflicting, run_caches_[i] + begin, reference, average_conflict,
                       conflict_threshold, i == 0, count);
    }

    std::size_t fused = 0;
    while (fused < count && conflicting[fused] == 0) ++fused;
    if (fused > 0) {
        last_probability = probability[fused - 1];
        // The information opinions keep the latest sample's base rate, as
        // after the full steps: a sample with no most trusted model uses it.
        set_base_rate(base_rates[fused - 1]);
    }
    return fused;
}

}  // namespace qelt
