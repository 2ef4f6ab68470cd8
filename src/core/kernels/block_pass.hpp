// Passes over a block of samples, a model at a time, for what does not wait
// on the adaptive state: weighted fusion's belief, in "trust" mode the
// reference and the conflict tests, and in "prior" mode the stretches fused
// ahead while no model is in penalty. Each sample keeps its own order of
// operations; the loops run across samples, where the compiler vectorises.
#pragma once

#include <cstddef>
#include <cstdint>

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
    const float threshold = run.args.conflict_threshold;
    for (std::size_t i = 0; i < run.n; ++i) {
        const float* __restrict p = run.columns.caches[i] + first;
        for (std::size_t t = 0; t < length; ++t) {
            const std::uint8_t conflict = steps::conflicts(steps::conflict_with(p[t], reference[t]), spread[t], threshold);
            any[t] = (i == 0 ? 0 : any[t]) | conflict;
        }
    }
}

// What the samples of a block need before the adaptive steps: the belief of
// weighted fusion and, in "trust" mode, the mean prediction as reference,
// the average conflict and whether any model conflicts.
template <class Run>
void prepare_block(const Run& run, std::size_t begin, std::size_t length) {
    float* __restrict weighted = run.scratch.weighted;
    for (std::size_t i = 0; i < run.n; ++i) {
        const float* __restrict p = run.columns.caches[i] + begin;
        const float w = run.columns.weight[i];
        for (std::size_t t = 0; t < length; ++t) weighted[t] = steps::plus_weighted(i == 0 ? 0.0f : weighted[t], p[t], w);
    }
    if constexpr (!Run::kPrior) {
        float* __restrict reference = run.scratch.reference;
        for (std::size_t i = 0; i < run.n; ++i) {
            const float* __restrict p = run.columns.caches[i] + begin;
            for (std::size_t t = 0; t < length; ++t) reference[t] = (i == 0 ? 0.0f : reference[t]) + p[t];
        }
        for (std::size_t t = 0; t < length; ++t) reference[t] = steps::mean_over_models(reference[t], run.model_total);
        mark_conflicts(run, begin, length, reference);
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
