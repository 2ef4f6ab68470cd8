// The saved adaptive state of every flow: records in the slots of an
// open-addressing table, and the model entries of flows that had a model in
// penalty in a pool beside it (flows/flow_slots.hpp). Once a flow has been
// seen, filing or loading it touches its record (and its entries) and
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flows/flow_slots.hpp"

namespace qelt {

// The flows of a table as a checkpoint keeps them: a field per vector, a flow
// per element, and the model entries of each flow that is not clean, in
// that order.
struct SavedFlows {
    std::vector<std::int64_t> flow_ids;
    std::vector<std::int64_t> last_seen;
    std::vector<float> last_probability;
    std::vector<std::int32_t> conflicted_count;
    std::vector<std::uint8_t> clean;  // 1: every model entry is zero, and none is kept
    std::vector<float> entries;       // per flow that is not clean: its entries (flows/flow_slots.hpp)

    // Its fields in their saved order (ensemble/classifier_snapshot.hpp).
    static constexpr std::uint32_t kSavedFormat = 1;
    template <class Self, class Visit>
    static void saved_fields(Self& self, Visit&& visit) {
        // Per flow: its id, its latest sample, its last probability, its models in penalty, whether it is clean.
        visit("flow_ids", self.flow_ids), visit("last_seen", self.last_seen), visit("last_probability", self.last_probability);
        visit("conflicted_count", self.conflicted_count), visit("clean", self.clean);
        visit("entries", self.entries);  // the entries of the flows that are not clean, flow after flow
    }
};

class FlowTable {
public:
    // Forgets every flow; later flows hold `model_count` model entries.
    // Capacity is kept for the next run.
    void clear(std::size_t model_count);

    FlowRecord* find(std::int64_t flow_id);
    // The flow's record, added when it has none (which may move every record).
    FlowRecord* find_or_add(std::int64_t flow_id);
    // The record's model entries (flows/flow_slots.hpp); allocated when it
    // has none (which may move the pool).
    float* entries(FlowRecord* record);

    std::size_t size() const { return size_; }
    std::size_t model_count() const { return model_count_; }
    // Forgets every flow whose latest sample came before `oldest_kept`.
    void forget_before(std::int64_t oldest_kept);

    SavedFlows save() const;
    // Checks saved flows against each other, `model_count` and the sample
    // clock they were saved at, throwing std::invalid_argument with what does
    // not fit, before anything changes.
    static void check(const SavedFlows& saved, std::size_t model_count, std::int64_t flow_clock);
    // Replaces every flow with the saved ones, which must pass `check`.
    void load(const SavedFlows& saved, std::size_t model_count, std::int64_t flow_clock);

    FlowTableView view();
    // Asks the cache for the record of a flow that comes soon: with many
    // flows, the lookups would otherwise wait on memory.
    void prefetch(std::int64_t flow_id) const;

private:
    void reserve_entries();

    std::vector<FlowRecord> slots_ = std::vector<FlowRecord>(16);  // a power of two
    std::vector<float> pool_;
    std::size_t pool_used_ = 0;  // flows with entries
    std::size_t size_ = 0;
    std::size_t model_count_ = 0;
};

}  // namespace qelt
