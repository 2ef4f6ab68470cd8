#include "flows/flow_groups.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "steps/fusion.hpp"

namespace qelt {

namespace {

constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
// Regrouping costs a few passes over the samples: it pays when the flows'
// runs are short (no longer than kLongestRuns samples on average) and a flow
// has at least kShortestGroups samples on average. Runs are measured on the
// first kFirstLook samples only, so that a stretch of long runs pays for a
// look only.
constexpr std::size_t kLongestRuns = 4;
constexpr std::size_t kShortestGroups = 4;
constexpr std::size_t kFirstLook = 512;
constexpr std::size_t kFewestSamples = 64;

// Each sample's place, its group's next, and its predictions there, model
// by model; for up to eight models their columns stay in registers.
template <class Count>
void gather_columns(Count model_count, const float* const* caches, float* const* columns, std::uint32_t* places,
                    std::uint32_t* next, std::size_t samples) {
    const float* from[8];
    float* to[8];
    const std::size_t n = model_count;
    if constexpr (std::is_same_v<Count, std::size_t>) {
        for (std::size_t s = 0; s < samples; ++s) places[s] = next[places[s]]++;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t s = 0; s < samples; ++s) columns[i][places[s]] = caches[i][s];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) from[i] = caches[i], to[i] = columns[i];
        // Unrolled, as the results' way back is: fewer loop steps a sample.
#pragma GCC unroll 4
        for (std::size_t s = 0; s < samples; ++s) {
            const std::uint32_t place = next[places[s]]++;
            places[s] = place;
            for (std::size_t i = 0; i < n; ++i) to[i][place] = from[i][s];
        }
    }
}

template <std::size_t... N>
void gather_fixed(std::size_t model_count, const float* const* caches, float* const* columns, std::uint32_t* places,
                  std::uint32_t* next, std::size_t samples, std::index_sequence<N...>) {
    const bool fixed = ((model_count == N + 1 ? (gather_columns(std::integral_constant<std::size_t, N + 1>{}, caches,
                                                                columns, places, next, samples),
                                                 true)
                                              : false) ||
                        ...);
    if (!fixed) gather_columns(model_count, caches, columns, places, next, samples);
}

// Where a flow's probe starts among 2^(64 - shift) slots: the top bits of a
// Fibonacci hash.
inline std::size_t slot_of(std::int64_t flow_id, unsigned shift) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(flow_id) * 0x9E3779B97F4A7C15ull) >> shift);
}

}  // namespace

void FlowGroups::grow_slots() {
    // At most half full: probes stay short.
    slot_bits_ = slots_.empty() ? 8 : slot_bits_ + 1;
    const std::size_t capacity = std::size_t{1} << slot_bits_;
    slots_.assign(capacity, Slot{0, kNoGroup});
    used_.clear();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        std::size_t slot = slot_of(groups_[g].flow_id, 64 - slot_bits_);
        while (slots_[slot].group != kNoGroup) slot = (slot + 1) & (capacity - 1);
        slots_[slot] = {groups_[g].flow_id, static_cast<std::uint32_t>(g)};
        used_.push_back(slot);
    }
}

std::uint32_t FlowGroups::add_group(std::int64_t flow_id, std::size_t slot) {
    if (2 * (groups_.size() + 1) > slots_.size()) {
        grow_slots();
        slot = slot_of(flow_id, 64 - slot_bits_);
        while (slots_[slot].group != kNoGroup) slot = (slot + 1) & (slots_.size() - 1);
    }
    const auto group = static_cast<std::uint32_t>(groups_.size());
    slots_[slot] = {flow_id, group};
    used_.push_back(slot);
    groups_.push_back({flow_id, 0, 0, 0});
    return group;
}

bool FlowGroups::alternate(const std::int64_t* flow_ids, std::size_t samples) {
    const std::size_t look = std::min(samples, kFirstLook);
    std::size_t runs = 1;
    for (std::size_t s = 1; s < look; ++s) runs += flow_ids[s] != flow_ids[s - 1];
    return samples >= kFewestSamples && runs * kLongestRuns >= look;
}

std::size_t FlowGroups::plan(const std::int64_t* flow_ids, std::size_t samples, std::size_t model_count) {
    samples_ = 0;
    const std::size_t planned = std::min({samples, kMostSamples, kMostPredictions / std::max<std::size_t>(model_count, 1)});
    if (!alternate(flow_ids, planned)) return 0;

    for (const std::size_t slot : used_) slots_[slot].group = kNoGroup;
    used_.clear();
    groups_.clear();
    if (slots_.empty()) grow_slots();
    std::uint32_t* const places = places_.at_least(planned);
    std::uint32_t* counts = counts_.at_least(planned);
    std::uint32_t* lasts = lasts_.at_least(planned);
    const Slot* table = slots_.data();
    std::size_t mask = slots_.size() - 1;
    unsigned shift = 64 - slot_bits_;
    for (std::size_t s = 0; s < planned; ++s) {
        const std::int64_t flow_id = flow_ids[s];
        std::size_t slot = slot_of(flow_id, shift);
        std::uint32_t group;
        for (;; slot = (slot + 1) & mask) {
            group = table[slot].group;
            if (group == kNoGroup || table[slot].flow_id == flow_id) break;
        }
        if (group == kNoGroup) {
            // A flow not met yet in the stretch; too many of them soon, and regrouping would not pay.
            if (s >= kFirstLook * 8 && groups_.size() * 2 > s) return 0;
            group = add_group(flow_id, slot);
            table = slots_.data();
            mask = slots_.size() - 1;
            shift = 64 - slot_bits_;
            counts[group] = 0;
        }
        places[s] = group;
        ++counts[group];
        lasts[group] = static_cast<std::uint32_t>(s);
    }
    if (groups_.size() * kShortestGroups > planned) return 0;
    // In the order of their first samples, the flow of the last sample last.
    const std::uint32_t last = places[planned - 1];
    std::uint32_t begin = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        groups_[g].count = counts[g];
        groups_[g].last = lasts[g];
        if (g == last) continue;
        groups_[g].begin = begin;
        begin += counts[g];
    }
    groups_[last].begin = begin;
    last_group_ = last;
    samples_ = planned;
    return planned;
}

void FlowGroups::gather(const float* const* caches, std::size_t model_count, const std::uint8_t* true_labels,
                        std::size_t first) {
    const std::size_t n = samples_;
    std::uint32_t* const places = places_.get();
    std::int64_t* const ids = ids_.at_least(n);
    std::uint32_t* const next = counts_.get();  // each group's next place
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        next[g] = groups_[g].begin;
        std::fill_n(ids + groups_[g].begin, groups_[g].count, groups_[g].flow_id);
    }
    float* const values = values_.at_least(model_count * n);
    column_starts_.resize(model_count);
    caches_.resize(model_count);
    for (std::size_t i = 0; i < model_count; ++i) {
        column_starts_[i] = values + i * n;
        caches_[i] = caches[i] + first;
    }
    gather_fixed(model_count, caches_.data(), column_starts_.data(), places, next, n, std::make_index_sequence<8>{});
    if (true_labels != nullptr) {
        std::uint8_t* const labels = labels_.at_least(n);
        for (std::size_t s = 0; s < n; ++s) labels[places[s]] = true_labels[first + s];
    }
    probabilities_.at_least(n);
}

void FlowGroups::scatter(float* probabilities, std::uint8_t* labels, std::size_t first) const {
    const std::size_t n = samples_;
    const std::uint32_t* const places = places_.get();
    const float* const regrouped = probabilities_.get();
    // Unrolled: the loop's own steps were half of each sample's.
    if (probabilities != nullptr) {
#pragma GCC unroll 4
        for (std::size_t s = 0; s < n; ++s) probabilities[first + s] = regrouped[places[s]];
    } else {
        for (std::size_t s = 0; s < n; ++s) labels[first + s] = steps::label_of(regrouped[places[s]]);
    }
}

}  // namespace qelt
