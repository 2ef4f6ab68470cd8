// Saved adaptive state per flow: a compact record per flow in the slots of an
// open-addressing table, and the model entries of flows that had a model in
// penalty in a pool beside it. Once a flow has been seen, filing or loading it
// touches its record (and its entries) and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/run_kernel.hpp"

namespace qelt {

using kernels::FlowRecord;

class FlowTable {
public:
    // Forgets every flow; later flows hold `model_count` model entries.
    // Capacity is kept for the next run.
    void clear(std::size_t model_count);

    FlowRecord* find(std::int64_t flow_id) {
        FlowRecord* record = kernels::flow_probe(view(), flow_id);
        return (record->flags & kernels::kFlowOccupied) != 0 ? record : nullptr;
    }
    // The flow's record, added when it has none (which may move every record).
    FlowRecord* find_or_add(std::int64_t flow_id);
    // The record's model entries: counts, then bonuses, then penalties;
    // allocated when it has none (which may move the pool).
    float* entries(FlowRecord* record);

    std::size_t size() const { return size_; }
    std::size_t model_count() const { return model_count_; }
    // Puts back a flow as for_each showed it (entries null for a clean flow).
    void restore(const FlowRecord& saved, const float* saved_entries);
    // Forgets every flow whose latest sample came before `oldest_kept`.
    void forget_before(std::int64_t oldest_kept);
    // Every flow's record and entries (null for a clean flow).
    template <class Visit>
    void for_each(Visit visit) const {
        for (const FlowRecord& record : slots_) {
            if ((record.flags & kernels::kFlowOccupied) == 0) continue;
            const bool clean = (record.flags & kernels::kFlowClean) != 0;
            visit(record, clean ? nullptr : pool_.data() + (record.entries - 1) * 3 * model_count_);
        }
    }

    kernels::FlowTableView view() { return {slots_.data(), slots_.size() - 1, pool_.data()}; }
    // Asks the cache for the record of a flow that comes soon: with many
    // flows, the lookups would otherwise wait on memory.
    void prefetch(std::int64_t flow_id) const {
        __builtin_prefetch(slots_.data() + kernels::flow_home(flow_id, slots_.size() - 1));
    }

private:
    void reserve_entries();

    std::vector<FlowRecord> slots_ = std::vector<FlowRecord>(16);  // a power of two
    std::vector<float> pool_;
    std::size_t pool_used_ = 0;  // flows with entries
    std::size_t size_ = 0;
    std::size_t model_count_ = 0;
};

}  // namespace qelt
