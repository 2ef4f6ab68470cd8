// The models of a run in vector lanes: C vectors of W lanes per field, model
// i in lane i % W of vector i / W, and the adaptive state held that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/run_kernel.hpp"
#include "kernels/vector_lanes.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"

namespace qelt::kernels {
namespace {

template <std::size_t C>
struct ModelLanes {
    Floats v[C];

    void load_from(const float* from) {
        for (std::size_t c = 0; c < C; ++c) v[c] = load(from + c * W);
    }
    void store_to(float* to) const {
        for (std::size_t c = 0; c < C; ++c) store(to + c * W, v[c]);
    }
    // The models' lanes only (`real`), n floats at `from` or `to`; the
    // other lanes read as zero.
    void load_models(const float* from, const Ints (&real)[C]) {
        for (std::size_t c = 0; c < C; ++c) v[c] = load_lanes(from + c * W, real[c]);
    }
    void store_models(float* to, const Ints (&real)[C]) const {
        for (std::size_t c = 0; c < C; ++c) store_lanes(to + c * W, v[c], real[c]);
    }
    float operator[](std::size_t model) const { return v[model / W][model % W]; }
};

// Visits models 0 ... n - 1 in registration order. With one vector the loop
// has a constant length, so that the compiler unrolls it into lane extracts.
template <std::size_t C, class Visit>
void for_each_model(std::size_t n, Visit visit) {
    if constexpr (C == 1) {
        for (std::size_t i = 0; i < W; ++i) {
            if (i < n) visit(i);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) visit(i);
    }
}

// How many models a run holds: known when compiled, for runs of one vector
// of models (loops over the models then unroll and their values stay in
// registers), or the run's own count.
template <std::size_t N>
using FixedCount = std::integral_constant<std::size_t, N>;

template <class Count, class Run>
Count models_of(const Run& run) {
    if constexpr (std::is_same_v<Count, std::size_t>) {
        return run.n;
    } else {
        return Count{};
    }
}

template <std::size_t First, class Pick, std::size_t... N>
auto pick_fixed_count(std::size_t n, Pick pick, std::index_sequence<N...>) {
    const decltype(pick.template operator()<FixedCount<First>>()) picked[] = {
        pick.template operator()<FixedCount<First + N>>()...};
    return picked[n - First];
}

// Code fixed to a count pays only for the counts a kernel runs when chosen
// automatically: AVX-512 runs fewer models only when asked for by name, and
// takes the run's own count for them (a third of its code less).
constexpr std::size_t kFewestFixed = W == 16 ? kAvx512FewestModels : 1;

// What `pick.template operator()<Count>()` gives for the count of a run of
// C vectors of models (n of them, at least one), chosen once per call.
template <std::size_t C, class Pick>
auto with_model_count(std::size_t n, Pick pick) {
    constexpr auto fixed = std::make_index_sequence<W + 1 - kFewestFixed>{};
    if constexpr (C > 1) {
        return pick.template operator()<std::size_t>();
    } else if constexpr (kFewestFixed == 1) {
        return pick_fixed_count<1>(n, pick, fixed);
    } else {
        return n < kFewestFixed ? pick.template operator()<std::size_t>() : pick_fixed_count<kFewestFixed>(n, pick, fixed);
    }
}

// 0 + the first n lanes, in model order.
template <std::size_t C>
float in_order_sum(const ModelLanes<C>& x, std::size_t n) {
    float sum = 0.0f;
    for_each_model<C>(n, [&](std::size_t i) { sum += x[i]; });
    return sum;
}

// The most trusted model by the modified-trust beliefs of the `real` lanes,
// or -1 when none is trusted more than no trust at all (all NaN): the steps'
// search, and with one vector the same answer without a loop, the first lane
// holding the largest of those trusted more.
template <std::size_t C>
int most_trusted(const ModelLanes<C>& modified_b, const Ints (&real)[C], std::size_t n) {
    if constexpr (C == 1) {
        const Ints trusted = real[0] & steps::trusted_more(modified_b.v[0], splat<Floats>(steps::kNoTrust));
        if (!any_of(trusted)) return -1;
        return first_maximum(steps::select(trusted, modified_b.v[0], splat<Floats>(-__builtin_inff())), trusted);
    } else {
        int index = -1;
        steps::find_most_trusted<float>(n, [&](std::size_t i) { return modified_b[i]; },
                                        [&](std::size_t i, bool better) { index = better ? static_cast<int>(i) : index; });
        return index;
    }
}

inline steps::ConflictCounters<Ints> no_conflicts() { return {Ints{}, Ints{}, Ints{}, Ints{}}; }

// What a sample changes; a group of samples may have to put it back.
template <std::size_t C>
struct AdaptiveState {
    steps::PenaltyState<ModelLanes<C>> penalties;  // every model's, field by field
    ModelLanes<C> modified_b, modified_d;
    steps::ConflictCounters<Ints> counters[C];  // counted since the last flush
    float last_probability;
    float base_rate;
    bool base_rate_set;
    std::int32_t conflicted_count;
    int penalised;  // models whose conflict count is not zero
    int trusted;    // the most trusted model, when known
    bool trusted_known;
    bool derived;  // modified trust = trust shifted by the penalty, every model
    bool settled;  // known to be settled ("trust" mode's groups: kernels/trust_groups.hpp)

    // The penalty state of vector c's models, and back.
    steps::PenaltyState<Floats> penalty_of(std::size_t c) const {
        steps::PenaltyState<Floats> lanes;
        steps::penalty_fields([&](const char*, Floats& to, const ModelLanes<C>& from) { to = from.v[c]; }, lanes,
                              penalties);
        return lanes;
    }
    void set_penalty(std::size_t c, const steps::PenaltyState<Floats>& lanes) {
        steps::penalty_fields([&](const char*, ModelLanes<C>& to, Floats from) { to.v[c] = from; }, penalties, lanes);
    }

    void count_penalised() {
        int models = 0;
        for (std::size_t c = 0; c < C; ++c) models += count_of(steps::in_penalty(penalties.count.v[c]));
        penalised = models;
    }

    // No model has a conflict count, bonus or penalty, to the bit.
    bool clean() const {
        Ints bits = Ints{};
        for (std::size_t c = 0; c < C; ++c) {
            steps::penalty_fields([&](const char*, const ModelLanes<C>& field) { bits |= reinterpret_cast<Ints>(field.v[c]); },
                                  penalties);
        }
        return !any_of(bits != 0);
    }
};

}  // namespace
}  // namespace qelt::kernels
