// Saved adaptive state per flow, in flat blocks behind an open-addressing
// index: once a flow has been seen, filing or loading its state allocates
// nothing, and a lookup is a short probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qelt {

struct FlowState {
    float last_probability = 0.0f;
    std::int32_t conflicted_count = 0;
    bool models_clean = false;  // every model entry is zero, and not stored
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

    std::optional<std::size_t> find(std::int64_t flow_id);
    // The slot of `flow_id`, added if the flow has none.
    std::size_t find_or_add(std::int64_t flow_id);

    // Asks the cache for the bucket of a flow that comes soon: with many
    // flows, the lookups would otherwise wait on memory.
    void prefetch(std::int64_t flow_id) const { __builtin_prefetch(&buckets_[home_of(flow_id)]); }

    FlowState& state(std::size_t slot) { return states_[slot]; }
    std::span<SavedModelState> models(std::size_t slot) {
        return {model_states_.data() + slot * model_count_, model_count_};
    }

private:
    struct Bucket {
        std::int64_t flow_id = 0;
        std::uint32_t slot_plus_one = 0;  // 0: empty
    };

    std::size_t home_of(std::int64_t flow_id) const {
        // Fibonacci hashing spreads consecutive ids over the table.
        return (static_cast<std::uint64_t>(flow_id) * 0x9E3779B97F4A7C15ull >> 32) & (buckets_.size() - 1);
    }
    Bucket& bucket_for(std::int64_t flow_id);
    void grow();

    std::vector<Bucket> buckets_ = std::vector<Bucket>(16);
    std::vector<FlowState> states_;
    std::vector<SavedModelState> model_states_;
    std::size_t model_count_ = 0;
    // A flow is usually filed right after it was loaded: remember its slot.
    std::int64_t recent_flow_id_ = 0;
    std::optional<std::size_t> recent_slot_;
};

}  // namespace qelt
