// With flows: quiet samples of flows that have no model in penalty change
// nothing but their flow's last probability, so they need no flow's state in
// lanes, only its record. Such a sample's probability is weighted fusion's on
// its base rate: in "prior" mode its flow's last probability, against which
// it is also checked for conflicts; in "trust" mode the prediction of the
// most trusted model, which is one model for all such flows, as they share
// one modified trust (the trust shifted by no penalty).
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

// Whether no model conflicts on a sample of a clean flow (`record`), and
// the sample's base rate.
template <class Run>
bool quiet_on_clean_flow(Run& run, std::size_t sample, std::size_t local, const FlowRecord& record, int trusted,
                         float& base_rate) {
    if constexpr (Run::kPrior) {
        Ints conflicting[Run::C];
        prior_conflicts(run, run.predictions_at(sample), record.last_probability, conflicting);
        Ints any = Ints{};
        for (const Ints models : conflicting) any |= models;
        base_rate = record.last_probability;
        return !any_of(any);
    } else {
        base_rate = run.columns.caches[trusted][sample];
        return run.scratch.any_conflict[local] == 0;
    }
}

// Fuses the quiet samples of clean flows from `local` on, up to the first
// that is not one; returns how many. Before the first is fused, the flow in
// lanes is filed (its record is then current); the last one's flow is
// loaded after.
template <class Run>
std::size_t fuse_clean_flows(Run& run, std::size_t begin, std::size_t local, std::size_t length) {
    RunArgs& args = run.args;
    if (args.flow_ids[begin + local] == args.previous_flow_id) return 0;
    const int trusted = Run::kPrior ? 0 : clean_flow_trusted(run);  // unused in "prior" mode
    if (trusted < 0) return 0;
    const float base_rate_weight = args.base_rate_weight;
    FlowRecord* last = nullptr;
    float base_rate = 0.0f;
    float last_base_rate = 0.0f;
    std::size_t t = local;
    for (; t < length; ++t) {
        const std::size_t sample = begin + t;
        constexpr std::size_t kPrefetchDistance = 16;
        if (sample + kPrefetchDistance < args.sample_count) prefetch_flow(run, args.flow_ids[sample + kPrefetchDistance]);
        FlowRecord* record = clean_record(run, sample);
        if (record == nullptr || !quiet_on_clean_flow(run, sample, t, *record, trusted, base_rate)) break;
        if (last == nullptr) {
            file_flow(run, args.previous_flow_id);
            // Filing may have added a record and moved the table.
            record = flow_probe(args.flows, args.flow_ids[sample]);
        }
        const float probability = steps::projected_probability(run.scratch.weighted[t], base_rate_weight, base_rate);
        record->last_probability = probability;
        record->last_seen = args.flow_clock + static_cast<std::int64_t>(sample);
        run.emit(sample, probability);
        last = record;
        last_base_rate = base_rate;
    }
    if (last == nullptr) return 0;
    load_flow(run, last);
    run.current = last;
    run.state.base_rate = last_base_rate;
    run.state.base_rate_set = true;
    args.iteration = begin + t;
    args.previous_flow_id = last->flow_id;
    return t - local;
}

}  // namespace
}  // namespace qelt::kernels
