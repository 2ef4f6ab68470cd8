// What a step needs of its lane type beyond the arithmetic operators, which a
// float and a GCC/Clang vector of floats share: a float for the plain steps,
// a vector for a kernel (kernels/vector_lanes.hpp adds those). Masks are bool
// for a float and a vector of 0 / -1 integers for a vector.
//
// Everything in the steps has internal linkage: the kernels are compiled once
// per instruction set, and a shared inline copy could be one built for a
// wider CPU than its caller's.
#pragma once

#include <cstdint>

namespace qelt::steps {
namespace {

template <class F>
struct LaneOps;  // one specialisation per lane type

template <class F>
using Mask = typename LaneOps<F>::Mask;

// Every lane x.
template <class F>
F splat(float x) {
    return LaneOps<F>::splat(x);
}

// Per lane: `when_true` where `mask` is set, else `when_false`.
template <class F>
F select(Mask<F> mask, F when_true, F when_false) {
    return LaneOps<F>::select(mask, when_true, when_false);
}

// |x|: the sign bit cleared, NaN kept.
template <class F>
F magnitude(F x) {
    return LaneOps<F>::magnitude(x);
}

// x + y in double precision, rounded back to single precision.
template <class F>
F plus_in_double(F x, double y) {
    return LaneOps<F>::plus_in_double(x, y);
}

template <class F>
Mask<F> both(Mask<F> a, Mask<F> b) {
    return LaneOps<F>::both(a, b);
}
template <class F>
Mask<F> either(Mask<F> a, Mask<F> b) {
    return LaneOps<F>::either(a, b);
}
// a and not b.
template <class F>
Mask<F> unless(Mask<F> a, Mask<F> b) {
    return LaneOps<F>::unless(a, b);
}

// Whether any lane of the mask is set.
template <class F>
bool any(Mask<F> mask) {
    return LaneOps<F>::any(mask);
}

// A mask of `value` in every lane.
template <class F>
Mask<F> every(bool value) {
    return LaneOps<F>::every(value);
}

// A counter raised by one in every lane where `mask` is set.
template <class F, class Counter>
Counter tally(Counter counter, Mask<F> mask) {
    return LaneOps<F>::tally(counter, mask);
}

template <>
struct LaneOps<float> {
    using Mask = bool;
    static float splat(float x) { return x; }
    static float select(bool mask, float when_true, float when_false) { return mask ? when_true : when_false; }
    static float magnitude(float x) { return __builtin_fabsf(x); }
    static float plus_in_double(float x, double y) { return static_cast<float>(static_cast<double>(x) + y); }
    static bool both(bool a, bool b) { return a && b; }
    static bool either(bool a, bool b) { return a || b; }
    static bool unless(bool a, bool b) { return a && !b; }
    static bool any(bool mask) { return mask; }
    static bool every(bool value) { return value; }
    static std::int64_t tally(std::int64_t counter, bool mask) { return counter + (mask ? 1 : 0); }
};

}  // namespace
}  // namespace qelt::steps
