/*
 * Feeds the shared weight formula either the registered models' trust beliefs or a plain list;
 * both results end with the base rate's extra weight.
 */
#include "ensemble/prior_weights.hpp"

#include "ensemble/classifier.hpp"

namespace qelt {

void QELT::compute_prior_weights() {
    assign_prior_weights(models.size(), [&](std::size_t j) { return models[j]->trust.b; }, prior_weights);
}

std::vector<float> prior_weights_of(std::span<const float> beliefs) {
    std::vector<float> weights;
    weights.reserve(beliefs.size() + 1);
    assign_prior_weights(beliefs.size(), [&](std::size_t j) { return beliefs[j]; }, weights);
    return weights;
}

}  // namespace qelt
