#include "flows/flow_table.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace qelt {

void FlowTable::clear(std::size_t model_count) {
    if (size_ > 0) std::fill(slots_.begin(), slots_.end(), FlowRecord{});
    size_ = 0;
    pool_used_ = 0;
    free_entries_.clear();
    model_count_ = model_count;
    reserve_entries();
    touches_.clear();
    first_touch_ = 0;
    ordered_ = true;
}

// Room for every flow the slots can hold, so that entries never reallocate
// and forgetting a flow never allocates: allocations follow the number of
// flows, not how many were in penalty.
void FlowTable::reserve_entries() {
    pool_.reserve(slots_.size() / 2 * flow_entry_block(model_count_));
    free_entries_.reserve(slots_.size() / 2);
}

// The mask works only for a power of two: the table starts at 16 slots, doubles, and keeps its
// size in forget_before.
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
    // With 16 slots the eighth flow still fits (2 * 8 = 16), and the ninth doubles the table to
    // 32. The empty half is also what ends flow_probe's loop for an unknown id.
    if (2 * (size_ + 1) > slots_.size()) {
        // Keep the table at most half full: probes stay short.
        std::vector<FlowRecord> old(2 * slots_.size());
        // After the swap view() shows the new, empty slots, and each record is probed afresh
        // because the larger mask changes its home.
        old.swap(slots_);
        for (const FlowRecord& moved : old) {
            if ((moved.flags & kFlowOccupied) != 0) *flow_probe(view(), moved.flow_id) = moved;
        }
        // The slot found earlier lies in the old array.
        record = flow_probe(view(), flow_id);
        reserve_entries();
    }
    *record = FlowRecord{flow_id, 0, 0.0f, 0, kFlowOccupied, 0};
    ++size_;
    return record;
}

float* FlowTable::entries(FlowRecord* record) {
    const std::size_t block = flow_entry_block(model_count_);
    if (record->entries == 0 && !free_entries_.empty()) {
        record->entries = free_entries_.back();
        free_entries_.pop_back();
    } else if (record->entries == 0) {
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

// Removes a record, shifting back the records after it that probed past its
// slot (no tombstones: probes stay as short as the table's load); its
// entries go back to the pool.
void FlowTable::erase(FlowRecord* record) {
    if (record->entries != 0) free_entries_.push_back(record->entries);
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = static_cast<std::size_t>(record - slots_.data());
    for (std::size_t next = (hole + 1) & mask; (slots_[next].flags & kFlowOccupied) != 0; next = (next + 1) & mask) {
        // A record may fill the hole when the hole lies between its home and its slot.
        const std::size_t home = flow_home(slots_[next].flow_id, mask);
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = FlowRecord{};
    --size_;
}

// The touches: a flow's record holds its latest sample (last_seen), filed at
// the sample after it, except the record of the flow whose state the
// classifier holds, filed at some earlier sample of its own, if at all. So
// after a call:
// - the flow of a sample that another flow's sample followed holds that
//   sample, if it was its latest;
// - the flow filed before the first sample holds the sample before the call,
//   if that was its latest;
// - the current flow holds what its record says;
// - every other flow holds what it held before the call.
// Those samples are noted in order, each after the touches before it; a noted
// sample that a later one replaced stays behind, stale, and is passed over
// when its turn comes. A call of as many samples as the table has slots (or
// more) is cheaper to order again from the records.
void FlowTable::note_call(const std::int64_t* flow_ids, std::size_t samples, std::int64_t first_sample,
                          std::int64_t filed_first, std::int64_t current) {
    if (!ordered_) return;
    if (samples >= slots_.size()) {
        lose_order();
        return;
    }
    ordered_ = false;  // until every touch is in: a push may fail to allocate
    touches_.push_back({first_sample - 1, filed_first});
    std::size_t last_run = 0;  // where the current flow's last samples begin
    for (std::size_t sample = 0; sample + 1 < samples; ++sample) {
        if (flow_ids[sample] == flow_ids[sample + 1]) continue;
        touches_.push_back({first_sample + static_cast<std::int64_t>(sample), flow_ids[sample]});
        last_run = sample + 1;
    }
    // Filed among its last samples, or earlier, as noted then.
    const FlowRecord* held = find(current);
    if (held != nullptr && held->last_seen >= first_sample + static_cast<std::int64_t>(last_run)) {
        touches_.push_back({held->last_seen, current});
    }
    ordered_ = true;
}

void FlowTable::lose_order() {
    touches_.clear();
    first_touch_ = 0;
    ordered_ = false;
}

// Every flow's latest sample from the records, in order.
void FlowTable::order_again() {
    lose_order();
    touches_.reserve(size_);
    for (const FlowRecord& record : slots_) {
        if ((record.flags & kFlowOccupied) != 0) touches_.push_back({record.last_seen, record.flow_id});
    }
    // Each before the clock (a load refuses any other), so samples to come are noted after them.
    std::sort(touches_.begin(), touches_.end(),
              [](const FlowTouch& a, const FlowTouch& b) { return a.last_seen < b.last_seen; });
    ordered_ = true;
}

void FlowTable::forget_if_idle(std::int64_t flow_id, std::int64_t oldest_kept) {
    FlowRecord* record = find(flow_id);
    if (record != nullptr && record->last_seen < oldest_kept) erase(record);
}

void FlowTable::forget_before(std::int64_t oldest_kept) {
    if (!ordered_) order_again();
    // Every flow's latest sample is among the touches, so every idle flow is
    // met; a stale touch finds its flow seen since, or gone.
    for (; first_touch_ < touches_.size() && touches_[first_touch_].last_seen < oldest_kept; ++first_touch_) {
        forget_if_idle(touches_[first_touch_].flow_id, oldest_kept);
    }
    drop_stale_touches();
}

// Keeps the touches within a constant factor of the flows: each pass is paid
// for by the touches noted since the last one.
void FlowTable::drop_stale_touches() {
    if (touches_.size() - first_touch_ > 2 * size_ + 64) {
        // What stays: each flow's latest sample, once.
        std::size_t kept = first_touch_;
        for (std::size_t i = first_touch_; i < touches_.size(); ++i) {
            const FlowTouch touch = touches_[i];
            const FlowRecord* record = find(touch.flow_id);
            if (record == nullptr || record->last_seen != touch.last_seen) continue;
            if (kept > first_touch_ && touches_[kept - 1].last_seen == touch.last_seen &&
                touches_[kept - 1].flow_id == touch.flow_id) {
                continue;
            }
            touches_[kept++] = touch;
        }
        touches_.resize(kept);
    }
    if (first_touch_ > touches_.size() / 2) {
        touches_.erase(touches_.begin(), touches_.begin() + static_cast<std::ptrdiff_t>(first_touch_));
        first_touch_ = 0;
    }
}

void FlowTable::set_aside(std::int64_t flow_id, SetAsideFlows& kept) {
    const FlowRecord* record = find(flow_id);
    if (record == nullptr) {
        kept.absent.push_back(flow_id);
        return;
    }
    kept.records.push_back(*record);
    if (record->entries == 0) return;
    const float* entries = flow_entries_of(pool_.data(), *record, model_count_);
    kept.entries.insert(kept.entries.end(), entries, entries + flow_entry_block(model_count_));
}

void FlowTable::put_back(const SetAsideFlows& kept) {
    for (const std::int64_t flow_id : kept.absent) {
        if (FlowRecord* record = find(flow_id)) erase(record);
    }
    const std::size_t block = flow_entry_block(model_count_);
    std::size_t with_entries = 0;
    for (const FlowRecord& was : kept.records) {
        // Still there: records are only ever added while samples run.
        FlowRecord* record = find(was.flow_id);
        if (record->entries != 0 && was.entries == 0) free_entries_.push_back(record->entries);
        *record = was;
        if (was.entries == 0) continue;
        std::copy_n(kept.entries.begin() + static_cast<std::ptrdiff_t>(block * with_entries++), block,
                    flow_entries_of(pool_.data(), *record, model_count_));
    }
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
    // Ordered from the loaded latest samples when flows are next forgotten.
    ordered_ = false;
    const std::size_t block = flow_entry_block(model_count);
    std::size_t unclean = 0;
    for (std::size_t i = 0; i < saved.flow_ids.size(); ++i) {
        FlowRecord* record = find_or_add(saved.flow_ids[i]);
        record->last_seen = saved.last_seen[i];
        record->last_probability = saved.last_probability[i];
        record->conflicted_count = saved.conflicted_count[i];
        const float* filed = saved.clean[i] != 0 ? nullptr : saved.entries.data() + block * unclean++;
        // Entries of +0 only are a clean flow's, as every flow is filed now
        // (earlier releases filed such flows with their entries).
        const bool clean = filed == nullptr || std::all_of(filed, filed + block, [](float entry) {
                               return std::bit_cast<std::uint32_t>(entry) == 0;
                           });
        record->flags = kFlowOccupied | (clean ? kFlowClean : 0);
        if (!clean) std::copy_n(filed, block, entries(record));
    }
}

}  // namespace qelt
