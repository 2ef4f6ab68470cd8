// Everything of a classifier that a checkpoint keeps, as plain values: what
// the next call continues from and what a reader of the latest call sees.
// Not the mutex, the scratch, the caller's arrays (their owners keep those)
// or the lifelines of the models.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ensemble/diagnostic_record.hpp"
#include "ensemble/model.hpp"
#include "flows/flow_table.hpp"

namespace qelt {

using Matrix = std::vector<std::vector<float>>;

struct ClassifierSnapshot {
    float conflict_threshold = 0.15f;
    float max_penalty = 0.5f;
    float b = 1.0f;
    float trust_restore_speed = 0.5f;
    std::int32_t base_rate_choice = 0;
    bool enable_debugging = false;
    bool compare_to_true_labels = false;
    bool multi_flow = false;
    bool record_diagnostics = false;
    float last_probability = 0.0f;
    std::int64_t previous_flow_id = std::numeric_limits<std::int64_t>::min();
    // The registry: the models in registration order and the name map, which
    // can disagree after renames or an assigned name map.
    std::vector<BSL_SM*> models;
    std::unordered_map<std::string, BSL_SM*> names;
    Matrix slm_dist_to_avg;
    Matrix slm_uncertainty;
    Matrix slm_penalties;
    Matrix slm_weights;
    std::shared_ptr<const DiagnosticRecord> diagnostics;  // null when the latest call recorded none
    bool keep_flow_states = false;
    std::int64_t flow_idle_limit = 0;
    std::int64_t flow_clock = 0;
    SavedFlows flows;
};

}  // namespace qelt
