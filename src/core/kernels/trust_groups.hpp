// "trust" mode, W samples of one flow at a time: their trust updates one
// after the other, then their base rates and the averaging fusions they need
// side by side, a lane per sample. A group in which some sample has no most
// trusted model, or some fusion would fail or need its rescue, is rolled
// back and taken again one sample at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/run_context.hpp"
#include "kernels/sample_path.hpp"
#include "steps/conflict.hpp"
#include "steps/fusion.hpp"
#include "steps/opinion_math.hpp"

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
bool quiet_group(const Run& run, std::size_t local) {
    if (run.state.conflicted_count != 0 || run.state.penalised != 0) return false;
    std::uint64_t any[W / 8 > 0 ? W / 8 : 1] = {};
    __builtin_memcpy(any, run.scratch.any_conflict + local, W);
    for (const std::uint64_t bytes : any) {
        if (bytes != 0) return false;
    }
    return true;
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

// Each sample's base rate, a lane per sample: the prediction of its most
// trusted model by its modified trust before its update (`trust`,
// transposed: model i's lanes in trust[i / W][i % W]). False when some
// sample has no model trusted more than no trust at all.
template <class Run>
bool trusted_base_rates(const Run& run, const Floats (&trust)[Run::C][W], Floats& base_rate) {
    base_rate = Floats{};
    const Ints found = steps::trusted_base_rate<Floats>(
        run.n, [&](std::size_t i) { return trust[i / W][i % W]; },
        [&](std::size_t i) { return run.window.across[i / W][i % W]; }, base_rate);
    return !any_of(~found);
}

// The averaging fusions of the `averaging` lanes, a lane per sample, from
// the window's predictions and each sample's modified trust after its
// update (`trust`, transposed); false when one of them is 0/0 or invalid.
template <class Run>
bool fuse_side_by_side(Run& run, const Floats (&trust)[Run::C][W], Ints averaging, Floats base_rate,
                       Floats& fused_probability) {
    float* uncertainties = run.scratch.group;
    float* beliefs = run.scratch.group + Run::kRow * W;
    for (std::size_t i = 0; i < run.n; ++i) {
        const Floats p = run.window.across[i / W][i % W];
        const steps::Discounted<Floats> discounted =
            steps::discount(trust[i / W][i % W], p, steps::dogmatic_disbelief(p));
        store(beliefs + i * W, discounted.b);
        store(uncertainties + i * W, discounted.u);
    }
    const steps::FusionSums<Floats> sums = steps::fusion_sums<Floats>(
        run.n, [&](std::size_t i) { return load(uncertainties + i * W); },
        [&](std::size_t i) { return load(beliefs + i * W); });
    const steps::Fused<Floats> fused = steps::averaged(sums, run.model_total);
    const Ints failed =
        (steps::invalid_opinion(fused.b, fused.d, fused.u, Floats{}) | (sums.weight_sum == 0.0f)) & averaging;
    if (any_of(failed)) return false;
    fused_probability = steps::projected_probability(fused.b, fused.u, base_rate);
    return true;
}

// Fuses the samples first ... first + W - 1 and returns true, or changes
// nothing and returns false for the samples to be taken one at a time.
template <class Run>
bool fuse_group(Run& run, std::size_t first, std::size_t local) {
    auto& s = run.state;
    const float weight = run.args.base_rate_weight;
    // What continuing a flow does at each sample; the updates keep it so.
    if constexpr (Run::kFlows) derive_modified_trust(run);
    if (quiet_group(run, local)) {
        // Weighted fusion for all, and no state changes.
        Floats base_rate = splat<Floats>(s.base_rate);
        if (const float* trusted = trusted_predictions(run)) {
            base_rate = load(trusted + first);
            s.base_rate = base_rate[W - 1];
            s.base_rate_set = true;
        }
        emit_group(run, first, steps::projected_probability(load(run.scratch.weighted + local), splat<Floats>(weight), base_rate));
        return true;
    }
    const auto before = s;
    run.window.load_from(run.columns.caches, run.n, first);
    Floats trust[Run::C][W];         // each averaging sample's modified trust after its update
    Floats trust_before[Run::C][W];  // each sample's before it, which picks its base rate
    Ints averaging = Ints{};
    for (std::size_t slot = 0; slot < W; ++slot) {
        for (std::size_t c = 0; c < Run::C; ++c) {
            trust_before[c][slot] = s.modified_b.v[c];
            trust[c][slot] = Floats{};
        }
        if (quiet(run, local + slot)) continue;
        ModelLanes<Run::C> p;
        for (std::size_t c = 0; c < Run::C; ++c) p.v[c] = run.window.rows[c][slot];
        Ints conflicting[Run::C];
        trust_conflicts(run, p, local + slot, conflicting);
        update_trust(run, p, first + slot, conflicting);
        if (s.conflicted_count == 0) continue;
        averaging[slot] = -1;
        for (std::size_t c = 0; c < Run::C; ++c) trust[c][slot] = s.modified_b.v[c];
    }
    for (std::size_t c = 0; c < Run::C; ++c) {
        transpose(trust_before[c]);
        transpose(trust[c]);
    }
    Floats base_rate;
    Floats fused = Floats{};
    if (!trusted_base_rates(run, trust_before, base_rate) ||
        (any_of(averaging) && !fuse_side_by_side(run, trust, averaging, base_rate, fused))) {
        // The plain order of steps carries a base rate over, rescues a
        // fusion, or raises its error.
        s = before;
        return false;
    }
    s.base_rate = base_rate[W - 1];
    s.base_rate_set = true;
    s.trusted_known = false;
    const Floats weighted = steps::projected_probability(load(run.scratch.weighted + local), splat<Floats>(weight), base_rate);
    emit_group(run, first, steps::select(averaging, fused, weighted));
    return true;
}

}  // namespace
}  // namespace qelt::kernels
