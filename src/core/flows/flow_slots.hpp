// Saved adaptive state per flow as the kernels reach it: a compact record per
// flow in the slots of an open-addressing table and, for a flow that had a
// model in penalty when it was last filed, the models' penalty states in a
// pool beside it (flow_entry_block floats per flow). FlowTable
// (flows/flow_table.hpp) owns both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "steps/penalty.hpp"

namespace qelt {

struct FlowRecord {
    std::int64_t flow_id;
    std::int64_t last_seen;  // the flow's latest sample, on the classifier's sample clock
    float last_probability;
    std::int32_t conflicted_count;
    std::uint32_t flags;    // kFlowOccupied, kFlowClean
    std::uint32_t entries;  // 1 + the index of its entries in the pool; 0: none yet
};
inline constexpr std::uint32_t kFlowOccupied = 1;
inline constexpr std::uint32_t kFlowClean = 2;  // every model entry is zero, whatever the pool holds

struct FlowTableView {
    FlowRecord* records;
    std::size_t mask;  // record count - 1, a power of two
    float* pool;
};

class FlowTable;

// The flow's record, added when it has none; the table may grow, so `view`
// is renewed. Out of line, like everything the kernels call here: they are
// compiled once per instruction set and must share no inline code.
FlowRecord* add_flow(FlowTable& table, std::int64_t flow_id, FlowTableView& view);
// The entries of a record that has none yet; the pool may move (`view`).
float* add_flow_entries(FlowTable& table, FlowRecord* record, FlowTableView& view);

namespace {

// A flow's model entries: the penalty state of every model, field after field
// in the order of steps::penalty_fields, each field a float per model. This
// and the two below are the one place that knows the layout.
inline std::size_t flow_entry_block(std::size_t model_count) { return steps::kPenaltyFields * model_count; }

// The entries of a record that has some.
template <class Float>
Float* flow_entries_of(Float* pool, const FlowRecord& record, std::size_t model_count) {
    return pool + (record.entries - 1) * flow_entry_block(model_count);
}

// Visits the entries of each field, `visit(its n entries, the field of each
// state...)`, in their order.
template <class Float, class Visit, class... States>
void flow_entry_fields(Float* entries, std::size_t model_count, Visit&& visit, States&&... states) {
    std::size_t field = 0;
    steps::penalty_fields([&](const char*, auto&&... of_states) { visit(entries + field++ * model_count, of_states...); },
                          states...);
}

// Where a flow's probe starts. Fibonacci hashing spreads consecutive ids over
// the table.
inline std::size_t flow_home(std::int64_t flow_id, std::size_t mask) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(flow_id) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

// The record of `flow_id`, or the empty slot where it belongs.
inline FlowRecord* flow_probe(const FlowTableView& table, std::int64_t flow_id) {
    std::size_t index = flow_home(flow_id, table.mask);
    for (;;) {
        FlowRecord* record = table.records + index;
        if ((record->flags & kFlowOccupied) == 0 || record->flow_id == flow_id) return record;
        index = (index + 1) & table.mask;
    }
}

}  // namespace

}  // namespace qelt
