// Switching the adaptive state between flows.
#include "ensemble/classifier.hpp"
#include "opinion/operators.hpp"

namespace qelt {

void QELT::save_flow_state(std::int64_t flow_id) {
    const std::size_t slot = flow_states.find_or_add(flow_id);
    flow_states.state(slot) = {last_probability, conflicted_count};
    const std::span<SavedModelState> saved = flow_states.models(slot);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const BSL_SM& model = *models[i];
        saved[i] = {model.conflict_count, model.bonus, model.curr_penalty};
    }
}

void QELT::restore_flow_state(std::int64_t flow_id) {
    const std::optional<std::size_t> slot = flow_states.find(flow_id);
    if (!slot) {
        reset_flow_state();
        return;
    }
    const FlowState& state = flow_states.state(*slot);
    last_probability = state.last_probability;
    conflicted_count = state.conflicted_count;
    const std::span<SavedModelState> saved = flow_states.models(*slot);
    for (std::size_t i = 0; i < models.size(); ++i) {
        BSL_SM& model = *models[i];
        model.conflict_count = saved[i].conflict_count;
        model.bonus = saved[i].bonus;
        model.curr_penalty = saved[i].curr_penalty;
        modify_trust(model.trust, model.curr_penalty, model.modified_trust);
    }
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
    conflicted_count = 0;
}

}  // namespace qelt
