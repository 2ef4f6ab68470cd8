// "trust" mode, W samples of one flow at a time. The block pass has marked
// which models conflict on each sample, so the group's trust updates run
// first, sample after sample with the models side by side (each model's
// penalty a recurrence over the samples), and leave each sample's modified
// trust; then come, a lane per sample, the base rates (the most trusted
// model by the trust before each update) and the averaging fusions. The
// updates are kept only when every fusion of the group is valid; otherwise
// the samples are taken again one at a time, which raise the error at its
// sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/block_pass.hpp"
#include "kernels/run_context.hpp"
#include "kernels/sample_path.hpp"
#include "steps/fusion.hpp"
#include "steps/opinion_math.hpp"
#include "steps/penalty.hpp"

namespace qelt::kernels {
namespace {

// Whether the W samples from `first` all continue the current flow, as every
// sample does without flows: then no state switches among them.
template <class Run>
bool continues_flow(const Run& run, std::size_t first) {
    if constexpr (!Run::kFlows) return true;
    const std::int64_t* ids = run.args.flow_ids + first;
    bool same = true;
    for (std::size_t slot = 0; slot < W; ++slot) same &= ids[slot] == run.args.previous_flow_id;
    return same;
}

template <class Run>
void emit_group(Run& run, std::size_t first, Floats probability) {
    if (run.args.probabilities != nullptr) {
        store(run.args.probabilities + first, probability);
    } else {
        for (std::size_t slot = 0; slot < W; ++slot) run.args.labels[first + slot] = steps::label_of(probability[slot]);
    }
    run.state.last_probability = probability[W - 1];
    run.args.iteration = first + W;
}

inline Ints bits_as_ints(Floats x) { return reinterpret_cast<Ints>(x); }

// Fuses the quiet groups from `local` on (up to `length`), as long as they
// continue the flow: no model in penalty and none conflicting, so each
// sample's probability is weighted fusion's on the most trusted model's
// prediction as base rate, and no state changes. Returns how many samples.
template <class Run>
std::size_t fuse_quiet_groups(Run& run, std::size_t begin, std::size_t local, std::size_t length) {
    auto& s = run.state;
    if (s.conflicted_count != 0 || s.penalised != 0) return 0;
    if constexpr (Run::kFlows) derive_modified_trust(run);
    const float* const trusted = trusted_predictions(run);
    const Floats weight = splat<Floats>(run.args.base_rate_weight);
    Floats base_rate = splat<Floats>(s.base_rate);
    std::size_t t = local;
    for (; t + W <= length && continues_flow(run, begin + t) && quiet_samples(run, t); t += W) {
        if (trusted != nullptr) base_rate = load(trusted + begin + t);
        emit_group(run, begin + t, steps::projected_probability(load(run.scratch.weighted + t), weight, base_rate));
    }
    if (t > local && trusted != nullptr) {
        s.base_rate = base_rate[W - 1];
        s.base_rate_set = true;
    }
    return t - local;
}

// Whether no conflict count is below zero (only a restored state holds one),
// as counts stay once they are: then a model enters and leaves penalty
// exactly when its count leaves and reaches zero, and the models in penalty
// count the changes of conflicted_count. (From -1, a conflict would end a
// penalty without counting it.)
template <std::size_t C>
bool counts_stay_signed(const AdaptiveState<C>& s) {
    Ints negative = Ints{};
    for (std::size_t c = 0; c < C; ++c) negative |= s.penalties.count.v[c] < 0.0f;
    return !any_of(negative);
}

// Settled: the counts stay signed; every model's modified trust is its trust
// shifted by its penalty; every model out of penalty is at rest (count,
// bonus and penalty +0); and the restore speed is zero or more. Trust updates
// keep it so: penalty_after leaves a model at rest that does not conflict as
// it is, and an ended penalty leaves its model at rest. So the updates of a
// settled state need not tell the models whose update runs from the others,
// nor keep the modified trust apart from the penalty.
template <class Run>
bool settled(Run& run) {
    auto& s = run.state;
    if (s.settled) return true;
    if (!(run.penalty_settings.restore_speed >= 0.0f) || !counts_stay_signed(s)) return false;
    Ints unsettled = Ints{};
    for (std::size_t c = 0; c < Run::C; ++c) {
        const steps::PenaltyState<Floats> state = s.penalty_of(c);
        const steps::ShiftedTrust<Floats> derived = modified_trust(run, c, state.penalty);
        unsettled |= (bits_as_ints(derived.b) != bits_as_ints(s.modified_b.v[c])) |
                     (bits_as_ints(derived.d) != bits_as_ints(s.modified_d.v[c]));
        const Ints at_rest = bits_as_ints(state.count) | bits_as_ints(state.bonus) | bits_as_ints(state.penalty);
        unsettled |= ~steps::in_penalty(state.count) & (at_rest != 0);
    }
    s.settled = !any_of(unsettled);
    return s.settled;
}

// The trust updates of a settled state's group of samples, in order, on
// `state` (vector c's models in state[c]): after each sample, the models'
// modified-trust beliefs in trust[c][slot] (a lane per model) and how many
// models are in penalty; returns the last count. kDogmatic: some model's
// trust is dogmatic; kLabelled: true labels are compared (without them the
// label masks are empty and their tallies add nothing).
template <bool kDogmatic, bool kLabelled, class Run>
[[gnu::always_inline]] inline int update_settled(const Run& run, steps::PenaltyState<Floats> (&state)[Run::C],
                                                 steps::ConflictCounters<Ints> (&counters)[Run::C], std::size_t first,
                                                 std::size_t local, Floats (&trust)[Run::C][W],
                                                 std::int32_t (&penalised)[W]) {
    // Read once: the compiler cannot tell that the stores to the rows leave them be.
    const steps::PenaltySettings settings = run.penalty_settings;
    const std::uint32_t* const marked = run.scratch.model_bits + local;
    Floats trust_b[Run::C], trust_d[Run::C], trust_u[Run::C], class_1_bonus[Run::C], class_0_bonus[Run::C];
    Floats modified_b[Run::C];
    for (std::size_t c = 0; c < Run::C; ++c) {
        trust_b[c] = run.trust_b.v[c];
        trust_d[c] = run.trust_d.v[c];
        trust_u[c] = run.trust_u.v[c];
        class_1_bonus[c] = run.pclass_bonus.v[c];
        class_0_bonus[c] = run.nclass_bonus.v[c];
        modified_b[c] = run.state.modified_b.v[c];
    }
    int in_penalty = run.state.penalised;
    for (std::size_t slot = 0; slot < W; ++slot) {
        if (in_penalty != 0 || conflict_at(run, local + slot)) {
            in_penalty = 0;
            Ints label_1 = Ints{};
            Ints label_0 = Ints{};
            if constexpr (kLabelled) label_lanes(run, first + slot, label_1, label_0);
            for (std::size_t c = 0; c < Run::C; ++c) {
                const std::uint32_t bits = marked[c * kBlockSamples + slot];
                const Ints conflicting = lanes_of(bits);
                const Ints class_1 = lanes_of(bits, kSecondHalf);
                const Floats bonus = steps::side_bonus<Floats>(class_1, class_1_bonus[c], class_0_bonus[c]);
                state[c] = steps::penalty_after(state[c], conflicting, bonus, settings);
                steps::count_conflict<Floats>(counters[c], conflicting, class_1, label_1, label_0);
                Floats shift = steps::clamped_shift(trust_b[c], trust_d[c], state[c].penalty);
                if constexpr (kDogmatic) shift = steps::dogmatic_shift(shift, trust_u[c]);
                modified_b[c] = steps::shifted_trust(trust_b[c], trust_d[c], shift).b;
                in_penalty += count_of(steps::in_penalty(state[c].count));
            }
        }
        for (std::size_t c = 0; c < Run::C; ++c) trust[c][slot] = modified_b[c];
        penalised[slot] = in_penalty;
    }
    return in_penalty;
}

// The same for any state, on a copy of it (`next`).
template <class Run>
[[gnu::always_inline]] inline void update_unsettled(const Run& run, AdaptiveState<Run::C>& next, std::size_t first,
                                                    std::size_t local, Floats (&trust)[Run::C][W],
                                                    std::int32_t (&penalised)[W]) {
    int in_penalty = next.penalised;
    for (std::size_t slot = 0; slot < W; ++slot) {
        if (in_penalty != 0 || conflict_at(run, local + slot)) {
            Ints conflicting[Run::C];
            Ints class_1[Run::C];
            marked_lanes(run, local + slot, conflicting, class_1);
            Ints label_1, label_0;
            label_lanes(run, first + slot, label_1, label_0);
            in_penalty = 0;
            for (std::size_t c = 0; c < Run::C; ++c) {
                const steps::PenaltyUpdate<Floats> update =
                    update_models(run, next, c, conflicting[c], class_1[c], label_1, label_0);
                in_penalty += count_of(steps::in_penalty(update.state.count));
            }
        }
        for (std::size_t c = 0; c < Run::C; ++c) trust[c][slot] = next.modified_b.v[c];
        penalised[slot] = in_penalty;
    }
    next.penalised = in_penalty;
}

// Each sample's base rate, a lane per sample: the prediction of its most
// trusted model by its modified trust before its update (`trust`, a lane per
// sample, model i's in trust[i / W][i % W]); a sample with no model trusted
// more than no trust at all keeps the base rate before it. Returns whether
// some sample found one.
template <class Run, class Count>
bool trusted_base_rates(const Run& run, Count n, std::size_t first, const Floats (&trust)[Run::C][W],
                        Floats& base_rate) {
    base_rate = Floats{};
    const Ints found = steps::trusted_base_rate<Floats>(
        n, [&](std::size_t i) { return trust[i / W][i % W]; },
        [&](std::size_t i) { return load(run.columns.caches[i] + first); }, base_rate);
    if (!any_of(~found)) return true;
    float kept = run.state.base_rate;
    for (std::size_t slot = 0; slot < W; ++slot) {
        if (found[slot] == 0) base_rate[slot] = kept;
        kept = base_rate[slot];
    }
    return any_of(found);
}

// The averaging fusions of the `averaging` lanes, a lane per sample, from the
// predictions and each sample's modified trust after its update (`trust`, a
// lane per sample), rescued where every product underflows; false when one
// of them is invalid. The discounted opinions stay in registers for one
// vector of models, in scratch for more.
template <class Run, class Count>
[[gnu::always_inline]] inline bool fuse_side_by_side(Run& run, Count n, std::size_t first,
                                                     const Floats (&trust)[Run::C][W], Ints averaging,
                                                     Floats base_rate, Floats& fused_probability) {
    constexpr bool kInRegisters = Run::C == 1;
    Floats kept_b[kInRegisters ? W : 1];
    Floats kept_u[kInRegisters ? W : 1];
    float* const scratch_u = run.scratch.group;
    float* const scratch_b = run.scratch.group + Run::kRow * W;
    const auto uncertainty = [&](std::size_t i) {
        if constexpr (kInRegisters) {
            return kept_u[i];
        } else {
            return load(scratch_u + i * W);
        }
    };
    const auto belief = [&](std::size_t i) {
        if constexpr (kInRegisters) {
            return kept_b[i];
        } else {
            return load(scratch_b + i * W);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Floats p = load(run.columns.caches[i] + first);
        const steps::Discounted<Floats> discounted =
            steps::discount(trust[i / W][i % W], p, steps::dogmatic_disbelief(p));
        if constexpr (kInRegisters) {
            kept_b[i] = discounted.b;
            kept_u[i] = discounted.u;
        } else {
            store(scratch_b + i * W, discounted.b);
            store(scratch_u + i * W, discounted.u);
        }
    }
    // In rounds once the models fill more than one vector.
    const steps::FusionSums<Floats> sums = steps::fusion_sums<Floats, (Run::C > 1)>(n, uncertainty, belief);
    steps::Fused<Floats> fused = steps::averaged(sums, run.model_total);
    const Ints rescued = (sums.weight_sum == 0.0f) & averaging;
    if (any_of(rescued)) {
        for (std::size_t slot = 0; slot < W; ++slot) {
            if (rescued[slot] == 0) continue;
            const steps::Fused<float> one = steps::fuse_averaging(
                n, steps::FusionSums<float>{sums.weight_sum[slot], sums.belief_sum[slot], sums.all[slot]},
                [&](std::size_t i) { return uncertainty(i)[slot]; }, [&](std::size_t i) { return belief(i)[slot]; });
            fused.b[slot] = one.b;
            fused.d[slot] = one.d;
            fused.u[slot] = one.u;
        }
    }
    if (any_of(steps::invalid_opinion(fused.b, fused.d, fused.u, Floats{}) & averaging)) return false;
    fused_probability = steps::projected_probability(fused.b, fused.u, base_rate);
    return true;
}

// What a group's samples give, a lane per sample.
struct GroupResult {
    Floats probability;
    Floats base_rate;
    bool base_rate_found;
};

// The probabilities of the group's samples from each one's modified trust
// after its update (`trust`, rows of a lane per model) and the models in
// penalty after it (`uncounted` is conflicted_count less them); false when
// some averaging fusion is invalid.
template <class Run, class Count>
[[gnu::always_inline]] inline bool fuse_lanes(Run& run, Count n, std::size_t first, std::size_t local,
                                              std::int32_t uncounted, Floats (&trust)[Run::C][W],
                                              const std::int32_t (&penalised)[W], GroupResult& result) {
    const auto& s = run.state;
    Floats trust_before[Run::C][W];
    for (std::size_t c = 0; c < Run::C; ++c) transpose(trust[c]);
    for (std::size_t i = 0; i < n; ++i) {
        trust_before[i / W][i % W] = shifted_in(splat<Floats>(s.modified_b[i]), trust[i / W][i % W]);
    }
    result.base_rate_found = trusted_base_rates(run, n, first, trust_before, result.base_rate);
    Ints in_penalty;
    __builtin_memcpy(&in_penalty, penalised, sizeof in_penalty);
    const Ints averaging = in_penalty + uncounted != 0;
    Floats fused = Floats{};
    if (any_of(averaging) && !fuse_side_by_side(run, n, first, trust, averaging, result.base_rate, fused)) return false;
    const Floats weighted = steps::projected_probability(load(run.scratch.weighted + local),
                                                         splat<Floats>(run.args.base_rate_weight), result.base_rate);
    result.probability = steps::select(averaging, fused, weighted);
    return true;
}

// Fuses the samples first ... first + W - 1 and returns true, or changes
// nothing and returns false for the samples to be taken one at a time.
template <class Count, class Run>
bool fuse_group(Run& run, std::size_t first, std::size_t local) {
    auto& s = run.state;
    const Count n = models_of<Count>(run);
    // What continuing a flow does at each sample; the updates keep it so.
    if constexpr (Run::kFlows) derive_modified_trust(run);
    // conflicted_count less the models in penalty, which the group keeps.
    const std::int32_t uncounted = s.conflicted_count - s.penalised;
    Floats trust[Run::C][W];
    std::int32_t penalised[W];
    GroupResult result;
    if (settled(run)) {
        steps::PenaltyState<Floats> state[Run::C];
        steps::ConflictCounters<Ints> counters[Run::C];
        for (std::size_t c = 0; c < Run::C; ++c) {
            state[c] = s.penalty_of(c);
            counters[c] = s.counters[c];
        }
        const auto update = [&]<bool kDogmatic, bool kLabelled>() {
            return update_settled<kDogmatic, kLabelled>(run, state, counters, first, local, trust, penalised);
        };
        const bool labelled = run.args.compare_to_true_labels;
        const int in_penalty =
            run.dogmatic ? (labelled ? update.template operator()<true, true>() : update.template operator()<true, false>())
                         : (labelled ? update.template operator()<false, true>() : update.template operator()<false, false>());
        if (!fuse_lanes(run, n, first, local, uncounted, trust, penalised, result)) return false;
        for (std::size_t c = 0; c < Run::C; ++c) {
            s.set_penalty(c, state[c]);
            s.counters[c] = counters[c];
            const steps::ShiftedTrust<Floats> modified = modified_trust(run, c, state[c].penalty);
            s.modified_b.v[c] = modified.b;
            s.modified_d.v[c] = modified.d;
        }
        s.penalised = in_penalty;
    } else {
        if (!counts_stay_signed(s)) return false;
        AdaptiveState<Run::C> next = s;
        update_unsettled(run, next, first, local, trust, penalised);
        if (!fuse_lanes(run, n, first, local, uncounted, trust, penalised, result)) return false;
        s = next;
    }
    s.conflicted_count = uncounted + s.penalised;
    s.base_rate = result.base_rate[W - 1];
    s.base_rate_set = s.base_rate_set || result.base_rate_found;
    s.trusted_known = false;
    emit_group(run, first, result.probability);
    return true;
}

// "trust" mode's routines for blocks and groups, for the run's count of
// models, chosen once per call.
template <class Run>
struct TrustRoutines {
    void (*prepare_block)(const Run&, std::size_t begin, std::size_t length);
    bool (*fuse_group)(Run&, std::size_t first, std::size_t local);
};

template <class Run>
TrustRoutines<Run> trust_routines(const Run& run) {
    return with_model_count<Run::C>(run.n, []<class Count>() {
        return TrustRoutines<Run>{&prepare_trust_block<Count, Run>, &fuse_group<Count, Run>};
    });
}

}  // namespace
}  // namespace qelt::kernels
