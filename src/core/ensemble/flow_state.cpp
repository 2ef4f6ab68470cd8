// Switching the adaptive state between flows.
#include <bit>

#include "ensemble/classifier.hpp"
#include "opinion/operators.hpp"

namespace qelt {

bool QELT::switch_flow(std::int64_t flow_id) {
    if (flow_id == previous_flow_id) {
        // Filing the live state and loading it back changes nothing but the
        // modified trust, which a load derives afresh.
        if (!modified_trust_current_) {
            for (BSL_SM* model : models) {
                modify_trust(model->trust, model->curr_penalty, model->modified_trust);
            }
            modified_trust_current_ = true;
        }
        return false;
    }
    save_flow_state(previous_flow_id);
    return restore_flow_state(flow_id);
}

std::size_t QELT::same_flow_end(std::size_t sample, std::size_t limit) const {
    std::size_t end = sample + 1;
    while (end < limit && id_list.data[end] == id_list.data[sample]) ++end;
    return end;
}

void QELT::save_flow_state(std::int64_t flow_id) {
    const std::size_t slot = flow_states.find_or_add(flow_id);
    // Most flows have no model in penalty: their model entries are all zero
    // and need no copy.
    flow_states.state(slot) = {last_probability, conflicted_count, models_clean_};
    if (models_clean_) return;
    const std::span<SavedModelState> saved = flow_states.models(slot);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const BSL_SM& model = *models[i];
        saved[i] = {model.conflict_count, model.bonus, model.curr_penalty};
    }
}

bool QELT::restore_flow_state(std::int64_t flow_id) {
    const std::optional<std::size_t> slot = flow_states.find(flow_id);
    if (!slot) {
        reset_flow_state();
        return true;
    }
    const FlowState& state = flow_states.state(*slot);
    last_probability = state.last_probability;
    conflicted_count = state.conflicted_count;
    if (state.models_clean && models_clean_ && modified_trust_current_) return false;
    const std::span<const SavedModelState> saved = flow_states.models(*slot);
    for (std::size_t i = 0; i < models.size(); ++i) {
        BSL_SM& model = *models[i];
        const SavedModelState entry = state.models_clean ? SavedModelState{} : saved[i];
        // The same penalty gives the same modified trust, bit for bit.
        const bool unchanged = modified_trust_current_ && std::bit_cast<std::uint32_t>(model.curr_penalty) ==
                                                              std::bit_cast<std::uint32_t>(entry.curr_penalty);
        model.conflict_count = entry.conflict_count;
        model.bonus = entry.bonus;
        model.curr_penalty = entry.curr_penalty;
        if (!unchanged) modify_trust(model.trust, model.curr_penalty, model.modified_trust);
    }
    modified_trust_current_ = true;
    models_clean_ = state.models_clean || all_models_clean();
    return false;
}

void QELT::reset_flow_state() {
    constexpr float kFreshPrior = 0.49f;
    last_probability = kFreshPrior;
    set_base_rate(kFreshPrior);
    for (BSL_SM* model : models) {
        model->curr_penalty = 0.0f;
        model->bonus = 0.0f;
        model->modified_trust = model->trust;
        model->conflict = 0.0f;
        model->conflict_count = 0.0f;
    }
    modified_trust_current_ = false;  // a copy of the trust, not derived from it
    models_clean_ = true;
    conflicted_count = 0;
}

}  // namespace qelt
