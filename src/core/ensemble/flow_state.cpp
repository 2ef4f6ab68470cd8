// Filing and loading the adaptive state of a flow, step by step on the model
// records (the kernels do the same on their lanes).
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "ensemble/classifier.hpp"
#include "opinion/operators.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"

namespace qelt {

namespace {

// Whether no model has a conflict count, bonus or penalty, to the bit: such a
// flow is filed as clean, without model entries, as the kernels file it.
bool at_rest(const std::vector<BSL_SM*>& models) {
    std::uint32_t bits = 0;
    for (const BSL_SM* model : models) {
        steps::penalty_fields([&](const char*, float field) { bits |= std::bit_cast<std::uint32_t>(field); },
                              model->state);
    }
    return bits == 0;
}

}  // namespace

void QELT::save_flow_state(std::int64_t flow_id) {
    FlowRecord* record = flow_states.find_or_add(flow_id);
    record->last_probability = last_probability;
    record->conflicted_count = conflicted_count;
    record->last_seen = flow_clock + iteration - 1;  // filed at the sample after its latest
    if (at_rest(models)) {
        record->flags = kFlowOccupied | kFlowClean;
        return;
    }
    record->flags = kFlowOccupied;
    const std::size_t n = models.size();
    float* entries = flow_states.entries(record);
    for (std::size_t i = 0; i < n; ++i) {
        flow_entry_fields(entries + i, n, [](float* filed, float field) { *filed = field; }, models[i]->state);
    }
}

// A flow without a record starts afresh. The modified trust is not filed but derived again from
// each model's trust and penalty.
void QELT::restore_flow_state(std::int64_t flow_id) {
    FlowRecord* record = flow_states.find(flow_id);
    if (record == nullptr) {
        reset_flow_state();
        return;
    }
    last_probability = record->last_probability;
    conflicted_count = record->conflicted_count;
    const std::size_t n = models.size();
    // A clean flow may own no pool block, so its models get default states and the entries are
    // left alone.
    if ((record->flags & kFlowClean) != 0) {
        for (BSL_SM* model : models) model->state = {};
    } else {
        const float* entries = flow_states.entries(record);
        for (std::size_t i = 0; i < n; ++i) {
            flow_entry_fields(entries + i, n, [](const float* filed, float& field) { field = *filed; },
                              models[i]->state);
        }
    }
    // Has to follow the loading above, as it reads the penalty just put back.
    for (BSL_SM* model : models) modify_trust(model->trust, model->state.penalty, model->modified_trust);
}

std::size_t QELT::flow_count() {
    constexpr std::int64_t kBeforeAnyFlow = std::numeric_limits<std::int64_t>::min();
    std::size_t count = flow_states.size();
    if (flow_states.find(kBeforeAnyFlow) != nullptr) --count;
    // The flow of the latest sample is filed at the sample after it: one not
    // filed yet (the latest sample was its first) is in the models only.
    if (previous_flow_id != kBeforeAnyFlow && flow_states.find(previous_flow_id) == nullptr) ++count;
    return count;
}

void QELT::reset_flow_state() {
    for (BSL_SM* model : models) {
        const steps::FreshFlow<float> fresh = steps::fresh_flow(model->trust.b, model->trust.d);
        model->state = fresh.penalty;
        model->modified_trust = model->trust;  // u and a as they are
        model->modified_trust.b = fresh.modified.b;
        model->modified_trust.d = fresh.modified.d;
        model->conflict = 0.0f;
    }
    // Only the values that belong to no single model are taken from this call, so they are set
    // even when no model is registered.
    const steps::FreshFlow<float> fresh = steps::fresh_flow(0.0f, 0.0f);
    last_probability = fresh.probability;
    set_base_rate(fresh.probability);
    conflicted_count = fresh.conflicted_count;
}

}  // namespace qelt
