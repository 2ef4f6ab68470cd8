// Operators that act on several opinions at once.
#pragma once

#include <cstdint>
#include <span>

#include "opinion/opinion.hpp"

namespace qelt {

// Product of all uncertainties except the one at `exception_index`; an index
// outside the sequence excludes nothing.
inline float uncertainty_product(std::span<const Opinion> all_opinions,
                                 std::int32_t exception_index) {
    // In index order, around the excluded one: two loops without a test.
    const std::size_t size = all_opinions.size();
    const std::size_t skipped = exception_index >= 0 && static_cast<std::size_t>(exception_index) < size
                                    ? static_cast<std::size_t>(exception_index)
                                    : size;
    float product = 1.0f;
    for (std::size_t i = 0; i < skipped; ++i) product *= all_opinions[i].u;
    for (std::size_t i = skipped + 1; i < size; ++i) product *= all_opinions[i].u;
    return product;
}

// Averaging belief fusion. The result's base rate is 0; it is validated.
Opinion average_fusion(std::span<const Opinion> all_opinions);

// Shifts `trust` by `offset` (a penalty moves belief to disbelief), clamped to
// [-d, b]; dogmatic trust gets a further 0.05 shift. Writes only out.b, out.d.
inline void modify_trust(Opinion trust, float offset, Opinion& out) {
    float shift;
    if (offset > trust.b) {
        shift = trust.b;
    } else if (-trust.d > offset) {
        shift = -trust.d;
    } else {
        shift = offset;
    }
    if (trust.u == 0.0f) shift = static_cast<float>(static_cast<double>(shift) + 0.05);
    out.b = trust.b - shift;
    out.d = trust.d + shift;
}

}  // namespace qelt
