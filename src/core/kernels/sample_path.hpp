// One sample at a time on the models' lanes: its conflicts, every model's
// trust update side by side, and its fusion.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "kernels/block_pass.hpp"
#include "kernels/run_context.hpp"
#include "steps/conflict.hpp"
#include "steps/fusion.hpp"
#include "steps/opinion_math.hpp"
#include "steps/penalty.hpp"

namespace qelt::kernels {
namespace {

using steps::select;

template <class Run>
steps::ShiftedTrust<Floats> modified_trust(const Run& run, std::size_t c, Floats offset) {
    return steps::modify_trust(run.trust_b.v[c], run.trust_d.v[c], run.trust_u.v[c], offset);
}

// Vector c's trust shifted by `offset` as the state holds it: zero in the
// lanes past the models.
template <class Run>
steps::ShiftedTrust<Floats> held_trust(const Run& run, std::size_t c, Floats offset) {
    const steps::ShiftedTrust<Floats> modified = modified_trust(run, c, offset);
    return {select(run.real[c], modified.b, Floats{}), select(run.real[c], modified.d, Floats{})};
}

// Modified trust derived afresh from the penalties, as loading a flow does.
template <class Run>
void derive_modified_trust(Run& run) {
    auto& s = run.state;
    if (s.derived) return;
    for (std::size_t c = 0; c < Run::C; ++c) {
        const steps::ShiftedTrust<Floats> modified = held_trust(run, c, s.penalties.penalty.v[c]);
        s.modified_b.v[c] = modified.b;
        s.modified_d.v[c] = modified.d;
    }
    s.derived = true;
    s.trusted_known = false;
}

template <class F>
steps::PenaltyUpdate<F> choose(Ints mask, const steps::PenaltyUpdate<F>& when_set,
                               const steps::PenaltyUpdate<F>& otherwise) {
    const auto pick = [&](Ints a, Ints b) { return (mask & a) | (~mask & b); };
    steps::PenaltyState<F> state;
    steps::penalty_fields([&](const char*, F& to, F a, F b) { to = select(mask, a, b); }, state, when_set.state,
                          otherwise.state);
    return {state, pick(when_set.changed, otherwise.changed), pick(when_set.entered, otherwise.entered),
            pick(when_set.left, otherwise.left)};
}

// The trust update of vector c's models on `s` (the run's state, or a
// group's copy of it), their conflicts counted; returns what changed.
// Inlined: as a call, its lanes would pass through memory.
template <class Run>
[[gnu::always_inline]] inline steps::PenaltyUpdate<Floats> update_models(const Run& run, AdaptiveState<Run::C>& s,
                                                                          std::size_t c, Ints conflicting, Ints class_1,
                                                                          Ints label_1, Ints label_0) {
    const steps::PenaltyState<Floats> before = s.penalty_of(c);
    const Floats bonus = steps::side_bonus<Floats>(class_1, run.pclass_bonus.v[c], run.nclass_bonus.v[c]);
    steps::PenaltyUpdate<Floats> update;
    steps::ShiftedTrust<Floats> modified;
    if constexpr (Run::kPrior) {
        // Both outcomes are worked out before the conflict test, which
        // waits on the previous probability, decides.
        const auto raised = steps::update_penalty(before, steps::every<Floats>(true), bonus, run.penalty_settings);
        const auto agreed = steps::update_penalty(before, steps::every<Floats>(false), bonus, run.penalty_settings);
        const steps::ShiftedTrust<Floats> raised_trust = modified_trust(run, c, raised.state.penalty);
        const steps::ShiftedTrust<Floats> agreed_trust = modified_trust(run, c, agreed.state.penalty);
        update = choose(conflicting, raised, agreed);
        modified = {select(conflicting, raised_trust.b, agreed_trust.b),
                    select(conflicting, raised_trust.d, agreed_trust.d)};
    } else {
        update = steps::update_penalty(before, conflicting, bonus, run.penalty_settings);
        modified = modified_trust(run, c, update.state.penalty);
    }
    s.set_penalty(c, update.state);
    s.modified_b.v[c] = select(update.changed, modified.b, s.modified_b.v[c]);
    s.modified_d.v[c] = select(update.changed, modified.d, s.modified_d.v[c]);
    steps::count_conflict<Floats>(s.counters[c], conflicting, class_1, label_1, label_0);
    return update;
}

// Every lane set when true labels are compared and the sample's is 1; the
// same for 0.
template <class Run>
void label_lanes(const Run& run, std::size_t sample, Ints& label_1, Ints& label_0) {
    const bool labelled = run.args.compare_to_true_labels;
    label_1 = steps::every<Floats>(labelled && run.args.true_labels[sample] != 0);
    label_0 = steps::every<Floats>(labelled && run.args.true_labels[sample] == 0);
}

// One sample's trust update of every model (`conflict` and `class_1` per
// vector of models). Inlined, as update_models.
template <class Run>
[[gnu::always_inline]] inline void update_trust(Run& run, const Ints (&class_1)[Run::C], std::size_t sample,
                                                const Ints (&conflict)[Run::C]) {
    auto& s = run.state;
    Ints active = Ints{};
    for (std::size_t c = 0; c < Run::C; ++c) active |= conflict[c] | steps::in_penalty(s.penalties.count.v[c]);
    if (!any_of(active)) return;
    if constexpr (Run::kFlows) {
        run.before_update.conflicted_count = s.conflicted_count;
        run.before_update.sample = sample;
    }
    Ints label_1, label_0;
    label_lanes(run, sample, label_1, label_0);
    int entered = 0;
    int left = 0;
    for (std::size_t c = 0; c < Run::C; ++c) {
        if constexpr (Run::kFlows) {
            steps::penalty_fields(
                [&](const char*, ModelLanes<Run::C>& kept, const ModelLanes<Run::C>& field) { kept.v[c] = field.v[c]; },
                run.before_update.penalties, s.penalties);
        }
        const steps::PenaltyUpdate<Floats> update = update_models(run, s, c, conflict[c], class_1[c], label_1, label_0);
        entered += count_of(update.entered);
        left += count_of(update.left);
    }
    s.conflicted_count += entered - left;
    s.count_penalised();
    s.trusted_known = false;
}

// Averaging fusion of the sample's opinions discounted by the modified
// trust, the models in lanes: each lane's product of the others' skips its
// own. Rescued when every product underflows; an invalid result raises.
template <class Run>
steps::Fused<float> fuse_by_averaging(const Run& run, const ModelLanes<Run::C>& p) {
    ModelLanes<Run::C> belief;
    ModelLanes<Run::C> uncertainty;
    for (std::size_t c = 0; c < Run::C; ++c) {
        const steps::Discounted<Floats> discounted =
            steps::discount(run.state.modified_b.v[c], p.v[c], steps::dogmatic_disbelief(p.v[c]));
        belief.v[c] = discounted.b;
        uncertainty.v[c] = discounted.u;
    }
    float* const stored = run.scratch.lanes + Run::kRow;
    uncertainty.store_to(stored);
    const auto model_uncertainty = [&](std::size_t k) { return stored[k]; };
    const auto model_belief = [&](std::size_t k) { return belief[k]; };
    // With one vector the products run over all W lanes, a loop of constant
    // length; a lane past the models counts as uncertainty one, which changes
    // no bit. Only a vector's own models can be skipped by its lanes.
    const std::size_t factors = Run::C == 1 ? W : run.n;
    const auto factor = [&](std::size_t k) { return splat<Floats>(k < run.n ? stored[k] : 1.0f); };
    ModelLanes<Run::C> others;
    for (std::size_t c = 0; c < Run::C; ++c) {
        const Ints own = lane_index(c * W);
        const auto skipped = [&](std::size_t k) { return own == static_cast<std::int32_t>(k); };
        const std::size_t own_end = c * W + W < factors ? c * W + W : factors;
        Floats product = steps::times_uncertainties(splat<Floats>(1.0f), 0, c * W, steps::NoneSkipped{}, factor);
        product = steps::times_uncertainties(product, c * W, own_end, skipped, factor);
        others.v[c] = steps::times_uncertainties(product, own_end, factors, steps::NoneSkipped{}, factor);
    }
    steps::FusionSums<float> sums{0.0f, 0.0f, 1.0f};
    for_each_model<Run::C>(run.n, [&](std::size_t i) {
        steps::add_fusion_terms(sums, others[i], belief[i]);
        sums.all = sums.all * model_uncertainty(i);
    });
    const steps::Fused<float> fused = steps::fuse_averaging(run.n, sums, model_uncertainty, model_belief);
    if (steps::invalid_opinion(fused.b, fused.d, fused.u, 0.0f)) throw std::range_error(steps::kInvalidOpinionMessage);
    return fused;
}

// Weighted fusion while no model is in penalty, averaging fusion of the
// predictions that `predictions()` gives otherwise.
template <class Run, class Predictions>
float fuse(const Run& run, Predictions predictions, float weighted_belief) {
    const auto& s = run.state;
    if (s.conflicted_count == 0) return steps::projected_probability(weighted_belief, run.args.base_rate_weight, s.base_rate);
    const steps::Fused<float> fused = fuse_by_averaging(run, predictions());
    return steps::projected_probability(fused.b, fused.u, s.base_rate);
}

// "prior" mode's conflicts: each model's with the previous probability as
// reference, against their average.
template <class Run>
void prior_conflicts(const Run& run, const ModelLanes<Run::C>& p, float previous, Ints (&conflicting)[Run::C]) {
    ModelLanes<Run::C> conflict;
    for (std::size_t c = 0; c < Run::C; ++c) conflict.v[c] = steps::conflict_with(p.v[c], splat<Floats>(previous));
    const Floats average = splat<Floats>(steps::mean_over_models(in_order_sum(conflict, run.n), run.model_total));
    for (std::size_t c = 0; c < Run::C; ++c) {
        conflicting[c] = steps::conflicts(conflict.v[c], average, run.args.settings.conflict_threshold) & run.real[c];
    }
}

// "prior" mode: the reference is the previous probability. Inlined into its
// one caller, as is trust_sample: a call would save and restore the lanes.
template <class Run>
[[gnu::always_inline]] inline float prior_sample(Run& run, std::size_t sample, float weighted_belief) {
    auto& s = run.state;
    const float previous = s.last_probability;
    s.base_rate = previous;
    s.base_rate_set = true;
    const ModelLanes<Run::C> p = run.predictions_at(sample);
    Ints conflicting[Run::C];
    prior_conflicts(run, p, previous, conflicting);
    Ints class_1[Run::C];
    for (std::size_t c = 0; c < Run::C; ++c) class_1[c] = steps::predicts_class_1(p.v[c]);
    update_trust(run, class_1, sample, conflicting);
    return fuse(run, [&] { return p; }, weighted_belief);
}

// The predictions of the most trusted model, by the trust as it stands
// (searched again only after it changed), which give "trust" mode's base
// rate; null when no model is most trusted (every modified trust NaN), and
// the base rate then stays as it is.
template <class Run>
const float* trusted_predictions(Run& run) {
    auto& s = run.state;
    if (!s.trusted_known) {
        s.trusted = most_trusted(s.modified_b, run.real, run.n);
        s.trusted_known = true;
    }
    return s.trusted >= 0 ? run.columns.caches[s.trusted] : nullptr;
}

// The base rate: the prediction of the most trusted model, as its trust
// stood before this sample's update.
template <class Run>
void set_trusted_base_rate(Run& run, std::size_t sample) {
    auto& s = run.state;
    if (const float* trusted = trusted_predictions(run)) {
        s.base_rate = trusted[sample];
        s.base_rate_set = true;
    }
}

// No model in penalty and none conflicting: the sample changes no state
// ("trust" mode).
template <class Run>
bool quiet(const Run& run, std::size_t local) {
    return run.state.conflicted_count == 0 && run.state.penalised == 0 && !conflict_at(run, local);
}

template <class Run>
[[gnu::always_inline]] inline float trust_sample(Run& run, std::size_t sample, std::size_t local) {
    set_trusted_base_rate(run, sample);
    const float weighted_belief = run.scratch.weighted[local];
    if (quiet(run, local)) return steps::projected_probability(weighted_belief, run.args.base_rate_weight, run.state.base_rate);
    Ints conflicting[Run::C];
    Ints class_1[Run::C];
    marked_lanes(run, local, conflicting, class_1);
    update_trust(run, class_1, sample, conflicting);
    return fuse(run, [&] { return run.predictions_at(sample); }, weighted_belief);
}

}  // namespace
}  // namespace qelt::kernels
