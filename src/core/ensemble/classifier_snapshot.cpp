// Checkpoints of a classifier: its snapshot, the checks a snapshot read back
// must pass, and a classifier rebuilt from one.
#include <stdexcept>
#include <string>
#include <utility>

#include "ensemble/classifier.hpp"

namespace qelt {

ClassifierSnapshot QELT::snapshot() const {
    ClassifierSnapshot saved;
    saved.conflict_threshold = conflict_threshold;
    saved.max_penalty = max_penalty;
    saved.b = b;
    saved.trust_restore_speed = trust_restore_speed;
    saved.base_rate_choice = base_rate_choice;
    saved.enable_debugging = enable_debugging;
    saved.compare_to_true_labels = compare_to_true_labels;
    saved.multi_flow = multi_flow;
    saved.record_diagnostics = record_diagnostics;
    saved.last_probability = last_probability;
    saved.previous_flow_id = previous_flow_id;
    saved.models = models;
    saved.names = slmodels_dict;
    saved.slm_dist_to_avg = slm_dist_to_avg;
    saved.slm_uncertainty = slm_uncertainty;
    saved.slm_penalties = slm_penalties;
    saved.slm_weights = slm_weights;
    saved.diagnostics = diagnostics;
    saved.keep_flow_states = keep_flow_states;
    saved.flow_idle_limit = flow_idle_limit_;
    saved.flow_clock = flow_clock;
    saved.flows = flow_states.save();
    return saved;
}

void QELT::check(const ClassifierSnapshot& snapshot) {
    if (snapshot.models.size() > static_cast<std::size_t>(kMaxModels)) {
        throw std::overflow_error("Maximum number of models reached!");
    }
    if (snapshot.flow_idle_limit < 0) throw std::invalid_argument("flow_idle_limit is negative");
    if (const DiagnosticRecord* record = snapshot.diagnostics.get()) {
        if (record->model_count > static_cast<std::size_t>(kMaxModels)) {
            throw std::invalid_argument("diagnostics: " + std::to_string(record->weight_rows) + " weight rows for " +
                                        std::to_string(record->model_count) + " models");
        }
        record->check();
    }
    FlowTable::check(snapshot.flows, snapshot.models.size());
}

void QELT::restore(ClassifierSnapshot snapshot) {
    check(snapshot);
    conflict_threshold = snapshot.conflict_threshold;
    max_penalty = snapshot.max_penalty;
    b = snapshot.b;
    trust_restore_speed = snapshot.trust_restore_speed;
    base_rate_choice = snapshot.base_rate_choice;
    enable_debugging = snapshot.enable_debugging;
    compare_to_true_labels = snapshot.compare_to_true_labels;
    multi_flow = snapshot.multi_flow;
    record_diagnostics = snapshot.record_diagnostics;
    last_probability = snapshot.last_probability;
    previous_flow_id = snapshot.previous_flow_id;
    slm_dist_to_avg = std::move(snapshot.slm_dist_to_avg);
    slm_uncertainty = std::move(snapshot.slm_uncertainty);
    slm_penalties = std::move(snapshot.slm_penalties);
    slm_weights = std::move(snapshot.slm_weights);
    diagnostics = std::move(snapshot.diagnostics);
    keep_flow_states = snapshot.keep_flow_states;
    flow_idle_limit_ = snapshot.flow_idle_limit;
    flow_clock = snapshot.flow_clock;
    std::vector<Lifeline> released;
    {
        const std::lock_guard lock(registry_mutex);
        models = std::move(snapshot.models);
        slmodels_dict = std::move(snapshot.names);
        registry_changed(released);
        flow_states.load(snapshot.flows, models.size());
    }
}

}  // namespace qelt
