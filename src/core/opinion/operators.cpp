/*
 * Passes opinion records to the shared step formulas, as index lambdas or plain floats, and copies
 * the results back; the arithmetic lives in the steps.
 */
#include "opinion/operators.hpp"

#include "steps/opinion_math.hpp"

namespace qelt {

float uncertainty_product(std::span<const Opinion> all_opinions, std::int32_t exception_index) {
    // Compared as signed 64-bit values, so a negative index matches no opinion.
    const auto skipped = [&](std::size_t k) { return static_cast<std::int64_t>(k) == exception_index; };
    const auto uncertainty = [&](std::size_t k) { return all_opinions[k].u; };
    return steps::times_uncertainties(1.0f, 0, all_opinions.size(), skipped, uncertainty);
}

Opinion average_fusion(std::span<const Opinion> all_opinions) {
    const std::size_t n = all_opinions.size();
    const auto uncertainty = [&](std::size_t i) { return all_opinions[i].u; };
    const auto belief = [&](std::size_t i) { return all_opinions[i].b; };
    const steps::FusionSums<float> sums = steps::fusion_sums<float>(n, uncertainty, belief);
    const steps::Fused<float> fused = steps::fuse_averaging(n, sums, uncertainty, belief);
    Opinion result;
    result.b = fused.b;
    result.d = fused.d;
    result.u = fused.u;
    // An empty span ends in 0/0, and since NaN passes here, it returns NaN fields without
    // throwing.
    result.validate_opinions();
    return result;
}

void modify_trust(Opinion trust, float offset, Opinion& out) {
    // With b = 0.6, d = 0.3, u = 0.1, an offset of 0.8 is clamped to 0.6, giving b = 0, d = 0.9.
    const steps::ShiftedTrust<float> shifted = steps::modify_trust(trust.b, trust.d, trust.u, offset);
    out.b = shifted.b;
    out.d = shifted.d;
}

}  // namespace qelt
