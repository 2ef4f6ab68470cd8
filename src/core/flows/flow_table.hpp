// The saved adaptive state of every flow: records in the slots of an
// open-addressing table, and the model entries of flows that had a model in
// penalty in a pool beside it (flows/flow_slots.hpp). Once a flow has been
// seen, filing or loading it touches its record (and its entries) and
// allocates nothing. The flows are also kept in the order of their latest
// samples, so that forgetting the idle ones costs what they are, not the
// table.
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

// A flow's latest sample as it was noted (flows/flow_table.cpp).
struct FlowTouch {
    std::int64_t last_seen;
    std::int64_t flow_id;
};

// Records as they were, to put back (FlowTable::set_aside).
struct SetAsideFlows {
    std::vector<std::int64_t> absent;  // flows that had no record
    std::vector<FlowRecord> records;
    std::vector<float> entries;  // of each record that has some, in their order

    // Empty, with room for `flows` flows' records, entries included.
    void clear(std::size_t flows, std::size_t entry_block) {
        absent.clear(), records.clear(), entries.clear();
        absent.reserve(flows), records.reserve(flows), entries.reserve(flows * entry_block);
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
    // The entries of a record that has some.
    const float* entries_of(const FlowRecord& record) const {
        return flow_entries_of(pool_.data(), record, model_count_);
    }

    std::size_t size() const { return size_; }
    std::size_t model_count() const { return model_count_; }

    // What a call's samples left in the records, for forget_before: `flow_ids`
    // of `samples` finished samples, the first at `first_sample` on the
    // clock; `filed_first` is the flow filed before the first sample and
    // `current` the flow of the last, whose state the classifier holds.
    void note_call(const std::int64_t* flow_ids, std::size_t samples, std::int64_t first_sample,
                   std::int64_t filed_first, std::int64_t current);
    // Records were changed without note_call: the order is found again from
    // every flow's latest sample at the next forget_before.
    void lose_order();
    // Forgets every flow whose latest sample came before `oldest_kept`.
    void forget_before(std::int64_t oldest_kept);

    // Keeps the flow's record as it is, or that it has none, in `kept`;
    // put_back makes every flow kept so again, adding and removing records.
    void set_aside(std::int64_t flow_id, SetAsideFlows& kept);
    void put_back(const SetAsideFlows& kept);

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
    void erase(FlowRecord* record);
    void forget_if_idle(std::int64_t flow_id, std::int64_t oldest_kept);
    void order_again();
    void drop_stale_touches();

    std::vector<FlowRecord> slots_ = std::vector<FlowRecord>(16);  // a power of two
    std::vector<float> pool_;
    std::size_t pool_used_ = 0;            // entry blocks handed out, free ones included
    std::vector<std::uint32_t> free_entries_;  // blocks of forgotten flows, as `FlowRecord::entries`
    std::size_t size_ = 0;
    std::size_t model_count_ = 0;
    // Every flow's latest sample, in the order of the samples, from `first_touch_`
    // on; also touches that a later one made stale (flows/flow_table.cpp).
    std::vector<FlowTouch> touches_;
    std::size_t first_touch_ = 0;
    bool ordered_ = true;  // touches_ holds every flow's latest sample
};

}  // namespace qelt
