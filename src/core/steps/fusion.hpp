// What a sample is fused with besides averaging fusion, over any lane type:
// weighted fusion, the base rate from the most trusted model, a new flow's
// start and the label of a probability.
#pragma once

#include <cstddef>
#include <cstdint>

#include "steps/lanes.hpp"
#include "steps/opinion_math.hpp"
#include "steps/penalty.hpp"

namespace qelt::steps {
namespace {

// A term of weighted fusion's belief, s + p × w, which the caller adds in
// registration order from 0.
template <class F>
F plus_weighted(F belief, F prediction, F weight) {
    return belief + prediction * weight;
}

// Weighted fusion's opinion is (s, (1 − s) − w_n, w_n), w_n the base rate's
// weight; its probability is projected as any opinion's.
template <class F>
F weighted_disbelief(F belief, F base_rate_weight) {
    return (1.0f - belief) - base_rate_weight;
}

// The most trusted model: the first whose modified-trust belief is strictly
// greater than every earlier one's and than this, so that ties go to the
// earlier model and a NaN never wins.
inline constexpr float kNoTrust = -1.0f;

template <class F>
Mask<F> trusted_more(F candidate, F best) {
    return candidate > best;
}

// The search for the most trusted of models 0 ... n - 1 by `belief(i)` (their
// modified-trust beliefs), each lane a search of its own; `take(i, better)`
// learns, model by model, where model i is the best so far, and so keeps what
// the caller needs of the winner (its index, or its prediction as the base
// rate: base_rate_of). Returns where some model was trusted more than no
// trust at all; elsewhere, with every belief NaN, no model is most trusted.
template <class F, class Belief, class Take>
[[gnu::always_inline]] inline Mask<F> find_most_trusted(std::size_t n, Belief belief, Take take) {
    F best = splat<F>(kNoTrust);
    Mask<F> found = every<F>(false);
    for (std::size_t i = 0; i < n; ++i) {
        const F candidate = belief(i);
        const Mask<F> better = trusted_more(candidate, best);
        best = select(better, candidate, best);
        found = either<F>(found, better);
        take(i, better);
    }
    return found;
}

// The base rate in "trust" mode: the prediction of the most trusted model
// (`prediction(i)`) into `base_rate`, which stays as it was where no model is
// trusted; returns where one was.
template <class F, class Belief, class Prediction>
[[gnu::always_inline]] inline Mask<F> trusted_base_rate(std::size_t n, Belief belief, Prediction prediction, F& base_rate) {
    return find_most_trusted<F>(
        n, belief, [&](std::size_t i, Mask<F> better) { base_rate = select(better, prediction(i), base_rate); });
}

// A flow not seen before starts with this as its previous probability and
// its base rate, and no penalty.
inline constexpr float kFreshFlowProbability = 0.49f;

// A new flow's state, each model's and its own: no penalty, the modified
// trust the trust itself (belief and disbelief as given here, uncertainty
// and base rate copied; not the trust shifted by no penalty, which moves a
// dogmatic trust), no model in penalty, and kFreshFlowProbability as its
// previous probability and base rate.
template <class F>
struct FreshFlow {
    PenaltyState<F> penalty;
    ShiftedTrust<F> modified;
    float probability;
    std::int32_t conflicted_count;
};

template <class F>
FreshFlow<F> fresh_flow(F trust_b, F trust_d) {
    return {no_penalty<F>(), {trust_b, trust_d}, kFreshFlowProbability, 0};
}

// 1 when the probability's magnitude is at least one half, or for NaN.
inline std::uint8_t label_of(float probability) {
    return !(magnitude(probability) < 0.5f) ? 1 : 0;
}

}  // namespace
}  // namespace qelt::steps
