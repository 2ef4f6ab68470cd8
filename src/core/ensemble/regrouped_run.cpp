// The samples of interleaved flows regrouped by flow (flows/flow_groups.hpp),
// stretch after stretch: each flow's samples then run one after another, in
// the kernels' paths for a run of one flow. The call's last run of one flow
// keeps its place, so that the flow the call ends with holds what the
// samples in their order leave (its record too, filed earlier).
#include "ensemble/classifier.hpp"
#include "steps/conflict.hpp"
#include "steps/penalty.hpp"

namespace qelt {

namespace {

// Runs of one flow's samples save the flow switches, and let a flow's samples
// with a model in penalty run in groups; but when no model conflicts, samples
// of interleaved flows fused in order cost no more than regrouping them. So
// a stretch is regrouped only when some model conflicts on at least one in
// kConflictShare of its first kConflictLook samples.
constexpr std::size_t kConflictShare = 256;
constexpr std::size_t kConflictLook = 512;

// "trust" mode: whether its conflicts, which do not wait on the state, come
// often enough from sample `first` on.
bool conflicts_often(const kernels::RunArgs& args, std::size_t first, std::size_t samples) {
    const std::size_t look = samples < kConflictLook ? samples : kConflictLook;
    const float* const* caches = args.columns.caches;
    const std::size_t n = args.model_count;
    const float models = static_cast<float>(n);
    std::size_t conflicted = 0;
    for (std::size_t s = first; s < first + look; ++s) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += caches[i][s];
        const float reference = steps::mean_over_models(sum, models);
        float spread = 0.0f;
        for (std::size_t i = 0; i < n; ++i) spread += steps::conflict_with(caches[i][s], reference);
        const float average = steps::mean_over_models(spread, models);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            any = any || steps::conflicts(steps::conflict_with(caches[i][s], reference), average, args.settings.conflict_threshold);
        }
        conflicted += any;
    }
    return conflicted * kConflictShare >= look;
}

}  // namespace

void QELT::run_regrouped(void (*kernel)(kernels::RunArgs&), kernels::RunArgs& args) {
    const std::int64_t* const flow_ids = args.flow_ids;
    // "prior" mode chains every sample to the one before it, whose fusion costs more than a flow
    // switch: regrouping does not pay there.
    if (args.prior_mode || !FlowGroups::alternate(flow_ids, args.sample_count)) return;
    std::size_t last_run = args.sample_count - 1;
    while (last_run > 0 && flow_ids[last_run - 1] == flow_ids[args.sample_count - 1]) --last_run;
    while (args.iteration < last_run) {
        const std::size_t first = args.iteration;
        if (!conflicts_often(args, first, last_run - first)) return;
        const std::size_t planned = flow_groups_.plan(flow_ids + first, last_run - first, args.model_count);
        if (planned == 0 || !run_regrouped_stretch(kernel, args, first, planned)) return;
        regrouped_samples_ += planned;
    }
}

// A model's modified trust is its trust shifted by its penalty, the shift
// clamped to [−d, b] (and 0.05 more for a dogmatic trust): with a trust of
// finite b and d above −0.9 and b + d above −0.9, its belief stays above
// −0.96, and some model is trusted more than no trust at all (−1), unless a
// penalty is NaN. Penalties stay numbers when the settings and bonuses are
// finite, the softness above zero and the restore speed not below it, and
// every flow starts from counts of zero or more, finite bonuses and
// penalties.
bool QELT::always_trusted(const kernels::RunArgs& args) {
    const auto finite = [](float x) { return x - x == 0.0f; };
    const steps::Settings& settings = args.settings;
    if (!finite(settings.max_penalty) || !finite(settings.b) || !(settings.b > 0.0f) ||
        !finite(settings.trust_restore_speed) || !(settings.trust_restore_speed >= 0.0f)) {
        return false;
    }
    const std::size_t n = args.model_count;
    const kernels::ModelColumns& columns = args.columns;
    for (std::size_t i = 0; i < n; ++i) {
        const float b = columns.trust_b[i];
        const float d = columns.trust_d[i];
        if (!finite(columns.trust_u[i]) || !finite(columns.pclass_bonus[i]) || !finite(columns.nclass_bonus[i]) ||
            !(b > -0.9f) || !(d > -0.9f) || !(b + d > -0.9f)) {
            return false;
        }
    }
    const auto numbers = [&](const steps::PenaltyState<float>& state) {
        return finite(state.count) && state.count >= 0.0f && finite(state.bonus) && state.penalty == state.penalty;
    };
    for (const FlowGroup& group : flow_groups_.groups()) {
        const FlowRecord* record = flow_states.find(group.flow_id);
        for (std::size_t i = 0; i < n; ++i) {
            steps::PenaltyState<float> state{};
            if (group.flow_id == args.previous_flow_id) {
                steps::penalty_fields([&](const char*, float& field, const float* column) { field = column[i]; }, state,
                                      columns.penalty);
            } else if (record != nullptr && (record->flags & kFlowClean) == 0) {
                flow_entry_fields(
                    flow_states.entries_of(*record) + i, n, [](const float* filed, float& field) { field = *filed; },
                    state);
            }
            if (!numbers(state)) return false;
        }
    }
    return true;
}

bool QELT::run_regrouped_stretch(void (*kernel)(kernels::RunArgs&), kernels::RunArgs& args, std::size_t first,
                                 std::size_t planned) {
    const std::vector<FlowGroup>& groups = flow_groups_.groups();
    // A sample that finds no most trusted model keeps the base rate of the
    // sample before it: in the call's order, another flow's.
    if (!always_trusted(args)) return false;
    flow_groups_.gather(args.columns.caches, args.model_count,
                        args.compare_to_true_labels ? args.true_labels : nullptr, first);
    // What the stretch may change: the records of its flows and of the flow
    // filed before its first sample, and the state in lanes.
    set_aside_.clear(groups.size() + 1, flow_entry_block(args.model_count));
    flow_states.set_aside(args.previous_flow_id, set_aside_);
    for (const FlowGroup& group : groups) flow_states.set_aside(group.flow_id, set_aside_);
    run_state_.set_aside();
    kernels::RunArgs grouped = args;
    grouped.columns.caches = flow_groups_.columns();
    grouped.flow_ids = flow_groups_.flow_ids();
    grouped.true_labels = flow_groups_.true_labels();
    grouped.probabilities = flow_groups_.probabilities();
    grouped.labels = nullptr;
    grouped.sample_count = planned;
    grouped.iteration = 0;
    grouped.flow_clock = args.flow_clock + static_cast<std::int64_t>(first);
    bool in_order = false;
    try {
        kernel(grouped);
    } catch (...) {
        // The samples in order raise the error at its sample.
        in_order = true;
    }
    if (in_order) {
        flow_states.put_back(set_aside_);
        run_state_.put_back();
        args.flows = flow_states.view();
        return false;
    }
    // Each flow was filed after its last sample, which the clock counts in
    // the call's order; the last group's flow is filed by the samples after it.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g == flow_groups_.last_group()) continue;
        flow_states.find(groups[g].flow_id)->last_seen = grouped.flow_clock + groups[g].last;
    }
    flow_groups_.scatter(args.probabilities, args.labels, first);
    // The state the stretch left, with the call's inputs and clock.
    const kernels::RunArgs call = args;
    args = grouped;
    args.columns = call.columns;
    args.flow_ids = call.flow_ids;
    args.true_labels = call.true_labels;
    args.probabilities = call.probabilities;
    args.labels = call.labels;
    args.sample_count = call.sample_count;
    args.flow_clock = call.flow_clock;
    args.iteration = first + planned;
    return true;
}

}  // namespace qelt
