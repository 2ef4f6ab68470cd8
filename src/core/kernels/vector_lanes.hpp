// The lanes of a kernel: a vector of QELT_LANES floats, as the steps take it,
// and what a kernel does with whole vectors (loads, stores, masks as bits,
// transposes). The only code that differs per instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "steps/lanes.hpp"

#if !defined(QELT_LANES)
#error "compile once per target with QELT_LANES"
#endif

namespace qelt::kernels {
namespace {

constexpr std::size_t W = QELT_LANES;

typedef float Floats __attribute__((vector_size(W * sizeof(float))));
typedef std::int32_t Ints __attribute__((vector_size(W * sizeof(std::int32_t))));
typedef double Doubles __attribute__((vector_size(W * sizeof(double))));

// Bit l set where lane l of the mask is.
inline unsigned bits_of(Ints mask) {
#if QELT_LANES == 4
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
#elif QELT_LANES == 8
    return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
#else
    return static_cast<unsigned>(_mm512_movepi32_mask(reinterpret_cast<__m512i>(mask)));
#endif
}
inline bool any_of(Ints mask) { return bits_of(mask) != 0; }
inline int count_of(Ints mask) { return __builtin_popcount(bits_of(mask)); }

}  // namespace
}  // namespace qelt::kernels

namespace qelt::steps {
namespace {

template <>
struct LaneOps<kernels::Floats> {
    using F = kernels::Floats;
    using Mask = kernels::Ints;
    // x - 0 is x for every float, -0 and NaN included.
    static F splat(float x) { return x - F{}; }
    static F select(Mask mask, F when_true, F when_false) { return mask ? when_true : when_false; }
    static F magnitude(F x) { return reinterpret_cast<F>(reinterpret_cast<Mask>(x) & 0x7fffffff); }
    static F plus_in_double(F x, double y) {
        return __builtin_convertvector(__builtin_convertvector(x, kernels::Doubles) + y, F);
    }
    static Mask both(Mask a, Mask b) { return a & b; }
    static Mask either(Mask a, Mask b) { return a | b; }
    static Mask unless(Mask a, Mask b) { return a & ~b; }
    static bool any(Mask mask) { return kernels::any_of(mask); }
    static Mask every(bool value) { return (value ? -1 : 0) - Mask{}; }
    // A mask lane is -1 where set.
    static Mask tally(Mask counter, Mask mask) { return counter - mask; }
};

}  // namespace
}  // namespace qelt::steps

namespace qelt::kernels {
namespace {

using steps::splat;

// W floats anywhere: typed as floats, so that a store is known to leave
// everything but floats be (a copy of bytes could change any object).
typedef float UnalignedFloats __attribute__((vector_size(W * sizeof(float)), aligned(alignof(float))));

inline Floats load(const float* from) { return *reinterpret_cast<const UnalignedFloats*>(from); }
inline void store(float* to, Floats v) { *reinterpret_cast<UnalignedFloats*>(to) = v; }

// The lanes of the mask read from `from`, the others zero; and stored to
// `to`, leaving the others be. Memory under the other lanes is not touched.
inline Floats load_lanes(const float* from, Ints mask) {
#if QELT_LANES == 4
    Floats v = Floats{};
    for (std::size_t l = 0; l < W; ++l) {
        if (mask[l] != 0) v[l] = from[l];
    }
    return v;
#elif QELT_LANES == 8
    return reinterpret_cast<Floats>(_mm256_maskload_ps(from, reinterpret_cast<__m256i>(mask)));
#else
    return reinterpret_cast<Floats>(_mm512_maskz_loadu_ps(static_cast<__mmask16>(bits_of(mask)), from));
#endif
}
inline void store_lanes(float* to, Floats v, Ints mask) {
#if QELT_LANES == 4
    for (std::size_t l = 0; l < W; ++l) {
        if (mask[l] != 0) to[l] = v[l];
    }
#elif QELT_LANES == 8
    _mm256_maskstore_ps(to, reinterpret_cast<__m256i>(mask), reinterpret_cast<__m256>(v));
#else
    _mm512_mask_storeu_ps(to, static_cast<__mmask16>(bits_of(mask)), reinterpret_cast<__m512>(v));
#endif
}

// Lane l holds first + l.
inline Ints lane_index(std::size_t first) {
    Ints v;
    for (std::size_t l = 0; l < W; ++l) v[l] = static_cast<std::int32_t>(first + l);
    return v;
}

// Transposes W vectors of W lanes in place, swapping off-diagonal blocks of
// halving size: row j, lane l becomes row l, lane j.
template <std::size_t B, std::size_t... L>
inline Floats low_blocks(Floats x, Floats y, std::index_sequence<L...>) {
    return __builtin_shufflevector(x, y, ((L & B) == 0 ? L : W + L - B)...);
}
template <std::size_t B, std::size_t... L>
inline Floats high_blocks(Floats x, Floats y, std::index_sequence<L...>) {
    return __builtin_shufflevector(x, y, ((L & B) == 0 ? L + B : W + L)...);
}
template <std::size_t B = W / 2>
inline void transpose(Floats (&rows)[W]) {
    if constexpr (B > 0) {
        for (std::size_t j = 0; j < W; ++j) {
            if ((j & B) != 0) continue;
            const Floats x = rows[j];
            const Floats y = rows[j + B];
            rows[j] = low_blocks<B>(x, y, std::make_index_sequence<W>{});
            rows[j + B] = high_blocks<B>(x, y, std::make_index_sequence<W>{});
        }
        transpose<B / 2>(rows);
    }
}

// One sample later: lane 0 from `first`'s lane 0, lane l from v's lane l - 1.
template <std::size_t... L>
inline Floats shifted_in(Floats first, Floats v, std::index_sequence<L...>) {
    return __builtin_shufflevector(first, v, (L == 0 ? 0 : W + L - 1)...);
}
inline Floats shifted_in(Floats first, Floats v) { return shifted_in(first, v, std::make_index_sequence<W>{}); }

// Every lane the largest of all lanes, none NaN, by exchanging blocks.
template <std::size_t B, std::size_t... L>
inline Floats swapped_blocks(Floats x, std::index_sequence<L...>) {
    return __builtin_shufflevector(x, x, (L ^ B)...);
}
template <std::size_t B = W / 2>
inline Floats lane_maximum(Floats x) {
    if constexpr (B == 0) {
        return x;
    } else {
        const Floats y = swapped_blocks<B>(x, std::make_index_sequence<W>{});
        return lane_maximum<B / 2>(x > y ? x : y);
    }
}

// The first of the `among` lanes (at least one) that holds the largest value
// of x, none NaN.
inline int first_maximum(Floats x, Ints among) {
    return __builtin_ctz(bits_of(among & (x == lane_maximum(x))));
}

}  // namespace
}  // namespace qelt::kernels
