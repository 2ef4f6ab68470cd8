// The validity rule of an opinion as a plain test. Internal linkage on
// purpose: the per-CPU kernels include it, and a shared inline copy could be
// one built for a wider CPU than the caller's.
#pragma once

namespace qelt {

// The residual tolerance as a float: a float's magnitude exceeds the double
// 1e-6 exactly when it exceeds this, the float just below 1e-6.
inline constexpr float kResidualLimit = 1e-6f;
static_assert(static_cast<double>(kResidualLimit) < 1e-6 &&
              static_cast<double>(__builtin_bit_cast(float, __builtin_bit_cast(unsigned, kResidualLimit) + 1)) > 1e-6);

// Each field in [0, 1] (a NaN passes every comparison) and b + d + u = 1
// within 1e-6, the residual rounded in this order.
[[maybe_unused]] static inline bool is_valid_opinion(float b, float d, float u, float a) {
    const auto outside = [](float field) { return field < 0.0f || field > 1.0f; };
    if (outside(b) || outside(d) || outside(u) || outside(a)) return false;
    const float residual = ((1.0f - b) - d) - u;
    return !(static_cast<double>(__builtin_fabsf(residual)) > 1e-6);
}

}  // namespace qelt
