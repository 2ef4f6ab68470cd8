// What a sample is fused with besides averaging fusion, over any lane type:
// weighted fusion, the base rate from the most trusted model, a new flow's
// start and the label of a probability.
#pragma once

#include <cstdint>

#include "steps/lanes.hpp"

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

// A flow not seen before starts with this as its previous probability and
// its base rate, and no penalty.
inline constexpr float kFreshFlowProbability = 0.49f;

// 1 when the probability's magnitude is at least one half, or for NaN.
inline std::uint8_t label_of(float probability) {
    return !(magnitude(probability) < 0.5f) ? 1 : 0;
}

}  // namespace
}  // namespace qelt::steps
