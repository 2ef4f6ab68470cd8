// Operators that act on several opinions at once.
#pragma once

#include <cstdint>
#include <span>

#include "opinion/opinion.hpp"

namespace qelt {

// Product of all uncertainties except the one at `exception_index`; an index
// outside the sequence excludes nothing.
float uncertainty_product(std::span<const Opinion> all_opinions, std::int32_t exception_index);

// Averaging belief fusion. The result's base rate is 0; it is validated.
Opinion average_fusion(std::span<const Opinion> all_opinions);

// Shifts `trust` by `offset` (a penalty moves belief to disbelief), clamped to
// [-d, b]; dogmatic trust gets a further 0.05 shift. Writes only out.b, out.d.
void modify_trust(Opinion trust, float offset, Opinion& out);

}  // namespace qelt
