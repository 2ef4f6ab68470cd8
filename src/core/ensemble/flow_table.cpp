#include "ensemble/flow_table.hpp"

namespace qelt {

void FlowTable::clear(std::size_t model_count) {
    slots_.clear();
    states_.clear();
    model_states_.clear();
    model_count_ = model_count;
}

std::optional<std::size_t> FlowTable::find(std::int64_t flow_id) const {
    const auto entry = slots_.find(flow_id);
    if (entry == slots_.end()) return std::nullopt;
    return entry->second;
}

std::size_t FlowTable::find_or_add(std::int64_t flow_id) {
    const auto [entry, added] = slots_.try_emplace(flow_id, states_.size());
    if (added) {
        states_.emplace_back();
        model_states_.resize(model_states_.size() + model_count_);
    }
    return entry->second;
}

}  // namespace qelt
