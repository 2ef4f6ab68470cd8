#include "ensemble/flow_table.hpp"

#include <algorithm>
#include <cstring>

namespace qelt {

namespace {
// Header and three floats per model, in whole 8-byte words.
std::size_t record_bytes(std::size_t model_count) {
    return (sizeof(FlowHeader) + 3 * sizeof(float) * model_count + 7) / 8 * 8;
}
}  // namespace

void FlowTable::clear(std::size_t model_count) {
    if (model_count != model_count_ || stride_ != record_bytes(model_count)) {
        model_count_ = model_count;
        allocate(capacity_);
    } else if (size_ > 0) {
        std::fill(slots_.begin(), slots_.end(), 0);
    }
    size_ = 0;
}

void FlowTable::allocate(std::size_t capacity) {
    stride_ = record_bytes(model_count_);
    capacity_ = capacity;
    slots_.assign(capacity_ * stride_ / 8, 0);
}

FlowHeader* FlowTable::find_or_add(std::int64_t flow_id) {
    FlowHeader* record = kernels::flow_probe(view(), flow_id);
    if (record->occupied != 0) return record;
    if (2 * (size_ + 1) > capacity_) {
        // Keep the table at most half full: probes stay short.
        std::vector<std::uint64_t> old(2 * capacity_ * stride_ / 8, 0);
        old.swap(slots_);
        capacity_ *= 2;
        for (std::size_t offset = 0; offset < old.size() * 8; offset += stride_) {
            const auto* moved = reinterpret_cast<const FlowHeader*>(reinterpret_cast<const unsigned char*>(old.data()) + offset);
            if (moved->occupied != 0) std::memcpy(kernels::flow_probe(view(), moved->flow_id), moved, stride_);
        }
        record = kernels::flow_probe(view(), flow_id);
    }
    std::memset(static_cast<void*>(record), 0, stride_);
    record->flow_id = flow_id;
    record->occupied = 1;
    ++size_;
    return record;
}

}  // namespace qelt
