// The label of a probability. Internal linkage: the per-CPU kernels use it too.
#pragma once

#include <cstdint>

namespace qelt {

// 1 when the magnitude is at least one half, or for NaN.
[[maybe_unused]] static inline std::uint8_t label_of(float probability) {
    return !(__builtin_fabsf(probability) < 0.5f) ? 1 : 0;
}

}  // namespace qelt
