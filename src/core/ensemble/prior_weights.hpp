// The weights the ensemble fuses by while no model is in penalty, from the
// beliefs of the models' trust: each model's, then the base rate's.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "steps/opinion_math.hpp"

namespace qelt {

namespace prior_weights_detail {

// Weights for when the products of distrust vanish: models that are trusted
// fully share the weight; otherwise the same weights as the products give,
// cancelled algebraically and computed in double precision.
template <class Belief>
void append_without_products(std::size_t n, Belief belief, std::vector<float>& weights) {
    std::size_t fully_trusted = 0;
    for (std::size_t i = 0; i < n; ++i) fully_trusted += belief(i) == 1.0f;
    if (fully_trusted > 0) {
        const float share = static_cast<float>(1.0 / static_cast<double>(fully_trusted));
        for (std::size_t i = 0; i < n; ++i) weights.push_back(belief(i) == 1.0f ? share : 0.0f);
        return;
    }
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += 1.0 / (1.0 - static_cast<double>(belief(i)));
    for (std::size_t i = 0; i < n; ++i) {
        const double t = belief(i);
        weights.push_back(static_cast<float>((t / (1.0 - t)) / total));
    }
}

}  // namespace prior_weights_detail

// Replaces `weights` with the n models' weights, then the base rate's: model
// i's is t_i × Π_{j≠i} (1 − t_j) over the sum of the products of the others'
// distrusts, t = belief(i) the trust's belief (averaging fusion's weights with
// the distrust as uncertainty); the base rate's is 1 minus their sum. Reuses
// the capacity `weights` has.
template <class Belief>
void assign_prior_weights(std::size_t n, Belief belief, std::vector<float>& weights) {
    weights.clear();
    const auto distrust = [&](std::size_t j) { return 1.0f - belief(j); };
    float denominator = 0.0f;
    float before = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        denominator += steps::others_product(before, i, n, distrust);
        before = before * distrust(i);
    }
    if (denominator == 0.0f) {
        prior_weights_detail::append_without_products(n, belief, weights);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // The trust first, then the others' distrusts: this order rounds as it always has.
            const auto own = [&](std::size_t j) { return j == i; };
            const float numerator = steps::times_uncertainties(belief(i), 0, n, own, distrust);
            weights.push_back(numerator / denominator);
        }
    }
    float weight_sum = 0.0f;
    for (const float weight : weights) weight_sum += weight;
    weights.push_back(1.0f - weight_sum);
}

// The same weights for trust beliefs given as values.
std::vector<float> prior_weights_of(std::span<const float> beliefs);

}  // namespace qelt
