// "trust" mode with flows: quiet samples of flows that have no model in
// penalty need no flow's state in lanes. The modified trust of every such
// flow is the trust shifted by no penalty, so one model is the most trusted
// of them all and gives each sample its base rate; the sample's probability
// is weighted fusion's, and only its flow's record takes it in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flows/flow_slots.hpp"
#include "kernels/flow_switch.hpp"
#include "kernels/run_context.hpp"
#include "kernels/sample_path.hpp"
#include "steps/opinion_math.hpp"

namespace qelt::kernels {
namespace {

// The most trusted model of a flow with no model in penalty (-1: none).
template <class Run>
int clean_flow_trusted(Run& run) {
    if (!run.clean_trusted_known) {
        ModelLanes<Run::C> modified;
        for (std::size_t c = 0; c < Run::C; ++c) {
            modified.v[c] = select(run.real[c], modified_trust(run, c, Floats{}).b, Floats{});
        }
        run.clean_trusted = most_trusted(modified, run.real, run.n);
        run.clean_trusted_known = true;
    }
    return run.clean_trusted;
}

// The record of a sample's flow when that flow has no model in penalty, as
// filed; null otherwise, or for a flow not seen yet.
template <class Run>
FlowRecord* clean_record(const Run& run, std::size_t sample) {
    FlowRecord* record = flow_probe(run.args.flows, run.args.flow_ids[sample]);
    constexpr std::uint32_t kCleanFlow = kFlowOccupied | kFlowClean;
    return (record->flags & kCleanFlow) == kCleanFlow && record->conflicted_count == 0 ? record : nullptr;
}

// Fuses the quiet samples of clean flows from `local` on, up to the first
// that is not one; returns how many. The flow in lanes is filed first (its
// record is then current), and the last sample's flow is loaded after.
template <class Run>
std::size_t fuse_clean_flows(Run& run, std::size_t begin, std::size_t local, std::size_t length) {
    RunArgs& args = run.args;
    const std::size_t first = begin + local;
    if (run.scratch.any_conflict[local] != 0 || args.flow_ids[first] == args.previous_flow_id) return 0;
    const int trusted = clean_flow_trusted(run);
    if (trusted < 0 || clean_record(run, first) == nullptr) return 0;
    file_flow(run, args.previous_flow_id);
    const float* base_rates = run.columns.caches[trusted];
    const float base_rate_weight = args.base_rate_weight;
    FlowRecord* last = nullptr;
    std::size_t t = local;
    for (; t < length && run.scratch.any_conflict[t] == 0; ++t) {
        const std::size_t sample = begin + t;
        constexpr std::size_t kPrefetchDistance = 16;
        if (sample + kPrefetchDistance < args.sample_count) prefetch_flow(run, args.flow_ids[sample + kPrefetchDistance]);
        FlowRecord* record = clean_record(run, sample);
        if (record == nullptr) break;
        const float probability = steps::projected_probability(run.scratch.weighted[t], base_rate_weight, base_rates[sample]);
        record->last_probability = probability;
        record->last_seen = args.flow_clock + static_cast<std::int64_t>(sample);
        run.emit(sample, probability);
        last = record;
    }
    // Filing the flow in lanes changed nothing it holds.
    if (last == nullptr) return 0;
    const std::size_t end = begin + t;
    load_flow(run, last);
    run.current = last;
    run.state.base_rate = base_rates[end - 1];
    run.state.base_rate_set = true;
    args.iteration = end;
    args.previous_flow_id = last->flow_id;
    return t - local;
}

}  // namespace
}  // namespace qelt::kernels
