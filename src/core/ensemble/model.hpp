// BSL_SM: what the ensemble knows about one base classifier.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "ensemble/array_ref.hpp"
#include "ensemble/record_lock.hpp"
#include "opinion/opinion.hpp"

namespace qelt {

struct BSL_SM {
    float conflict = 0.0f;        // distance to the reference for the current sample
    float conflict_count = 0.0f;  // penalty counter; in penalty while above 0
    ArrayRef<const float> prediction_cache;
    float curr_penalty = 0.0f;  // trust offset now applied: penalty minus bonus
    Opinion trust;
    Opinion modified_trust;  // `trust` shifted by `curr_penalty`
    Opinion information_opinion;
    Opinion discounted_opinion;
    std::int64_t pcumulative_conflict = 0;
    std::int64_t pconflict_TP = 0;
    std::int64_t ncumulative_conflict = 0;
    std::int64_t nconflict_TN = 0;
    float nclass_bonus = 0.0f;
    float pclass_bonus = 0.0f;
    float bonus = 0.0f;  // bonus applied with the current penalty
    std::string name;
    // Held by every prediction call that reads or updates the record, for
    // the whole call, and by whatever changes it from outside a call.
    RecordLock lock;

    BSL_SM() = default;
    BSL_SM(const BSL_SM&) = default;
    BSL_SM& operator=(const BSL_SM&) = default;
    // A moved-from record keeps its numbers but loses its array and name.
    BSL_SM(BSL_SM&& other) noexcept;
    BSL_SM& operator=(BSL_SM&& other) noexcept;
    ~BSL_SM() = default;

    // The score counts as 100 units of evidence against a prior weight of `w`.
    void trust_from_mcc(float mcc, std::int32_t w = 2);
    void set_bonuses(float class_0, float class_1) {
        nclass_bonus = class_0;
        pclass_bonus = class_1;
    }
    void set_initial_trust_opinion(float b, float d, float u);

    // No bounds check: a prediction run checks every cache length up front.
    void load_information_opinion(std::int64_t index);
    void discount() { information_opinion.trust_discounting(modified_trust, discounted_opinion); }
    // No conflict count, bonus or penalty, to the bit: the state of a model
    // that is not in penalty.
    bool has_clean_penalty_state() const {
        return (std::bit_cast<std::uint32_t>(conflict_count) | std::bit_cast<std::uint32_t>(bonus) |
                std::bit_cast<std::uint32_t>(curr_penalty)) == 0;
    }
};

}  // namespace qelt
