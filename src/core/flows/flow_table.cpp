#include "flows/flow_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace qelt {

void FlowTable::clear(std::size_t model_count) {
    if (size_ > 0) std::fill(slots_.begin(), slots_.end(), FlowRecord{});
    size_ = 0;
    pool_used_ = 0;
    model_count_ = model_count;
    reserve_entries();
}

// Room for every flow the slots can hold, so that entries never reallocate:
// allocations follow the number of flows, not how many were in penalty.
void FlowTable::reserve_entries() { pool_.reserve(slots_.size() / 2 * flow_entry_block(model_count_)); }

FlowTableView FlowTable::view() { return {slots_.data(), slots_.size() - 1, pool_.data()}; }

void FlowTable::prefetch(std::int64_t flow_id) const {
    __builtin_prefetch(slots_.data() + flow_home(flow_id, slots_.size() - 1));
}

FlowRecord* FlowTable::find(std::int64_t flow_id) {
    FlowRecord* record = flow_probe(view(), flow_id);
    return (record->flags & kFlowOccupied) != 0 ? record : nullptr;
}

FlowRecord* FlowTable::find_or_add(std::int64_t flow_id) {
    FlowRecord* record = flow_probe(view(), flow_id);
    if ((record->flags & kFlowOccupied) != 0) return record;
    if (2 * (size_ + 1) > slots_.size()) {
        // Keep the table at most half full: probes stay short.
        std::vector<FlowRecord> old(2 * slots_.size());
        old.swap(slots_);
        for (const FlowRecord& moved : old) {
            if ((moved.flags & kFlowOccupied) != 0) *flow_probe(view(), moved.flow_id) = moved;
        }
        record = flow_probe(view(), flow_id);
        reserve_entries();
    }
    *record = FlowRecord{flow_id, 0, 0.0f, 0, kFlowOccupied, 0};
    ++size_;
    return record;
}

float* FlowTable::entries(FlowRecord* record) {
    const std::size_t block = flow_entry_block(model_count_);
    if (record->entries == 0) {
        if (pool_.size() < (pool_used_ + 1) * block) pool_.resize((pool_used_ + 1) * block);
        record->entries = static_cast<std::uint32_t>(++pool_used_);
    }
    return flow_entries_of(pool_.data(), *record, model_count_);
}

FlowRecord* add_flow(FlowTable& table, std::int64_t flow_id, FlowTableView& view) {
    FlowRecord* record = table.find_or_add(flow_id);
    view = table.view();
    return record;
}

float* add_flow_entries(FlowTable& table, FlowRecord* record, FlowTableView& view) {
    float* entries = table.entries(record);
    view = table.view();
    return entries;
}

void FlowTable::forget_before(std::int64_t oldest_kept) {
    std::vector<FlowRecord> kept_slots(slots_.size());
    std::vector<float> kept_pool;
    kept_pool.reserve(pool_.capacity());
    const std::size_t block = flow_entry_block(model_count_);
    std::size_t kept = 0;
    for (const FlowRecord& record : slots_) {
        if ((record.flags & kFlowOccupied) == 0 || record.last_seen < oldest_kept) continue;
        FlowRecord moved = record;
        if (moved.entries != 0) {
            const float* entries = flow_entries_of(pool_.data(), moved, model_count_);
            kept_pool.insert(kept_pool.end(), entries, entries + block);
            moved.entries = static_cast<std::uint32_t>(kept_pool.size() / (block == 0 ? 1 : block));
        }
        *flow_probe({kept_slots.data(), kept_slots.size() - 1, nullptr}, moved.flow_id) = moved;
        ++kept;
    }
    slots_.swap(kept_slots);
    pool_.swap(kept_pool);
    pool_used_ = block == 0 ? 0 : pool_.size() / block;
    size_ = kept;
}

namespace {

// Which field of the entries is the conflict count.
constexpr steps::PenaltyState<bool> kCountsOnly{.count = true, .bonus = false, .penalty = false};

std::string flow_named(std::int64_t flow_id) { return "flow_states: flow " + std::to_string(flow_id); }

// What each flow holds, once the fields agree in length: a flow is filed from
// the state of a sample, at the sample after it, and the clock then moves on
// past the call: its latest sample lies from the one before the first call's
// (-1) to the one before the clock. It holds the classifier's count of models
// in penalty, and each model's conflict count, which no update takes below 0.
void check_values(const SavedFlows& saved, std::size_t model_count, std::int64_t flow_clock) {
    const std::size_t n = model_count;
    const float* entries = saved.entries.data();
    for (std::size_t i = 0; i < saved.flow_ids.size(); ++i) {
        const std::int64_t conflicted = saved.conflicted_count[i];
        if (conflicted < 0 || static_cast<std::uint64_t>(conflicted) > n) {
            throw std::invalid_argument(flow_named(saved.flow_ids[i]) + " has a conflicted_count of " +
                                        std::to_string(conflicted) + ", not a count of its " + std::to_string(n) +
                                        " models");
        }
        if (saved.last_seen[i] < -1 || saved.last_seen[i] >= flow_clock) {
            throw std::invalid_argument(flow_named(saved.flow_ids[i]) + " was last seen at sample " +
                                        std::to_string(saved.last_seen[i]) + ", not before the flow_clock " +
                                        std::to_string(flow_clock));
        }
        if (saved.clean[i] != 0) continue;
        const auto check_counts = [&](const float* field, bool is_count) {
            for (std::size_t k = 0; is_count && k < n; ++k) {
                if (field[k] < 0.0f) {
                    throw std::invalid_argument(flow_named(saved.flow_ids[i]) +
                                                " has a negative conflict_count for model " + std::to_string(k));
                }
            }
        };
        flow_entry_fields(entries, n, check_counts, kCountsOnly);
        entries += flow_entry_block(n);
    }
}

}  // namespace

SavedFlows FlowTable::save() const {
    // In the order of their ids, not of their slots: where a flow lands depends on the table's
    // history (its growth, the order flows came in), and equal states must save to equal bytes.
    std::vector<const FlowRecord*> records;
    records.reserve(size_);
    for (const FlowRecord& record : slots_) {
        if ((record.flags & kFlowOccupied) != 0) records.push_back(&record);
    }
    std::sort(records.begin(), records.end(),
              [](const FlowRecord* a, const FlowRecord* b) { return a->flow_id < b->flow_id; });
    SavedFlows saved;
    const std::size_t block = flow_entry_block(model_count_);
    for (const FlowRecord* kept : records) {
        const FlowRecord& record = *kept;
        const bool clean = (record.flags & kFlowClean) != 0;
        saved.flow_ids.push_back(record.flow_id);
        saved.last_seen.push_back(record.last_seen);
        saved.last_probability.push_back(record.last_probability);
        saved.conflicted_count.push_back(record.conflicted_count);
        saved.clean.push_back(clean ? 1 : 0);
        if (clean) continue;
        const float* entries = flow_entries_of(pool_.data(), record, model_count_);
        saved.entries.insert(saved.entries.end(), entries, entries + block);
    }
    return saved;
}

void FlowTable::check(const SavedFlows& saved, std::size_t model_count, std::int64_t flow_clock) {
    const std::size_t count = saved.flow_ids.size();
    if (saved.last_seen.size() != count || saved.last_probability.size() != count ||
        saved.conflicted_count.size() != count || saved.clean.size() != count) {
        throw std::invalid_argument("flow_states: the fields hold different numbers of flows");
    }
    std::size_t unclean = 0;
    for (const std::uint8_t flag : saved.clean) {
        if (flag > 1) throw std::invalid_argument("flow_states: a clean flag other than 0 or 1");
        unclean += flag == 0;
    }
    if (saved.entries.size() != unclean * flow_entry_block(model_count)) {
        throw std::invalid_argument("flow_states: " + std::to_string(saved.entries.size()) + " model entries for " +
                                    std::to_string(unclean) + " flows of " + std::to_string(model_count) +
                                    " models");
    }
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t flow_id : saved.flow_ids) {
        if (!seen.insert(flow_id).second) {
            throw std::invalid_argument("flow_states: flow " + std::to_string(flow_id) + " appears twice");
        }
    }
    check_values(saved, model_count, flow_clock);
}

void FlowTable::load(const SavedFlows& saved, std::size_t model_count, std::int64_t flow_clock) {
    check(saved, model_count, flow_clock);
    clear(model_count);
    const std::size_t block = flow_entry_block(model_count);
    std::size_t unclean = 0;
    for (std::size_t i = 0; i < saved.flow_ids.size(); ++i) {
        FlowRecord* record = find_or_add(saved.flow_ids[i]);
        record->last_seen = saved.last_seen[i];
        record->last_probability = saved.last_probability[i];
        record->conflicted_count = saved.conflicted_count[i];
        const bool clean = saved.clean[i] != 0;
        record->flags = kFlowOccupied | (clean ? kFlowClean : 0);
        if (clean) continue;
        std::copy_n(saved.entries.begin() + static_cast<std::ptrdiff_t>(block * unclean++), block, entries(record));
    }
}

}  // namespace qelt
