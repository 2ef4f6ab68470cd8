// A stretch of a call's samples of interleaved flows regrouped by flow:
// flows share no adaptive state, so each flow's samples can run one after
// another, as in a run of one flow, and every result go back to its sample's
// place. The flow of the stretch's last sample comes last, so that the
// samples after the stretch find the state their order leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qelt {

struct FlowGroup {
    std::int64_t flow_id;
    std::uint32_t begin;  // where its samples start in the regrouped order
    std::uint32_t count;
    std::uint32_t last;   // its last sample in the stretch
};

// Room for `T`s that keeps its size from use to use and is not initialised:
// every element is written before it is read.
template <class T>
class Scratch {
public:
    T* at_least(std::size_t count) {
        if (count > size_) {
            data_ = std::make_unique_for_overwrite<T[]>(count);
            size_ = count;
        }
        return data_.get();
    }
    T* get() const { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

class FlowGroups {
public:
    // The most samples, and predictions, regrouped at once: bounds the copies
    // (4 MiB of predictions).
    static constexpr std::size_t kMostSamples = std::size_t{1} << 16;
    static constexpr std::size_t kMostPredictions = std::size_t{1} << 20;

    // Whether the flows of `samples` from `flow_ids` alternate often enough
    // for a plan, by a look at the first few.
    static bool alternate(const std::int64_t* flow_ids, std::size_t samples);
    // How many of the `samples` from `flow_ids` to regroup: all of them, up to
    // kMostSamples and kMostPredictions of `model_count` models; 0 when
    // regrouping does not pay, the flows' runs being too long or the flows
    // too many.
    std::size_t plan(const std::int64_t* flow_ids, std::size_t samples, std::size_t model_count);

    // The regrouped copies of the planned samples' inputs, those of the
    // stretch from sample `first` of `caches` and `true_labels` (null: none).
    void gather(const float* const* caches, std::size_t model_count, const std::uint8_t* true_labels,
                std::size_t first);
    const float* const* columns() const { return column_starts_.data(); }
    const std::int64_t* flow_ids() const { return ids_.get(); }
    const std::uint8_t* true_labels() const { return labels_.get(); }
    float* probabilities() { return probabilities_.get(); }

    // Each regrouped probability back at its sample's place, from sample
    // `first` of the output, or its label.
    void scatter(float* probabilities, std::uint8_t* labels, std::size_t first) const;

    const std::vector<FlowGroup>& groups() const { return groups_; }
    // The group that comes last: the flow of the stretch's last sample.
    std::size_t last_group() const { return last_group_; }

private:
    struct Slot {
        std::int64_t flow_id;
        std::uint32_t group;  // kNoGroup: empty
    };
    void grow_slots();
    // The group of a flow not met yet, whose probe ended at the empty `slot`.
    [[gnu::noinline]] std::uint32_t add_group(std::int64_t flow_id, std::size_t slot);

    std::size_t samples_ = 0;
    std::vector<FlowGroup> groups_;
    std::size_t last_group_ = 0;
    // Flow id to group, open addressing; used_ lists the filled slots, to
    // empty them again.
    std::vector<Slot> slots_;
    unsigned slot_bits_ = 0;  // slots_ holds 2^slot_bits_
    std::vector<std::size_t> used_;
    Scratch<std::uint32_t> counts_;  // per group: its samples, then its next place
    Scratch<std::uint32_t> lasts_;   // per group: its last sample
    // Per planned sample: its group, then its place in the regrouped order.
    Scratch<std::uint32_t> places_;
    Scratch<float> values_;  // a column of the planned samples per model
    std::vector<float*> column_starts_;
    std::vector<const float*> caches_;  // the stretch's first prediction of each model
    Scratch<std::int64_t> ids_;
    Scratch<std::uint8_t> labels_;
    Scratch<float> probabilities_;
};

}  // namespace qelt
