// The arithmetic of opinions, each formula once over any lane type: trust
// discounting, trust modification, projection, the validity rule and
// averaging fusion. The operators of opinion/ apply them to opinion records;
// the plain steps and the kernels apply them to a sample's values.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>

#include "steps/lanes.hpp"

namespace qelt::steps {
namespace {

// (a × u) + b, the product rounded before the sum.
template <class F>
F projected_probability(F b, F u, F a) {
    return a * u + b;
}

template <class F>
struct Discounted {
    F b;
    F d;
    F u;
};

// An opinion's belief and disbelief discounted by a trust belief t:
// b = t × b, d = d × t, u = (1 − b) − d from the two just rounded.
template <class F>
Discounted<F> discount(F trust_belief, F belief, F disbelief) {
    const F b = trust_belief * belief;
    const F d = disbelief * trust_belief;
    return {b, d, (1.0f - b) - d};
}

template <class F>
struct ShiftedTrust {
    F b;
    F d;
};

// How far a trust (b, d) moves by `offset` (a penalty moves belief to
// disbelief): the offset clamped to [−d, b], testing the upper bound first.
template <class F>
F clamped_shift(F b, F d, F offset) {
    const F lower = -d;
    return select(offset > b, b, select(lower > offset, lower, offset));
}

// Dogmatic trust (u = 0) moves 0.05 further, added in double precision.
// The double-precision sum costs a kernel more than the rest of trust
// modification; trust is rarely dogmatic.
template <class F>
F dogmatic_shift(F shift, F u) {
    const Mask<F> dogmatic = u == 0.0f;
    return any<F>(dogmatic) ? select(dogmatic, plus_in_double(shift, 0.05), shift) : shift;
}

template <class F>
ShiftedTrust<F> shifted_trust(F b, F d, F shift) {
    return {b - shift, d + shift};
}

// A trust (b, d, u) shifted by `offset`.
template <class F>
ShiftedTrust<F> modify_trust(F b, F d, F u, F offset) {
    return shifted_trust(b, d, dogmatic_shift(clamped_shift(b, d, offset), u));
}

// What an opinion outside the validity rule is refused with.
inline constexpr const char* kInvalidOpinionMessage = "b, d, u, a must be in range [0;1] and b+d+u=1";

// The float just below 1e-6: a float's magnitude exceeds the double 1e-6
// exactly when it exceeds this one.
inline constexpr float kResidualLimit = 1e-6f;
static_assert(static_cast<double>(kResidualLimit) < 1e-6 &&
              static_cast<double>(__builtin_bit_cast(float, __builtin_bit_cast(unsigned, kResidualLimit) + 1)) > 1e-6);

// Outside the validity rule: a field outside [0, 1] (a NaN fails no
// comparison, so it passes), or b + d + u off 1 by more than 1e-6, the
// residual ((1 − b) − d) − u rounded in that order.
template <class F>
Mask<F> invalid_opinion(F b, F d, F u, F a) {
    const auto outside = [](F x) { return either<F>(x < 0.0f, x > 1.0f); };
    const F residual = ((1.0f - b) - d) - u;
    const Mask<F> fields = either<F>(either<F>(outside(b), outside(d)), either<F>(outside(u), outside(a)));
    return either<F>(fields, magnitude(residual) > kResidualLimit);
}

// ---------------------------------------------------------- averaging fusion

// What skips no model's factor.
struct NoneSkipped {};

// Averaging fusion's sums take their factors eight at a time: with many
// models these products are most of a fusion's work, and a loop's count and
// test per factor would double it. (GCC's own unrolling of a plain loop
// tests each leftover factor and recomputes each address.)
inline constexpr std::size_t kFactorStride = 8;

// `product` continued by the factors first ... end - 1 (fewer than
// kFactorStride), left to right.
template <class F, class Factor>
[[gnu::always_inline]] inline F times_each(F product, std::size_t first, std::size_t end, Factor factor) {
#pragma GCC unroll 8
    for (std::size_t k = first; k < end; ++k) product = product * factor(k);
    return product;
}

// The same where end - first is a multiple of kFactorStride.
template <class F, class Factor>
[[gnu::always_inline]] inline F times_strides(F product, std::size_t first, std::size_t end, Factor factor) {
    for (std::size_t k = first; k < end; k += kFactorStride) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kFactorStride; ++j) product = product * factor(k + j);
    }
    return product;
}

// `product` continued by the uncertainties of models first ... n − 1, left
// to right in registration order, each multiplied in unless `skipped(k)`,
// where the factor is one instead (which changes no bit). So one product of
// the others' uncertainties serves one fusion, fusions side by side, and one
// fusion with a model per lane (which skips its own).
template <class F, class Skipped, class Uncertainty>
F times_uncertainties(F product, std::size_t first, std::size_t n, Skipped skipped, Uncertainty uncertainty) {
    if constexpr (std::is_same_v<Skipped, NoneSkipped>) {
#pragma GCC unroll 16
        for (std::size_t k = first; k < n; ++k) product = product * uncertainty(k);
    } else {
        for (std::size_t k = first; k < n; ++k) product = product * select(skipped(k), splat<F>(1.0f), uncertainty(k));
    }
    return product;
}

// S, the sum of each opinion's product of the others' uncertainties U_i; B,
// the sum of U_i × b_i; P, the product of all uncertainties.
template <class F>
struct FusionSums {
    F weight_sum;
    F belief_sum;
    F all;
};

// One opinion's terms, added in registration order.
template <class F>
void add_fusion_terms(FusionSums<F>& sums, F others, F belief) {
    sums.weight_sum = sums.weight_sum + others;
    sums.belief_sum = sums.belief_sum + others * belief;
}

// The product of the others' factors of opinion `own` of n: every factor
// but its own, multiplied left to right from 1 in registration order, as the
// product `before` of the factors of opinions 0 ... own - 1 continued by
// those after it (the same bits as skipping its own in one pass over all;
// the callers keep `before`, which the later opinions share, in their loop
// over the opinions). The prior weights (the distrusts) and the trace's
// effective weights take them from here; averaging fusion's sums below take
// the same products in rounds.
// Always inlined: a kernel's fusions sit in large functions, where the
// inliner's growth limits would otherwise leave it a call in the innermost loop.
template <class F, class Factor>
[[gnu::always_inline]] inline F others_product(F before, std::size_t own, std::size_t n, Factor factor) {
    return times_uncertainties(before, own + 1, n, NoneSkipped{}, factor);
}

// The sums of n opinions, each lane a fusion of its own; P is the product
// of all uncertainties, which each opinion's product of the others continues.
// kInRounds takes the products in rounds (below), for many models; with a
// few, the plain loop leaves the registers of the kernel code around it
// freer (5 models: a twentieth fewer instructions in all). Both give the
// same bits. Always inlined, as others_product.
template <class F, bool kInRounds = false, class Uncertainty, class Belief>
[[gnu::always_inline]] inline FusionSums<F> fusion_sums(std::size_t n, Uncertainty uncertainty, Belief belief) {
    FusionSums<F> sums{splat<F>(0.0f), splat<F>(0.0f), splat<F>(1.0f)};
    // The others' product computed before the belief is loaded: the other
    // way round, the kernels' fusions of many models take a fifth more
    // instructions.
    const auto add_terms = [&](std::size_t i, F others) {
        add_fusion_terms(sums, others, belief(i));
        sums.all = sums.all * uncertainty(i);
    };
    // Opinion i's product of the others, in a round of opinions that ends at
    // `round_end`: the factors of its round after its own, then whole strides.
    const auto others = [&](std::size_t i, std::size_t round_end) {
        return times_strides(times_each(sums.all, i + 1, round_end, uncertainty), round_end, n, uncertainty);
    };
    // A first round of n mod kFactorStride opinions, then whole rounds, in
    // which the j-th opinion's own round has kFactorStride - 1 - j factors,
    // a count known when compiled: the same products, without a count and a
    // test per factor.
    if constexpr (kInRounds) {
        const std::size_t first_round = n % kFactorStride;
        std::size_t i = 0;
#pragma GCC unroll 8
        for (; i < first_round; ++i) add_terms(i, others(i, first_round));
        for (; i < n; i += kFactorStride) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < kFactorStride; ++j) add_terms(i + j, others(i + j, i + kFactorStride));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) add_terms(i, others_product(sums.all, i, n, uncertainty));
    }
    return sums;
}

template <class F>
struct Fused {
    F b;
    F d;
    F u;
};

// The disbelief of a fused opinion, |(1 − b) − u|: the magnitude only
// removes rounding residue from valid inputs.
template <class F>
F fused_disbelief(F b, F u) {
    return magnitude((1.0f - b) - u);
}

// The averaged opinion of `count` opinions: b = B / S, u = (P × N) / S.
template <class F>
Fused<F> averaged(const FusionSums<F>& sums, float count) {
    const F b = sums.belief_sum / sums.weight_sum;
    const F u = (sums.all * count) / sums.weight_sum;
    return {b, fused_disbelief(b, u), u};
}

// With many opinions of small uncertainty every product can underflow to 0,
// leaving 0/0. The same fusion with the products cancelled out is
// b = (Σ b_i / u_i) / (Σ 1 / u_i) and u = N / (Σ 1 / u_i), in double
// precision. A single dogmatic opinion decides alone; two or more, an
// uncertainty that is negative or NaN, or no opinion leave the 0/0.
template <class Uncertainty, class Belief>
std::optional<Fused<float>> fused_without_products(std::size_t n, Uncertainty uncertainty, Belief belief) {
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> dogmatic;
    double inverse_sum = 0.0;
    double belief_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float u = uncertainty(i);
        if (u == 0.0f && !dogmatic) {
            dogmatic = i;
        } else if (!(u > 0.0f)) {
            return std::nullopt;
        } else {
            inverse_sum += 1.0 / static_cast<double>(u);
            belief_sum += static_cast<double>(belief(i)) / static_cast<double>(u);
        }
    }
    float b = 0.0f;
    float u = 0.0f;
    if (dogmatic) {
        b = belief(*dogmatic);
    } else {
        b = static_cast<float>(belief_sum / inverse_sum);
        u = static_cast<float>(static_cast<double>(n) / inverse_sum);
    }
    return Fused<float>{b, fused_disbelief(b, u), u};
}

// Averaging fusion of one sample from its sums: the averaged opinion, or
// the one without products when every product underflowed. Not validated.
template <class Uncertainty, class Belief>
Fused<float> fuse_averaging(std::size_t n, const FusionSums<float>& sums, Uncertainty uncertainty, Belief belief) {
    if (sums.weight_sum == 0.0f) {
        if (const std::optional<Fused<float>> rescued = fused_without_products(n, uncertainty, belief)) return *rescued;
    }
    return averaged(sums, static_cast<float>(n));
}

}  // namespace
}  // namespace qelt::steps
