#include "opinion/operators.hpp"

#include <optional>

namespace qelt {

namespace {

// With many opinions of small uncertainty every product of uncertainties can
// underflow to 0, leaving 0/0. The same fusion, with the products cancelled
// out, is b = (sum of b_i / u_i) / (sum of 1 / u_i) and u = N / (sum of 1 / u_i),
// computed here in double precision. A single dogmatic opinion decides alone;
// two or more, or an uncertainty that is negative or NaN, leave the 0/0.
std::optional<Opinion> fuse_without_products(std::span<const Opinion> all_opinions) {
    const Opinion* dogmatic = nullptr;
    double inverse_sum = 0.0;
    double belief_sum = 0.0;
    for (const Opinion& opinion : all_opinions) {
        if (opinion.u == 0.0f && dogmatic == nullptr) {
            dogmatic = &opinion;
        } else if (!(opinion.u > 0.0f)) {
            return std::nullopt;
        } else {
            inverse_sum += 1.0 / static_cast<double>(opinion.u);
            belief_sum += static_cast<double>(opinion.b) / static_cast<double>(opinion.u);
        }
    }
    if (all_opinions.empty()) return std::nullopt;
    Opinion fused;
    if (dogmatic != nullptr) {
        fused.b = dogmatic->b;
    } else {
        fused.b = static_cast<float>(belief_sum / inverse_sum);
        fused.u = static_cast<float>(static_cast<double>(all_opinions.size()) / inverse_sum);
    }
    return fused;
}

}  // namespace

Opinion average_fusion(std::span<const Opinion> all_opinions) {
    float weight_sum = 0.0f;
    float belief_sum = 0.0f;
    for (std::size_t i = 0; i < all_opinions.size(); ++i) {
        const float weight = uncertainty_product(all_opinions, static_cast<std::int32_t>(i));
        weight_sum += weight;
        belief_sum += weight * all_opinions[i].b;
    }
    Opinion fused;
    const std::optional<Opinion> rescued =
        weight_sum == 0.0f ? fuse_without_products(all_opinions) : std::nullopt;
    if (rescued) {
        fused = *rescued;
    } else {
        fused.b = belief_sum / weight_sum;
        const float all_uncertainty = uncertainty_product(all_opinions, -1);
        fused.u = (all_uncertainty * static_cast<float>(all_opinions.size())) / weight_sum;
    }
    fused.d = std::fabs((1.0f - fused.b) - fused.u);
    fused.validate_opinions();
    return fused;
}

}  // namespace qelt
