// Checkpoints of a classifier: its snapshot, the checks a snapshot read back
// must pass, and a classifier rebuilt from one.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"

namespace qelt {

ClassifierSnapshot QELT::snapshot() const {
    ClassifierSnapshot saved;
    static_cast<ClassifierValues&>(saved) = *this;
    // Saved as the complete columns only.
    if (diagnostics && diagnostics->capacity != diagnostics->samples) {
        saved.diagnostics = std::make_shared<const DiagnosticRecord>(diagnostics->compacted());
    }
    saved.models = models;
    saved.names = slmodels_dict;
    saved.flow_idle_limit = flow_idle_limit_;
    saved.flows = flow_states.save();
    return saved;
}

void QELT::check(const ClassifierSnapshot& snapshot) {
    if (snapshot.models.size() > static_cast<std::size_t>(kMaxModels)) {
        throw std::overflow_error("Maximum number of models reached!");
    }
    // Calls and the text form refuse any other, so a checkpoint cannot hold one.
    if (snapshot.base_rate_choice != kPriorMode && snapshot.base_rate_choice != kTrustMode) {
        throw std::invalid_argument("base_rate_choice " + std::to_string(snapshot.base_rate_choice) +
                                    " is no operation mode: 0 (\"prior\") or 1 (\"trust\")");
    }
    if (snapshot.flow_idle_limit < 0) throw std::invalid_argument("flow_idle_limit is negative");
    // A count of samples, which the clock's arithmetic may not take past either end.
    if (snapshot.flow_clock < 0 || snapshot.flow_clock > kMaxFlowClock) {
        throw std::invalid_argument("flow_clock " + std::to_string(snapshot.flow_clock) + " is not a count of samples");
    }
    if (const DiagnosticRecord* record = snapshot.diagnostics.get()) {
        if (record->model_count > static_cast<std::size_t>(kMaxModels)) {
            throw std::invalid_argument("diagnostics: " + std::to_string(record->weight_rows) + " weight rows for " +
                                        std::to_string(record->model_count) + " models");
        }
        record->check();
    }
    FlowTable::check(snapshot.flows, snapshot.models.size(), snapshot.flow_clock);
}

void QELT::restore(ClassifierSnapshot snapshot) {
    check(snapshot);
    static_cast<ClassifierValues&>(*this) = std::move(snapshot);
    flow_idle_limit_ = snapshot.flow_idle_limit;
    std::vector<Lifeline> released;
    {
        const std::lock_guard lock(registry_mutex);
        models = std::move(snapshot.models);
        slmodels_dict = std::move(snapshot.names);
        registry_changed(released);
        flow_states.load(snapshot.flows, models.size(), flow_clock);
    }
}

}  // namespace qelt
