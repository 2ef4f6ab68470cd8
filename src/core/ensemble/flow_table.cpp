/*
 * Keeps flow records in hashed slots and refers from them to blocks of model entries in one shared
 * pool. A record names its block by a number counted from 1, with 0 for none, so records can move
 * between slots and the pool can reallocate without breaking the link. Pointers to records or
 * entries do not survive growth or forget_before.
 */
#include "ensemble/flow_table.hpp"

#include <algorithm>

namespace qelt {

// Wiping the records is enough to free the pool: old floats stay in it until a block is handed out
// again and overwritten.
void FlowTable::clear(std::size_t model_count) {
    if (size_ > 0) std::fill(slots_.begin(), slots_.end(), FlowRecord{});
    size_ = 0;
    pool_used_ = 0;
    model_count_ = model_count;
    reserve_entries();
}

// Room for every flow the slots can hold, so that entries never reallocate:
// allocations follow the number of flows, not how many were in penalty.
void FlowTable::reserve_entries() { pool_.reserve(slots_.size() / 2 * 3 * model_count_); }

// The probe ends at the flow's own record or at the free slot where it belongs. With 16 slots the
// eighth flow still fits (16 > 16 fails), while the ninth doubles the table to 32.
FlowRecord* FlowTable::find_or_add(std::int64_t flow_id) {
    FlowRecord* record = kernels::flow_probe(view(), flow_id);
    if ((record->flags & kernels::kFlowOccupied) != 0) return record;
    if (2 * (size_ + 1) > slots_.size()) {
        // Keep the table at most half full: probes stay short.
        std::vector<FlowRecord> old(2 * slots_.size());
        old.swap(slots_);
        for (const FlowRecord& moved : old) {
            if ((moved.flags & kernels::kFlowOccupied) != 0) *kernels::flow_probe(view(), moved.flow_id) = moved;
        }
        // The earlier result points into the old slots, which are about to be freed.
        record = kernels::flow_probe(view(), flow_id);
        reserve_entries();
    }
    *record = FlowRecord{flow_id, 0, 0.0f, 0, kernels::kFlowOccupied, 0};
    ++size_;
    return record;
}

float* FlowTable::entries(FlowRecord* record) {
    const std::size_t block = 3 * model_count_;
    if (record->entries == 0) {
        // With 4 models a block is 12 floats, so the third block handed out gets number 3 and
        // starts at element 24.
        if (pool_.size() < (pool_used_ + 1) * block) pool_.resize((pool_used_ + 1) * block);
        record->entries = static_cast<std::uint32_t>(++pool_used_);
    }
    return pool_.data() + (record->entries - 1) * block;
}

}  // namespace qelt

namespace qelt {

// The saved block number is ignored, as it refers to the pool the record came from; a fresh block
// is taken here if there are entries.
void FlowTable::restore(const FlowRecord& saved, const float* saved_entries) {
    FlowRecord* record = find_or_add(saved.flow_id);
    record->last_seen = saved.last_seen;
    record->last_probability = saved.last_probability;
    record->conflicted_count = saved.conflicted_count;
    record->flags = kernels::kFlowOccupied | (saved_entries == nullptr ? kernels::kFlowClean : 0);
    if (saved_entries == nullptr) return;
    float* kept = entries(record);
    for (std::size_t i = 0; i < 3 * model_count_; ++i) kept[i] = saved_entries[i];
}

// Rebuilds the slots instead of emptying some in place, since a gap could cut off flows that were
// probed past it. A flow last seen exactly at oldest_kept stays.
void FlowTable::forget_before(std::int64_t oldest_kept) {
    std::vector<FlowRecord> kept_slots(slots_.size());
    std::vector<float> kept_pool;
    // Keeps the room set aside by reserve_entries, so later blocks still fit without reallocating.
    kept_pool.reserve(pool_.capacity());
    const std::size_t block = 3 * model_count_;
    std::size_t kept = 0;
    for (const FlowRecord& record : slots_) {
        if ((record.flags & kernels::kFlowOccupied) == 0 || record.last_seen < oldest_kept) continue;
        FlowRecord moved = record;
        if (moved.entries != 0) {
            const float* entries = pool_.data() + (moved.entries - 1) * block;
            kept_pool.insert(kept_pool.end(), entries, entries + block);
            // The size after the insertion gives the number counted from 1. Without models the
            // block is empty and the number becomes 0.
            moved.entries = static_cast<std::uint32_t>(kept_pool.size() / (block == 0 ? 1 : block));
        }
        *kernels::flow_probe({kept_slots.data(), kept_slots.size() - 1, nullptr}, moved.flow_id) = moved;
        ++kept;
    }
    slots_.swap(kept_slots);
    pool_.swap(kept_pool);
    pool_used_ = block == 0 ? 0 : pool_.size() / block;
    size_ = kept;
}

}  // namespace qelt
