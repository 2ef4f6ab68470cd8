// Saved adaptive state per flow, in flat blocks: once a flow has been seen,
// filing or loading its state allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qelt {

struct FlowState {
    float last_probability = 0.0f;
    std::int32_t conflicted_count = 0;
};

// One model's entry in a saved flow state.
struct SavedModelState {
    float conflict_count = 0.0f;
    float bonus = 0.0f;
    float curr_penalty = 0.0f;
};

class FlowTable {
public:
    // Forgets every flow; later flows hold `model_count` model entries each.
    // Capacity is kept for the next run.
    void clear(std::size_t model_count);

    std::size_t size() const { return states_.size(); }
    std::optional<std::size_t> find(std::int64_t flow_id) const;
    // The slot of `flow_id`, added if the flow has none.
    std::size_t find_or_add(std::int64_t flow_id);

    FlowState& state(std::size_t slot) { return states_[slot]; }
    std::span<SavedModelState> models(std::size_t slot) {
        return {model_states_.data() + slot * model_count_, model_count_};
    }

private:
    std::unordered_map<std::int64_t, std::size_t> slots_;
    std::vector<FlowState> states_;
    std::vector<SavedModelState> model_states_;
    std::size_t model_count_ = 0;
};

}  // namespace qelt
