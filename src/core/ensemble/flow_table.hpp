// Saved adaptive state per flow: fixed-size records held in the slots of an
// open-addressing table, so that filing or loading a flow touches one record
// and, once the flow has been seen, allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/run_kernel.hpp"

namespace qelt {

using kernels::FlowHeader;

class FlowTable {
public:
    // Forgets every flow; later records hold `model_count` model entries.
    // Capacity is kept for the next run.
    void clear(std::size_t model_count);

    FlowHeader* find(std::int64_t flow_id) {
        FlowHeader* record = kernels::flow_probe(view(), flow_id);
        return record->occupied != 0 ? record : nullptr;
    }
    // The flow's record, added when it has none (which may move every record).
    FlowHeader* find_or_add(std::int64_t flow_id);

    std::size_t size() const { return size_; }
    std::size_t model_count() const { return model_count_; }
    // The model entries of a record: counts, then bonuses, then penalties.
    float* counts(FlowHeader* record) const { return kernels::flow_counts(record); }
    float* bonuses(FlowHeader* record) const { return counts(record) + model_count_; }
    float* penalties(FlowHeader* record) const { return counts(record) + 2 * model_count_; }

    kernels::FlowTableView view() {
        return {reinterpret_cast<unsigned char*>(slots_.data()), capacity_ - 1, stride_};
    }
    // Asks the cache for the record of a flow that comes soon: with many
    // flows, the lookups would otherwise wait on memory.
    void prefetch(std::int64_t flow_id) const {
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(slots_.data()) +
                           kernels::flow_home(flow_id, capacity_ - 1) * stride_);
    }

private:
    void allocate(std::size_t capacity);

    std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(16 * sizeof(FlowHeader) / 8);
    std::size_t capacity_ = 16;  // records, a power of two
    std::size_t stride_ = sizeof(FlowHeader);
    std::size_t size_ = 0;
    std::size_t model_count_ = 0;
};

}  // namespace qelt
