// With flows: before a sample of another flow, the state of the previous
// sample's flow is filed in its record and the sample's own flow's loaded; a
// flow not seen yet starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flows/flow_slots.hpp"
#include "kernels/run_context.hpp"
#include "kernels/sample_path.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"

namespace qelt::kernels {
namespace {

// Asks the cache for the record of the flow some samples ahead: with many
// flows, the lookups would otherwise wait on memory.
inline void prefetch_flow_ahead(const FlowTableView& flows, const std::int64_t* flow_ids, std::size_t sample,
                                std::size_t sample_count) {
    constexpr std::size_t kDistance = 16;
    if (sample + kDistance < sample_count) __builtin_prefetch(flows.records + flow_home(flow_ids[sample + kDistance], flows.mask));
}

template <class Run>
void file_flow(Run& run, std::int64_t flow_id) {
    RunArgs& args = run.args;
    const auto& s = run.state;
    // Usually the flow loaded at the sample before.
    FlowRecord* record =
        run.current != nullptr && run.current->flow_id == flow_id ? run.current : flow_probe(args.flows, flow_id);
    if ((record->flags & kFlowOccupied) == 0) record = add_flow(*args.flow_table, flow_id, args.flows);
    record->last_probability = s.last_probability;
    record->conflicted_count = s.conflicted_count;
    // Filed at the sample after its latest.
    record->last_seen = args.flow_clock + static_cast<std::int64_t>(args.iteration) - 1;
    // Most flows have no model in penalty: their entries need no copy.
    if (s.clean()) {
        record->flags = kFlowOccupied | kFlowClean;
        return;
    }
    record->flags = kFlowOccupied;
    const std::size_t n = run.n;
    float* entries = record->entries != 0 ? flow_entries_of(args.flows.pool, *record, n)
                                          : add_flow_entries(*args.flow_table, record, args.flows);
    float* lanes = run.scratch.lanes + Run::kRow;
    flow_entry_fields(
        entries, n,
        [&](float* filed, const ModelLanes<Run::C>& field) {
            field.store_to(lanes);
            __builtin_memcpy(filed, lanes, n * sizeof(float));
        },
        s.penalties);
}

template <class Run>
void load_flow(Run& run, const FlowRecord* record) {
    auto& s = run.state;
    s.last_probability = record->last_probability;
    s.conflicted_count = record->conflicted_count;
    if ((record->flags & kFlowClean) != 0) {
        if (s.penalised == 0 && s.clean() && s.derived) return;  // the same state, to the bit
        s.penalties = {};
    } else {
        float* lanes = run.scratch.lanes + Run::kRow;
        const std::size_t n = run.n;
        for (std::size_t i = n; i < Run::kRow; ++i) lanes[i] = 0.0f;
        flow_entry_fields(
            flow_entries_of(run.args.flows.pool, *record, n), n,
            [&](const float* filed, ModelLanes<Run::C>& field) {
                __builtin_memcpy(lanes, filed, n * sizeof(float));
                field.load_from(lanes);
            },
            s.penalties);
    }
    s.count_penalised();
    s.derived = false;
    s.settled = false;
    derive_modified_trust(run);
}

template <class Run>
void start_flow(Run& run) {
    auto& s = run.state;
    for (std::size_t c = 0; c < Run::C; ++c) {
        const steps::FreshFlow<Floats> fresh = steps::fresh_flow(run.trust_b.v[c], run.trust_d.v[c]);
        s.set_penalty(c, fresh.penalty);
        s.modified_b.v[c] = fresh.modified.b;
        s.modified_d.v[c] = fresh.modified.d;
        s.last_probability = s.base_rate = fresh.probability;
        s.conflicted_count = fresh.conflicted_count;
    }
    s.base_rate_set = true;
    // The uncertainties and base rates follow when the state is stored.
    run.args.trust_copied = true;
    s.penalised = 0;
    s.derived = false;
    s.settled = false;
    s.trusted_known = false;
}

template <class Run>
void switch_flow(Run& run, std::int64_t flow_id) {
    if (flow_id == run.args.previous_flow_id) {
        // Filing the state and loading it back changes nothing but the
        // modified trust, which loading derives afresh.
        derive_modified_trust(run);
        return;
    }
    file_flow(run, run.args.previous_flow_id);
    FlowRecord* record = flow_probe(run.args.flows, flow_id);
    if ((record->flags & kFlowOccupied) == 0) {
        start_flow(run);
        run.current = nullptr;
    } else {
        load_flow(run, record);
        run.current = record;
    }
}

}  // namespace
}  // namespace qelt::kernels
