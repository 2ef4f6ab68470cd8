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

// Whether the record is of a flow that has no model in penalty, as filed
// (false for a flow not seen yet).
inline bool clean_record(const FlowRecord& record) {
    constexpr std::uint32_t kCleanFlow = kFlowOccupied | kFlowClean;
    return (record.flags & kCleanFlow) == kCleanFlow && record.conflicted_count == 0;
}

// Whether no model conflicts on a sample of a clean flow (`record`), and
// the sample's base rate (in "trust" mode from `trusted`, the predictions
// of the most trusted model).
template <class Run>
bool quiet_on_clean_flow(Run& run, std::size_t sample, std::size_t local, const FlowRecord& record,
                         const float* trusted, float& base_rate) {
    if constexpr (Run::kPrior) {
        Ints conflicting[Run::C];
        prior_conflicts(run, run.predictions_at(sample), record.last_probability, conflicting);
        Ints any = Ints{};
        for (const Ints models : conflicting) any |= models;
        base_rate = record.last_probability;
        return !any_of(any);
    } else {
        base_rate = trusted[sample];
        return !conflict_at(run, local);
    }
}

// Fuses the quiet samples of clean flows from `local` on, up to the first
// that is not one; returns how many. Before the first is fused, the flow in
// lanes is filed (its record is then current); the last one's flow is
// loaded after.
template <class Run>
std::size_t fuse_clean_flows(Run& run, std::size_t begin, std::size_t local, std::size_t length) {
    RunArgs& args = run.args;
    const std::int64_t* const flow_ids = args.flow_ids;
    // Turned down already (its record is not the flow in lanes, so unchanged).
    if (flow_ids[begin + local] == args.previous_flow_id || run.declined == begin + local) return 0;
    const int trusted = Run::kPrior ? 0 : clean_trust(run).trusted;  // unused in "prior" mode
    if (trusted < 0) return 0;
    // Read once: the compiler cannot tell that the stores to records leave them be.
    const float* const trusted_predictions = run.columns.caches[trusted];
    const float* const weighted = run.scratch.weighted;
    const float base_rate_weight = args.base_rate_weight;
    const std::int64_t clock = args.flow_clock;
    const std::size_t sample_count = args.sample_count;
    FlowTableView flows = args.flows;
    FlowRecord* last = nullptr;
    float base_rate = 0.0f;
    float last_base_rate = 0.0f;
    std::size_t t = local;
    for (; t < length; ++t) {
        const std::size_t sample = begin + t;
        prefetch_flow_ahead(flows, flow_ids, sample, sample_count);
        FlowRecord* record = flow_probe(flows, flow_ids[sample]);
        if (!clean_record(*record) || !quiet_on_clean_flow(run, sample, t, *record, trusted_predictions, base_rate)) {
            // Kept for the flow switch that follows.
            run.declined = sample;
            run.declined_record = record;
            break;
        }
        if (last == nullptr && file_flow(run, args.previous_flow_id)) {
            // Filing added a record: the table may have moved.
            flows = args.flows;
            record = flow_probe(flows, flow_ids[sample]);
        }
        const float probability = steps::projected_probability(weighted[t], base_rate_weight, base_rate);
        record->last_probability = probability;
        record->last_seen = clock + static_cast<std::int64_t>(sample);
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
