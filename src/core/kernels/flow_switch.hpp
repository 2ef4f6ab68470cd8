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

// The modified trust of a flow with no model in penalty, the same for every
// such flow; its most trusted model is -1 when none is.
template <std::size_t C>
struct CleanTrust {
    const ModelLanes<C>& b;
    const ModelLanes<C>& d;
    int trusted;
};

template <class Run>
CleanTrust<Run::C> clean_trust(Run& run) {
    if (!run.clean_known) {
        for (std::size_t c = 0; c < Run::C; ++c) {
            const steps::ShiftedTrust<Floats> modified = held_trust(run, c, Floats{});
            run.clean_b.v[c] = modified.b;
            run.clean_d.v[c] = modified.d;
        }
        run.clean_trusted = most_trusted(run.clean_b, run.real, run.n);
        run.clean_known = true;
    }
    return {run.clean_b, run.clean_d, run.clean_trusted};
}

// Files the state in lanes as `flow_id`'s; returns whether it added the
// flow's record, which may have moved the others (records found before are
// then stale).
template <class Run>
bool file_flow(Run& run, std::int64_t flow_id) {
    RunArgs& args = run.args;
    const auto& s = run.state;
    // Usually the flow loaded at the sample before.
    FlowRecord* record =
        run.current != nullptr && run.current->flow_id == flow_id ? run.current : flow_probe(args.flows, flow_id);
    const bool added = (record->flags & kFlowOccupied) == 0;
    if (added) record = add_flow(*args.flow_table, flow_id, args.flows);
    record->last_probability = s.last_probability;
    record->conflicted_count = s.conflicted_count;
    // Filed at the sample after its latest.
    record->last_seen = args.flow_clock + static_cast<std::int64_t>(args.iteration) - 1;
    // Most flows have no model in penalty: their entries need no copy.
    if (s.clean()) {
        record->flags = kFlowOccupied | kFlowClean;
        return added;
    }
    record->flags = kFlowOccupied;
    const std::size_t n = run.n;
    float* entries = record->entries != 0 ? flow_entries_of(args.flows.pool, *record, n)
                                          : add_flow_entries(*args.flow_table, record, args.flows);
    flow_entry_fields(
        entries, n, [&](float* filed, const ModelLanes<Run::C>& field) { field.store_models(filed, run.real); },
        s.penalties);
    return added;
}

template <class Run>
void load_flow(Run& run, const FlowRecord* record) {
    auto& s = run.state;
    s.last_probability = record->last_probability;
    s.conflicted_count = record->conflicted_count;
    if ((record->flags & kFlowClean) != 0) {
        if (s.penalised == 0 && s.clean() && s.derived) return;  // the same state, to the bit
        // Every clean flow's modified trust is the same: derived once.
        const CleanTrust<Run::C> clean = clean_trust(run);
        s.penalties = {};
        s.penalised = 0;
        s.modified_b = clean.b;
        s.modified_d = clean.d;
        s.trusted = clean.trusted;
        s.trusted_known = true;
        s.derived = true;
        s.settled = false;
        return;
    }
    const std::size_t n = run.n;
    flow_entry_fields(
        flow_entries_of(run.args.flows.pool, *record, n), n,
        [&](const float* filed, ModelLanes<Run::C>& field) { field.load_models(filed, run.real); }, s.penalties);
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

// Before the sample: its flow's state in lanes.
template <class Run>
void switch_flow(Run& run, std::size_t sample) {
    const std::int64_t flow_id = run.args.flow_ids[sample];
    if (flow_id == run.args.previous_flow_id) {
        // Filing the state and loading it back changes nothing but the
        // modified trust, which loading derives afresh.
        derive_modified_trust(run);
        return;
    }
    const bool added = file_flow(run, run.args.previous_flow_id);
    FlowRecord* record =
        run.declined == sample && !added ? run.declined_record : flow_probe(run.args.flows, flow_id);
    if ((record->flags & kFlowOccupied) == 0) {
        start_flow(run);
        run.current = nullptr;
    } else {
        load_flow(run, record);
        run.current = record;
    }
}

// The plain steps file the flow of the sample before at every sample, the
// kernels only when the flow changes. A fusion failed at sample
// `args.iteration`, after the sample's steps began: when it continued the
// flow in lanes, that flow is filed with the state before its trust update,
// as the plain steps file it before the steps. (A regrouped stretch puts
// its records back when a fusion fails.)
template <class Run>
[[gnu::cold, gnu::noinline]] void file_before_error(Run& run) {
    const RunArgs& args = run.args;
    const std::size_t sample = args.iteration;
    if (args.flow_ids[sample] != args.previous_flow_id) return;
    auto& s = run.state;
    const AdaptiveState<Run::C> after = s;
    if (run.before_update.sample == sample) {
        s.penalties = run.before_update.penalties;
        s.conflicted_count = run.before_update.conflicted_count;
    }
    file_flow(run, args.previous_flow_id);
    s = after;
}

}  // namespace
}  // namespace qelt::kernels
