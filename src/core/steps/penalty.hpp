// A model's penalty state and its trust update on one sample, over any lane
// type: a conflicting model's count rises by one and its penalty is set anew,
// net of the bonus of the side it predicts; a model in penalty that agrees
// recovers by the restore speed, keeping the bonus of its latest conflict
// until its count reaches zero, where the penalty ends.
#pragma once

#include <cstddef>

#include "steps/lanes.hpp"

namespace qelt::steps {

// The classifier's settings that shape penalties (plain data, so shared
// with the classifier's declarations).
struct PenaltySettings {
    float max_penalty;
    float softness;  // the count at which the penalty is half of max_penalty
    float restore_speed;
};

// A model's adaptive state, over any lane type (plain data, so shared with
// the records' declarations): what a sample's trust update changes and a flow
// files. The model record holds it as floats, a run in columns of models
// (F = float*), a kernel in vectors of models, a flow's entries field after
// field. Its modified trust is derived from it (the trust shifted by
// `penalty`). A new field goes here and in penalty_fields below; everything
// that moves the state (runs, kernels, flows, checkpoints of flows) follows.
template <class F>
struct PenaltyState {
    F count;    // the conflict count; in_penalty tells what it means
    F bonus;    // the bonus applied with the current penalty
    F penalty;  // the trust offset: penalty minus bonus
};

namespace {

// The fields of PenaltyState, each once, in their saved order (a flow's
// entries and a saved flow keep them so): `visit(name, the field of each
// state...)` for states of any lane types side by side.
template <class Visit, class... States>
constexpr void penalty_fields(Visit&& visit, States&&... states) {
    visit("conflict_count", states.count...);
    visit("bonus", states.bonus...);
    visit("curr_penalty", states.penalty...);
}

// How many fields a PenaltyState has.
constexpr std::size_t kPenaltyFields = [] {
    std::size_t fields = 0;
    PenaltyState<int> state{};
    penalty_fields([&](const char*, int) { ++fields; }, state);
    return fields;
}();

// The penalty of a conflict count k: (k × max_penalty) / (k + softness).
template <class F>
F gross_penalty(F count, const PenaltySettings& settings) {
    return (count * settings.max_penalty) / (count + settings.softness);
}

// Which side a prediction takes: class 1 from one half up; NaN is class 0.
template <class F>
Mask<F> predicts_class_1(F prediction) {
    return prediction >= 0.5f;
}

// The bonus of the side the model predicts (`class_1`: predicts_class_1).
template <class F>
F side_bonus(Mask<F> class_1, F class_1_bonus, F class_0_bonus) {
    return select(class_1, class_1_bonus, class_0_bonus);
}

// Whether a model is in penalty: its conflict count is not zero. A NaN
// count (a NaN restore speed makes one) is in penalty for good, as no update
// brings it back to zero: its trust update runs and its penalty state stays
// as the update leaves it. What the classifier counts as entering and
// leaving penalty (conflicted_count) follows from this predicate; only the
// count made afresh at the start of a call (tallied_in_penalty) differs.
template <class F>
Mask<F> in_penalty(F count) {
    return count != 0.0f;
}

// The models in penalty as a call's start counts them: a positive count.
// Bit for bit what the steps have always done: a NaN count, in penalty, is
// not counted again at the start of a call (nor can it enter penalty anew),
// so such a model no longer makes the fusion averaging.
inline bool tallied_in_penalty(float count) { return count > 0.0f; }

// The state of a model that has never been penalised, as a new flow starts.
template <class F>
PenaltyState<F> no_penalty() {
    return {splat<F>(0.0f), splat<F>(0.0f), splat<F>(0.0f)};
}

template <class F>
struct PenaltyUpdate {
    PenaltyState<F> state;
    Mask<F> changed;  // the trust is modified anew
    Mask<F> entered;  // the model entered penalty
    Mask<F> left;     // the model left penalty
};

// Whether a model's penalty ends with this sample: its count reached zero
// without a conflict.
template <class F>
Mask<F> ends_penalty(F next_count, Mask<F> conflicting) {
    return unless<F>(next_count == 0.0f, conflicting);
}

// A model's penalty state after a sample on which its trust update runs
// (it conflicts or is in penalty). With a restore speed of zero or more, a
// model at rest (count, bonus and penalty +0) that does not conflict comes
// out of it as it went in. Always inlined, as update_penalty.
template <class F>
[[gnu::always_inline]] inline PenaltyState<F> penalty_after(const PenaltyState<F>& state, Mask<F> conflicting,
                                                            F bonus_of_side, const PenaltySettings& settings) {
    const F count = state.count;
    const F raised = count + 1.0f;
    // Never below zero: a restore speed above the count takes it to exactly 0.
    const F recovered = select(settings.restore_speed > count, count - count, count - settings.restore_speed);
    const F next = select(conflicting, raised, recovered);
    const Mask<F> ended = ends_penalty(next, conflicting);
    const F gross = gross_penalty(next, settings);
    const F zero = splat<F>(0.0f);
    return {
        next,
        select(conflicting, bonus_of_side, select(ended, zero, state.bonus)),
        select(conflicting, gross - bonus_of_side, select(ended, zero, gross - state.bonus)),
    };
}

// One sample's update of a model's penalty state. A model that neither
// conflicts nor is in penalty keeps its state. Always inlined: the kernels'
// updates sit in large functions, where the inliner's growth limits would
// leave it a call that returns its lanes through memory.
template <class F>
[[gnu::always_inline]] inline PenaltyUpdate<F> update_penalty(const PenaltyState<F>& state, Mask<F> conflicting,
                                                              F bonus_of_side, const PenaltySettings& settings) {
    const Mask<F> penalised = in_penalty(state.count);
    const PenaltyState<F> after = penalty_after(state, conflicting, bonus_of_side, settings);
    const Mask<F> changed = either<F>(conflicting, penalised);
    return {
        {select(changed, after.count, state.count), select(changed, after.bonus, state.bonus),
         select(changed, after.penalty, state.penalty)},
        changed,
        unless<F>(conflicting, penalised),
        both<F>(ends_penalty(after.count, conflicting), penalised),
    };
}

// A call's conflict counters of a model: its conflicts while it predicted
// class 1 and, of those, the samples whose true label is 1; the same for
// class 0. `Counter` may be a reference to where they are kept.
template <class Counter>
struct ConflictCounters {
    Counter class_1;
    Counter true_positive;
    Counter class_0;
    Counter true_negative;
};

// Counts a conflict on the side the model predicts; `label_1` and `label_0`
// are set when true labels are compared and the sample's is 1, or 0.
template <class F, class Counter>
void count_conflict(ConflictCounters<Counter>& counters, Mask<F> conflicting, Mask<F> class_1, Mask<F> label_1,
                    Mask<F> label_0) {
    const Mask<F> positive = both<F>(conflicting, class_1);
    const Mask<F> negative = unless<F>(conflicting, class_1);
    counters.class_1 = tally<F>(counters.class_1, positive);
    counters.true_positive = tally<F>(counters.true_positive, both<F>(positive, label_1));
    counters.class_0 = tally<F>(counters.class_0, negative);
    counters.true_negative = tally<F>(counters.true_negative, both<F>(negative, label_0));
}

}  // namespace
}  // namespace qelt::steps
