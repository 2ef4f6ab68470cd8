// The validity rule of an opinion as a plain test. Internal linkage on
// purpose: the per-CPU kernels include it, and a shared inline copy could be
// one built for a wider CPU than the caller's.
#pragma once

namespace qelt {

// Each field in [0, 1] (a NaN passes every comparison) and b + d + u = 1
// within 1e-6, the residual rounded in this order.
[[maybe_unused]] static inline bool is_valid_opinion(float b, float d, float u, float a) {
    const auto outside = [](float field) { return field < 0.0f || field > 1.0f; };
    if (outside(b) || outside(d) || outside(u) || outside(a)) return false;
    const float residual = ((1.0f - b) - d) - u;
    return !(static_cast<double>(__builtin_fabsf(residual)) > 1e-6);
}

}  // namespace qelt
