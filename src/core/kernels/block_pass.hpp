// Passes over a block of samples, a lane per sample, for what does not wait
// on the adaptive state: weighted fusion's belief, in "trust" mode the
// reference and the conflict tests, and in "prior" mode the stretches fused
// ahead while no model is in penalty. Each sample keeps its own order of
// operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/model_lanes.hpp"
#include "kernels/run_context.hpp"
#include "steps/conflict.hpp"
#include "steps/fusion.hpp"
#include "steps/opinion_math.hpp"

namespace qelt::kernels {
namespace {

// Marks the samples on which some model conflicts with `reference`, given
// each sample's average conflict in `spread` (which the models' conflicts
// are summed into first).
template <class Run>
void mark_conflicts(const Run& run, std::size_t first, std::size_t length, const float* __restrict reference) {
    float* __restrict spread = run.scratch.spread;
    std::uint8_t* __restrict any = run.scratch.any_conflict;
    for (std::size_t i = 0; i < run.n; ++i) {
        const float* __restrict p = run.columns.caches[i] + first;
        for (std::size_t t = 0; t < length; ++t) {
            spread[t] = (i == 0 ? 0.0f : spread[t]) + steps::conflict_with(p[t], reference[t]);
        }
    }
    for (std::size_t t = 0; t < length; ++t) spread[t] = steps::mean_over_models(spread[t], run.model_total);
    const float threshold = run.args.settings.conflict_threshold;
    for (std::size_t i = 0; i < run.n; ++i) {
        const float* __restrict p = run.columns.caches[i] + first;
        for (std::size_t t = 0; t < length; ++t) {
            const std::uint8_t conflict = steps::conflicts(steps::conflict_with(p[t], reference[t]), spread[t], threshold);
            any[t] = (i == 0 ? 0 : any[t]) | conflict;
        }
    }
}

// A vector of W samples' values, or one sample's (the block's last few).
template <class F>
F samples_at(const float* from) {
    if constexpr (sizeof(F) == sizeof(float)) {
        return *from;
    } else {
        return load(from);
    }
}

// Bits in model order: `bits` shifted up and the mask's bit put in below,
// per sample.
inline Ints with_bit(Ints bits, Ints mask) { return (bits << 1) - mask; }
inline std::int32_t with_bit(std::int32_t bits, bool mask) { return (bits << 1) | (mask ? 1 : 0); }

inline void store_bits(std::uint32_t* to, Ints bits) { __builtin_memcpy(to, &bits, sizeof bits); }
inline void store_bits(std::uint32_t* to, std::int32_t bits) { *to = static_cast<std::uint32_t>(bits); }

// "trust" mode, samples `local` ... (a lane per sample, F a vector or a
// float) of the models' predictions `p`: weighted fusion's belief, and each
// model's conflict with the mean prediction against the average conflict and
// the side it predicts, as bits per vector of models.
template <class F, class Run, class Count>
[[gnu::always_inline]] inline void prepare_trust_samples(const Run& run, Count n, const float* const* p,
                                                         const float* weight, std::size_t local) {
    F sum = splat<F>(0.0f);
    F weighted = splat<F>(0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const F prediction = samples_at<F>(p[i] + local);
        sum = sum + prediction;
        weighted = steps::plus_weighted(weighted, prediction, splat<F>(weight[i]));
    }
    if constexpr (sizeof(F) == sizeof(float)) {
        run.scratch.weighted[local] = weighted;
    } else {
        store(run.scratch.weighted + local, weighted);
    }
    const F reference = steps::mean_over_models(sum, run.model_total);
    F spread = splat<F>(0.0f);
    for (std::size_t i = 0; i < n; ++i) spread = spread + steps::conflict_with(samples_at<F>(p[i] + local), reference);
    const F average = steps::mean_over_models(spread, run.model_total);
    const float threshold = run.args.settings.conflict_threshold;
    for (std::size_t c = 0; c < Run::C; ++c) {
        using Bits = std::conditional_t<sizeof(F) == sizeof(float), std::int32_t, Ints>;
        Bits conflicting = Bits{};
        Bits class_1 = Bits{};
        const std::size_t models = c * W >= n ? 0 : (n - c * W < W ? n - c * W : W);
        for (std::size_t j = models; j-- > 0;) {
            const F prediction = samples_at<F>(p[c * W + j] + local);
            conflicting = with_bit(conflicting, steps::conflicts(steps::conflict_with(prediction, reference), average, threshold));
            class_1 = with_bit(class_1, steps::predicts_class_1(prediction));
        }
        store_bits(run.scratch.model_bits + c * kBlockSamples + local, conflicting | class_1 << kSecondHalf);
    }
}

// What the samples of a "trust" mode block need before the adaptive steps.
template <class Count, class Run>
void prepare_trust_block(const Run& run, std::size_t begin, std::size_t length) {
    const Count n = models_of<Count>(run);
    const float* p[Run::kRow];
    float weight[Run::kRow];
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = run.columns.caches[i] + begin;
        weight[i] = run.columns.weight[i];
    }
    std::size_t local = 0;
    for (; local + W <= length; local += W) prepare_trust_samples<Floats>(run, n, p, weight, local);
    for (; local < length; ++local) prepare_trust_samples<float>(run, n, p, weight, local);
}

// What the samples of a "prior" mode block need before the adaptive steps:
// the belief of weighted fusion.
template <class Run>
void prepare_block(const Run& run, std::size_t begin, std::size_t length) {
    float* __restrict weighted = run.scratch.weighted;
    for (std::size_t i = 0; i < run.n; ++i) {
        const float* __restrict p = run.columns.caches[i] + begin;
        const float w = run.columns.weight[i];
        for (std::size_t t = 0; t < length; ++t) weighted[t] = steps::plus_weighted(i == 0 ? 0.0f : weighted[t], p[t], w);
    }
}

// Whether some model conflicts on the sample ("trust" mode).
template <class Run>
bool conflict_at(const Run& run, std::size_t local) {
    std::uint32_t any = 0;
    for (std::size_t c = 0; c < Run::C; ++c) any |= run.scratch.model_bits[c * kBlockSamples + local];
    return (any & ((1u << kSecondHalf) - 1)) != 0;
}

// Whether no model conflicts on the W samples from `local` ("trust" mode).
template <class Run>
bool quiet_samples(const Run& run, std::size_t local) {
    Ints any = Ints{};
    for (std::size_t c = 0; c < Run::C; ++c) {
        Ints bits;
        __builtin_memcpy(&bits, run.scratch.model_bits + c * kBlockSamples + local, sizeof bits);
        any |= bits;
    }
    return !any_of((any & ((1 << kSecondHalf) - 1)) != 0);
}

// The lanes whose bit is set in the low half of `bits` (or, from
// kSecondHalf, in the high half).
inline Ints lanes_of(std::uint32_t bits, unsigned from = 0) {
    const Ints lane_bit = (Ints{} + 1) << (lane_index(0) + static_cast<std::int32_t>(from));
    return (static_cast<std::int32_t>(bits) & lane_bit) == lane_bit;
}

// The sample's models that conflict, and those that predict class 1, as
// lanes ("trust" mode).
template <class Run>
void marked_lanes(const Run& run, std::size_t local, Ints (&conflicting)[Run::C], Ints (&class_1)[Run::C]) {
    for (std::size_t c = 0; c < Run::C; ++c) {
        const std::uint32_t bits = run.scratch.model_bits[c * kBlockSamples + local];
        conflicting[c] = lanes_of(bits);
        class_1[c] = lanes_of(bits, kSecondHalf);
    }
}

// How many samples a quiet stretch from `sample` may cover: up to the end of
// the block, or of this flow's consecutive samples.
template <class Run>
std::size_t stretch_length(const Run& run, std::size_t sample, std::size_t left_in_block, std::int64_t flow_id) {
    const std::size_t most = left_in_block < run.stretch ? left_in_block : run.stretch;
    if constexpr (!Run::kFlows) return most;
    std::size_t same = 1;
    while (same < most && run.args.flow_ids[sample + same] == flow_id) ++same;
    return same;
}

// "prior" mode while no model is in penalty: each sample's probability is
// weighted fusion's, projected on the previous one as base rate. The chain
// runs ahead over `count` samples, then every sample is checked for a
// conflict against its own reference; the fused stretch ends before the
// first conflict, which takes the full steps. Returns how many it fused.
template <class Run>
std::size_t prior_stretch(Run& run, std::size_t first, std::size_t local, std::size_t count) {
    const float* __restrict weighted = run.scratch.weighted + local;
    float* __restrict reference = run.scratch.reference;
    float* __restrict probability = run.scratch.probability;
    const float base_rate_weight = run.args.base_rate_weight;
    float previous = run.state.last_probability;
    for (std::size_t t = 0; t < count; ++t) {
        reference[t] = previous;
        previous = steps::projected_probability(weighted[t], base_rate_weight, previous);
        probability[t] = previous;
    }
    mark_conflicts(run, first, count, reference);
    const std::uint8_t* conflicting = run.scratch.any_conflict;
    std::size_t fused = 0;
    while (fused < count && conflicting[fused] == 0) ++fused;
    for (std::size_t t = 0; t < fused; ++t) run.emit(first + t, probability[t]);
    if (fused > 0) {
        run.state.base_rate = reference[fused - 1];
        run.state.base_rate_set = true;
        run.state.last_probability = probability[fused - 1];
    }
    return fused;
}

}  // namespace
}  // namespace qelt::kernels
