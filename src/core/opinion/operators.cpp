#include "opinion/operators.hpp"

namespace qelt {

Opinion average_fusion(std::span<const Opinion> all_opinions) {
    float weight_sum = 0.0f;
    float belief_sum = 0.0f;
    for (std::size_t i = 0; i < all_opinions.size(); ++i) {
        const float weight = uncertainty_product(all_opinions, static_cast<std::int32_t>(i));
        weight_sum += weight;
        belief_sum += weight * all_opinions[i].b;
    }
    Opinion fused;
    fused.b = belief_sum / weight_sum;
    const float all_uncertainty = uncertainty_product(all_opinions, -1);
    fused.u = (all_uncertainty * static_cast<float>(all_opinions.size())) / weight_sum;
    fused.d = std::fabs((1.0f - fused.b) - fused.u);
    fused.validate_opinions();
    return fused;
}

}  // namespace qelt
