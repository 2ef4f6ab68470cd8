// The two operation modes, by their `base_rate_choice` value.
#pragma once

#include <cstdint>

namespace qelt {

inline constexpr std::int32_t kPriorMode = 0;  // base rate: the previous probability
inline constexpr std::int32_t kTrustMode = 1;  // base rate: the most trusted model's prediction

// "prior" or "trust"; throws std::runtime_error for any other value.
const char* mode_name(std::int32_t base_rate_choice);

}  // namespace qelt
