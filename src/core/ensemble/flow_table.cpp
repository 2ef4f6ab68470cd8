#include "ensemble/flow_table.hpp"

#include <algorithm>

namespace qelt {

void FlowTable::clear(std::size_t model_count) {
    std::fill(buckets_.begin(), buckets_.end(), Bucket{});
    states_.clear();
    model_states_.clear();
    model_count_ = model_count;
    recent_slot_.reset();
}

// The bucket that holds `flow_id`, or the empty bucket where it belongs.
FlowTable::Bucket& FlowTable::bucket_for(std::int64_t flow_id) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t index = home_of(flow_id);
    while (buckets_[index].slot_plus_one != 0 && buckets_[index].flow_id != flow_id) {
        index = (index + 1) & mask;
    }
    return buckets_[index];
}

std::optional<std::size_t> FlowTable::find(std::int64_t flow_id) {
    if (recent_slot_ && recent_flow_id_ == flow_id) return recent_slot_;
    const Bucket& bucket = bucket_for(flow_id);
    if (bucket.slot_plus_one == 0) return std::nullopt;
    recent_flow_id_ = flow_id;
    recent_slot_ = bucket.slot_plus_one - 1;
    return recent_slot_;
}

std::size_t FlowTable::find_or_add(std::int64_t flow_id) {
    if (const std::optional<std::size_t> slot = find(flow_id)) return *slot;
    if (2 * (states_.size() + 1) > buckets_.size()) grow();
    Bucket& bucket = bucket_for(flow_id);
    bucket = {flow_id, static_cast<std::uint32_t>(states_.size() + 1)};
    states_.emplace_back();
    model_states_.resize(model_states_.size() + model_count_);
    recent_flow_id_ = flow_id;
    recent_slot_ = states_.size() - 1;
    return *recent_slot_;
}

void FlowTable::grow() {
    std::vector<Bucket> old(2 * buckets_.size());
    old.swap(buckets_);
    for (const Bucket& entry : old) {
        if (entry.slot_plus_one != 0) bucket_for(entry.flow_id) = entry;
    }
}

}  // namespace qelt
