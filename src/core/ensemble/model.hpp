// BSL_SM: what the ensemble knows about one base classifier.
#pragma once

#include <cstdint>
#include <string>

#include "ensemble/array_ref.hpp"
#include "ensemble/record_lock.hpp"
#include "opinion/opinion.hpp"
#include "steps/penalty.hpp"

namespace qelt {

struct BSL_SM {
    float conflict = 0.0f;  // distance to the reference for the current sample
    ArrayRef<const float> prediction_cache;
    // The adaptive state: conflict count, bonus and penalty (steps/penalty.hpp).
    steps::PenaltyState<float> state{0.0f, 0.0f, 0.0f};
    Opinion trust;
    Opinion modified_trust;  // `trust` shifted by `state.penalty`
    Opinion information_opinion;
    Opinion discounted_opinion;
    std::int64_t pcumulative_conflict = 0;
    std::int64_t pconflict_TP = 0;
    std::int64_t ncumulative_conflict = 0;
    std::int64_t nconflict_TN = 0;
    float nclass_bonus = 0.0f;
    float pclass_bonus = 0.0f;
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
    bool has_clean_penalty_state() const;
    // Throws std::invalid_argument naming the first field that holds what
    // neither its setters nor a call would leave in it: a record read back
    // from a checkpoint is checked before anything is built from it.
    static void check(const BSL_SM& record);

    // The fields a checkpoint keeps, each once, in their saved order:
    // `visit(name, field)`, or `visit(name, field, since)` for a field that a
    // later format version added.
    template <class Self, class Visit>
    static void saved_fields(Self& self, Visit&& visit) {
        visit("name", self.name), visit("prediction_cache", self.prediction_cache);
        // The opinions.
        visit("trust", self.trust), visit("modified_trust", self.modified_trust);
        visit("information_opinion", self.information_opinion), visit("discounted_opinion", self.discounted_opinion);
        // The conflict, the adaptive state (in this order since format 1) and the bonuses.
        visit("conflict", self.conflict), visit("conflict_count", self.state.count);
        visit("curr_penalty", self.state.penalty), visit("bonus", self.state.bonus);
        visit("nclass_bonus", self.nclass_bonus), visit("pclass_bonus", self.pclass_bonus);
        // The counters of the latest call.
        visit("pcumulative_conflict", self.pcumulative_conflict), visit("pconflict_TP", self.pconflict_TP);
        visit("ncumulative_conflict", self.ncumulative_conflict), visit("nconflict_TN", self.nconflict_TN);
    }
    // Format 1 is a tuple of Python values (the bindings' codec), 2 the same
    // fields as checked bytes (checkpoint/).
    static constexpr std::uint32_t kSavedFormat = 2;
    static constexpr std::uint32_t kCheckedFormat = 2;
};

}  // namespace qelt
