/*
 * Keeps the ensemble's model list and name map, and rebuilds what depends on them. Changes are
 * made under registry_mutex, which run holds for a whole call, so the registry stays fixed during
 * a run. Adding, removing or clearing models ends in registry_changed, which resizes the per-model
 * buffers, drops the flow states, rebuilds the lock list and renews the lifelines. Old lifelines
 * leave through a vector declared before the lock guard, and so destroyed after it.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"
#include "ensemble/named_error.hpp"

namespace qelt {

QELT::QELT(const steps::Settings& settings) { static_cast<steps::Settings&>(*this) = settings; }

void QELT::add_model(BSL_SM& model) {
    std::vector<Lifeline> released;  // let go once the mutex is
    const std::lock_guard lock(registry_mutex);
    if (model_count == kMaxModels) throw std::overflow_error("Maximum number of models reached!");
    // Only the name is compared, so a record renamed since it was registered can enter the list a
    // second time; registry_changed detects that.
    if (slmodels_dict.contains(model.name)) {
        throw NamedError<std::runtime_error>("The model with name " + model.name + " already exists!");
    }
    models.push_back(&model);
    slmodels_dict.emplace(model.name, &model);
    registry_changed(released);
}

void QELT::remove_model(std::string name) {
    std::vector<Lifeline> released;
    const std::lock_guard lock(registry_mutex);
    const auto entry = slmodels_dict.find(name);
    if (entry == slmodels_dict.end()) {
        throw NamedError<std::out_of_range>("The model with name \"" + name + "\" doesn't exist!");
    }
    slmodels_dict.erase(entry);
    // The key may no longer be the model's name (names are writable); then no
    // model is taken out of the registration list.
    const auto bearer = std::find_if(models.begin(), models.end(),
                                     [&](const BSL_SM* model) { return model->name == name; });
    if (bearer != models.end()) models.erase(bearer);
    registry_changed(released);
}

void QELT::clear_all_models() {
    std::vector<Lifeline> released;
    const std::lock_guard lock(registry_mutex);
    models.clear();
    slmodels_dict.clear();
    registry_changed(released);
}

void QELT::replace_names(std::unordered_map<std::string, BSL_SM*> names) {
    std::vector<Lifeline> released;
    const std::lock_guard lock(registry_mutex);
    // The registration list, and with it every per-model buffer, stays as it is; only the
    // lifelines must follow the new map.
    slmodels_dict = std::move(names);
    hold_models(released);
}

void QELT::clear_flow_states() {
    const std::lock_guard lock(registry_mutex);
    flow_states.clear(models.size());
}

void QELT::set_flow_idle_limit(std::int64_t samples) {
    // Zero is accepted and means no bound: end_run forgets idle flows only when the limit is
    // positive.
    if (samples < 0) throw std::invalid_argument("flow_idle_limit must not be negative");
    const std::lock_guard lock(registry_mutex);
    flow_idle_limit_ = samples;
}

void QELT::registry_changed(std::vector<Lifeline>& released) {
    model_count = static_cast<std::int32_t>(models.size());
    flow_states.clear(models.size());
    fusion_inputs.resize(models.size());
    run_state_.resize(models.size());
    effective_weights_.resize(models.size());
    records_.assign(models.begin(), models.end());
    std::sort(records_.begin(), records_.end());
    // Must run before the duplicates are erased. Registering A, B, A sorts to A, A, B: the flag is
    // set, then A, B remain, so a run locks each mutex once, in address order.
    repeats_a_model_ = std::adjacent_find(records_.begin(), records_.end()) != records_.end();
    records_.erase(std::unique(records_.begin(), records_.end()), records_.end());
    hold_models(released);
}

// One lifeline per record that the registration list or the name map refers
// to. The old ones go to `released`, which the caller lets go of once the
// mutex is free: the last reference to a model may run code that calls back.
void QELT::hold_models(std::vector<Lifeline>& released) {
    std::vector<Lifeline> held;
    // Without a lifeline_of, held stays empty and the swaps below still hand over any old
    // lifelines.
    if (lifeline_of) {
        std::vector<BSL_SM*> records(models.begin(), models.end());
        for (const auto& entry : slmodels_dict) records.push_back(entry.second);
        std::sort(records.begin(), records.end());
        records.erase(std::unique(records.begin(), records.end()), records.end());
        held.reserve(records.size());
        for (BSL_SM* record : records) held.push_back(lifeline_of(*record));
    }
    // The new lifelines are complete before the old ones move, so a record in both sets is held
    // throughout.
    lifelines_.swap(held);
    released.swap(held);
}

std::string QELT::to_string() const {
    const char* mode = mode_name(base_rate_choice);
    char text[512];
    const int length = std::snprintf(
        text, sizeof text,
        "QELT classifier: conflict_threshold=%g, max_penalty=%g, b=%g, trust_restore_speed=%g, "
        "base_rate_choice:\"%s\", nb_of_classifiers = %d",
        static_cast<double>(conflict_threshold), static_cast<double>(max_penalty),
        static_cast<double>(b), static_cast<double>(trust_restore_speed), mode, model_count);
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace qelt
