#include <cstddef>
#include <vector>

#include "ensemble/classifier.hpp"
#include "steps/opinion_math.hpp"

namespace qelt {

namespace {

// Weights for when the products of distrust vanish: models that are trusted
// fully share the weight; otherwise the same weights as the products give,
// cancelled algebraically and computed in double precision.
void append_weights_without_products(const std::vector<BSL_SM*>& models,
                                     std::vector<float>& weights) {
    std::size_t fully_trusted = 0;
    for (const BSL_SM* model : models) fully_trusted += model->trust.b == 1.0f;
    if (fully_trusted > 0) {
        const float share = static_cast<float>(1.0 / static_cast<double>(fully_trusted));
        for (const BSL_SM* model : models) weights.push_back(model->trust.b == 1.0f ? share : 0.0f);
        return;
    }
    double total = 0.0;
    for (const BSL_SM* model : models) total += 1.0 / (1.0 - static_cast<double>(model->trust.b));
    for (const BSL_SM* model : models) {
        const double t = model->trust.b;
        weights.push_back(static_cast<float>((t / (1.0 - t)) / total));
    }
}

}  // namespace

// Model i's weight is t_i × Π_{j≠i} (1 − t_j) over the sum of the products of
// the others' distrusts, t the trust's belief: averaging fusion's weights with
// the distrust as uncertainty.
void QELT::compute_prior_weights() {
    prior_weights.clear();
    const std::size_t n = models.size();
    const auto distrust = [&](std::size_t j) { return 1.0f - models[j]->trust.b; };
    float denominator = 0.0f;
    float before = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        denominator += steps::others_product(before, i, n, distrust);
        before = before * distrust(i);
    }
    if (denominator == 0.0f) {
        append_weights_without_products(models, prior_weights);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // The trust first, then the others' distrusts: this order rounds as it always has.
            const auto own = [&](std::size_t j) { return j == i; };
            const float numerator = steps::times_uncertainties(models[i]->trust.b, 0, n, own, distrust);
            prior_weights.push_back(numerator / denominator);
        }
    }
    float weight_sum = 0.0f;
    for (const float weight : prior_weights) weight_sum += weight;
    prior_weights.push_back(1.0f - weight_sum);
}

}  // namespace qelt
