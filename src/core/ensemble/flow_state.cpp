// Filing and loading the adaptive state of a flow, step by step on the model
// records (the kernels do the same on their lanes).
#include "ensemble/classifier.hpp"
#include "opinion/operators.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"

namespace qelt {

void QELT::save_flow_state(std::int64_t flow_id) {
    FlowRecord* record = flow_states.find_or_add(flow_id);
    record->last_probability = last_probability;
    record->conflicted_count = conflicted_count;
    record->flags = kFlowOccupied;
    record->last_seen = flow_clock + iteration - 1;  // filed at the sample after its latest
    const std::size_t n = models.size();
    float* entries = flow_states.entries(record);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = models[i]->conflict_count;
        entries[n + i] = models[i]->bonus;
        entries[2 * n + i] = models[i]->curr_penalty;
    }
}

void QELT::restore_flow_state(std::int64_t flow_id) {
    FlowRecord* record = flow_states.find(flow_id);
    if (record == nullptr) {
        reset_flow_state();
        return;
    }
    last_probability = record->last_probability;
    conflicted_count = record->conflicted_count;
    const bool clean = (record->flags & kFlowClean) != 0;
    const std::size_t n = models.size();
    const float* entries = clean ? nullptr : flow_states.entries(record);
    for (std::size_t i = 0; i < n; ++i) {
        BSL_SM& model = *models[i];
        model.conflict_count = clean ? 0.0f : entries[i];
        model.bonus = clean ? 0.0f : entries[n + i];
        model.curr_penalty = clean ? 0.0f : entries[2 * n + i];
        modify_trust(model.trust, model.curr_penalty, model.modified_trust);
    }
}

void QELT::reset_flow_state() {
    last_probability = steps::kFreshFlowProbability;
    set_base_rate(steps::kFreshFlowProbability);
    const steps::PenaltyState<float> fresh = steps::no_penalty<float>();
    for (BSL_SM* model : models) {
        model->curr_penalty = fresh.penalty;
        model->bonus = fresh.bonus;
        model->modified_trust = model->trust;
        model->conflict = 0.0f;
        model->conflict_count = fresh.count;
    }
    conflicted_count = 0;
}

}  // namespace qelt
