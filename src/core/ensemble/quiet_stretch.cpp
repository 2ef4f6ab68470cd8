// A shortcut for the common case: no model is in penalty and none conflicts.
// Such samples change no state, and each one's probability is the weighted
// fusion. The loops run across a stretch of samples instead of across models,
// so they vectorise, while every sample still goes through the same single-
// precision operations in the same order as in the full steps.
#include <algorithm>
#include <cmath>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"

namespace qelt {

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
    QuietScratch& s = quiet_;

    std::fill_n(s.belief.begin(), count, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const float* const predictions = run_caches_[i] + begin;
        const float weight = prior_weights[i];
        for (std::size_t t = 0; t < count; ++t) s.belief[t] += predictions[t] * weight;
    }
    const float base_rate_weight = prior_weights[n];
    if constexpr (kPrior) {
        // The previous probability is both base rate and reference.
        float previous = last_probability;
        for (std::size_t t = 0; t < count; ++t) {
            s.reference[t] = previous;
            previous = previous * base_rate_weight + s.belief[t];
            s.probability[t] = previous;
        }
    } else {
        const int trusted = most_trusted_model();
        if (trusted < 0) return 0;
        const float* const base_rates = run_caches_[trusted] + begin;
        std::fill_n(s.reference.begin(), count, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const float* const predictions = run_caches_[i] + begin;
            for (std::size_t t = 0; t < count; ++t) s.reference[t] += predictions[t];
        }
        for (std::size_t t = 0; t < count; ++t) {
            s.reference[t] = s.reference[t] / model_total;
            s.probability[t] = base_rates[t] * base_rate_weight + s.belief[t];
        }
    }

    std::fill_n(s.average_conflict.begin(), count, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const float* const predictions = run_caches_[i] + begin;
        for (std::size_t t = 0; t < count; ++t) {
            s.average_conflict[t] += std::fabs(predictions[t] - s.reference[t]);
        }
    }
    for (std::size_t t = 0; t < count; ++t) s.average_conflict[t] = s.average_conflict[t] / model_total;
    std::fill_n(s.conflicting.begin(), count, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const float* const predictions = run_caches_[i] + begin;
        for (std::size_t t = 0; t < count; ++t) {
            const float distance = std::fabs(predictions[t] - s.reference[t]) - s.average_conflict[t];
            s.conflicting[t] |= static_cast<std::int32_t>(distance > conflict_threshold);
        }
    }

    std::size_t fused = 0;
    while (fused < count && s.conflicting[fused] == 0) ++fused;
    if (fused > 0) last_probability = s.probability[fused - 1];
    return fused;
}

}  // namespace qelt
