// The prediction run on flat state, compiled once per CPU target (QELT_TARGET,
// with QELT_LANES floats per vector). Every sample takes the same single-
// precision steps in the same order as the plain per-sample steps; vectors
// only put independent work side by side:
// - across samples, for what does not depend on the adaptive state: the
//   weighted-fusion belief, and in "trust" mode the reference and the
//   conflict test; in "prior" mode, stretches in which no model is in
//   penalty are fused ahead and checked afterwards;
// - across models, for one sample's trust update, with selects instead of
//   branches and the models' state held in vector lanes;
// - in "trust" mode without flows, the averaging fusions of a group of
//   samples side by side, a lane per sample, after their trust updates: a
//   group in which any fusion would fail or need its rescue is rolled back
//   and taken again one sample at a time.
// Sums over models stay in registration order.
//
// Everything here has internal linkage but the entry point: code shared with
// other translation units could end up built for the wrong CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ensemble/label.hpp"
#include "kernels/run_kernel.hpp"
#include "opinion/validity.hpp"

#if !defined(QELT_TARGET) || !defined(QELT_LANES)
#error "compile once per target with QELT_TARGET and QELT_LANES"
#endif

namespace qelt::kernels {

namespace {

constexpr std::size_t W = QELT_LANES;

typedef float Floats __attribute__((vector_size(W * sizeof(float))));
typedef std::int32_t Ints __attribute__((vector_size(W * sizeof(std::int32_t))));
typedef double Doubles __attribute__((vector_size(W * sizeof(double))));

inline Floats load(const float* from) {
    Floats v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}
inline void store(float* to, Floats v) { __builtin_memcpy(to, &v, sizeof v); }

// Every lane x: x - 0 is x for every float, -0 and NaN included.
inline Floats splat(float x) { return x - Floats{}; }
inline Ints splat(std::int32_t x) { return x - Ints{}; }
inline Ints lane_index(std::size_t first) {
    Ints v;
    for (std::size_t l = 0; l < W; ++l) v[l] = static_cast<std::int32_t>(first + l);
    return v;
}

inline unsigned bits_of(Ints mask) {
#if QELT_LANES == 4
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
#elif QELT_LANES == 8
    return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
#else
    return static_cast<unsigned>(_mm512_movepi32_mask(reinterpret_cast<__m512i>(mask)));
#endif
}
inline int count_of(Ints mask) { return __builtin_popcount(bits_of(mask)); }

inline Floats magnitude(Floats v) {
    return reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & 0x7fffffff);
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

// Every lane the largest of all lanes (none NaN), by exchanging blocks.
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

// The validity rule of opinions (b, d, u, 0), lane by lane, as
// is_valid_opinion states it.
inline Ints invalid_opinions(Floats b, Floats d, Floats u) {
    const auto outside = [](Floats x) { return (x < 0.0f) | (x > 1.0f); };
    const Floats residual = ((1.0f - b) - d) - u;
    return outside(b) | outside(d) | outside(u) | (magnitude(residual) > kResidualLimit);
}

// The models' state and settings, C vectors of W lanes each, model i in
// lane i % W of vector i / W.
template <std::size_t C>
struct ModelLanes {
    Floats v[C];
    void load_from(const float* from) {
        for (std::size_t c = 0; c < C; ++c) v[c] = load(from + c * W);
    }
    void store_to(float* to) const {
        for (std::size_t c = 0; c < C; ++c) store(to + c * W, v[c]);
    }
};

// What a sample changes; a group of samples may have to put it back.
template <std::size_t C>
struct AdaptiveState {
    ModelLanes<C> count, bonus, penalty, modified_b, modified_d;
    Ints counters[4][C];  // pcumulative, pconflict_TP, ncumulative, nconflict_TN
    float last_probability;
    float base_rate;
    bool base_rate_set;
    std::int32_t conflicted_count;
    int penalised;       // models whose conflict count is not zero
    int trusted;         // the most trusted model, when known
    bool trusted_known;
    bool derived;        // modified trust = trust shifted by the penalty, every model
};

template <std::size_t C, bool kPrior, bool kFlows>
class Run {
public:
    static constexpr std::size_t kRow = C * W;  // lanes of one sample's model vectors

    explicit Run(RunArgs& args)
        : a_(args), m_(args.columns), s_(args.scratch), n_(args.model_count), model_total_(static_cast<float>(n_)) {
        // The scratch rows must hold this kernel's vectors of models.
        if (kRow > args.padded_count) __builtin_trap();
        trust_b_.load_from(m_.trust_b);
        trust_d_.load_from(m_.trust_d);
        trust_u_.load_from(m_.trust_u);
        pclass_bonus_.load_from(m_.pclass_bonus);
        nclass_bonus_.load_from(m_.nclass_bonus);
        for (std::size_t c = 0; c < C; ++c) real_[c] = lane_index(c * W) < static_cast<std::int32_t>(n_);
        AdaptiveState<C>& s = state_;
        s.count.load_from(m_.conflict_count);
        s.bonus.load_from(m_.bonus);
        s.penalty.load_from(m_.curr_penalty);
        s.modified_b.load_from(m_.modified_b);
        s.modified_d.load_from(m_.modified_d);
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t c = 0; c < C; ++c) s.counters[k][c] = Ints{};
        }
        s.last_probability = args.last_probability;
        s.base_rate = args.base_rate;
        s.base_rate_set = false;
        s.conflicted_count = args.conflicted_count;
        s.trusted = -1;
        s.trusted_known = false;
        s.derived = false;
        count_penalised();
        // The gathered predictions' padding lanes stay zero.
        for (std::size_t i = n_; i < kRow; ++i) s_.lanes[i] = 0.0f;
    }

    void run() {
        while (a_.iteration < a_.sample_count) {
            const std::size_t begin = a_.iteration;
            const std::size_t left = a_.sample_count - begin;
            const std::size_t length = left < kBlockSamples ? left : kBlockSamples;
            prepare_block(begin, length);
            std::size_t local = 0;
            while (local < length) {
                if constexpr (!kPrior) {
                    if (length - local >= W && continues_flow(begin + local)) {
                        fuse_group(begin, local);
                        local += W;
                        continue;
                    }
                }
                local += fuse_next(begin, local, length);
            }
            flush_counters();
        }
    }

    // The state back where the caller reads it; also when an error ends the run.
    void finish() {
        const AdaptiveState<C>& s = state_;
        s.count.store_to(m_.conflict_count);
        s.bonus.store_to(m_.bonus);
        s.penalty.store_to(m_.curr_penalty);
        s.modified_b.store_to(m_.modified_b);
        s.modified_d.store_to(m_.modified_d);
        flush_counters();
        a_.last_probability = s.last_probability;
        a_.base_rate = s.base_rate;
        a_.base_rate_set = a_.base_rate_set || s.base_rate_set;
        a_.conflicted_count = s.conflicted_count;
    }

private:
    static constexpr std::size_t kShortestStretch = 8;
    static constexpr std::size_t kQuietBeforeStretch = 2;

    // -------------------------------------------------------------- samples

    // Fuses the sample at `local` (with its flow's state), or a quiet
    // stretch from there; returns how many samples it fused.
    std::size_t fuse_next(std::size_t begin, std::size_t local, std::size_t length) {
        const std::size_t sample = begin + local;
        std::int64_t flow_id = 0;
        if constexpr (kFlows) {
            constexpr std::size_t kPrefetchDistance = 16;
            if (sample + kPrefetchDistance < a_.sample_count) prefetch_flow(a_.flow_ids[sample + kPrefetchDistance]);
            flow_id = a_.flow_ids[sample];
            switch_flow(flow_id);
        }
        if constexpr (kPrior) {
            // A stretch is tried once samples have stayed quiet for a while:
            // one that ends at once costs more than it saves.
            if (state_.conflicted_count == 0 && state_.penalised == 0 && quiet_streak_ >= kQuietBeforeStretch) {
                const std::size_t wanted = stretch_length(sample, length - local, flow_id);
                if (wanted >= kShortestStretch) {
                    const std::size_t fused = prior_stretch(begin, local, wanted);
                    // Long stretches while samples stay quiet, short ones after a conflict.
                    stretch_ = fused < wanted ? kShortestStretch : (stretch_ < kBlockSamples ? 2 * stretch_ : stretch_);
                    if (fused < wanted) quiet_streak_ = 0;
                    if (fused > 0) {
                        // Each further sample of the flow would have derived the
                        // modified trust afresh.
                        if (kFlows && fused > 1) derive_modified_trust();
                        finish_samples(sample + fused, flow_id);
                        return fused;
                    }
                }
            }
        }
        const int conflicted_before = state_.conflicted_count;
        const float probability = kPrior ? prior_sample(begin, local) : trust_sample(begin, local);
        if constexpr (kPrior) {
            const bool quiet = state_.conflicted_count == 0 && state_.penalised == 0 && conflicted_before == 0;
            quiet_streak_ = quiet ? quiet_streak_ + 1 : 0;
        }
        state_.last_probability = probability;
        emit(sample, probability);
        finish_samples(sample + 1, flow_id);
        return 1;
    }

    void finish_samples(std::size_t next, std::int64_t flow_id) {
        a_.iteration = next;
        if constexpr (kFlows) a_.previous_flow_id = flow_id;
    }

    void emit(std::size_t sample, float probability) const {
        if (a_.probabilities != nullptr) {
            a_.probabilities[sample] = probability;
        } else {
            a_.labels[sample] = label_of(probability);
        }
    }

    // The sample's predictions as model vectors, from a window of W samples
    // read a vector per model and transposed.
    ModelLanes<C> predictions_at(std::size_t sample) {
        ModelLanes<C> p;
        if (sample - window_first_ >= W) {
            if (sample + W > a_.sample_count) {
                // The run's last samples: one element per model.
                float* gathered = s_.lanes;
                for (std::size_t i = 0; i < n_; ++i) gathered[i] = m_.caches[i][sample];
                p.load_from(gathered);
                return p;
            }
            load_window(sample);
        }
        for (std::size_t c = 0; c < C; ++c) p.v[c] = window_[c][sample - window_first_];
        return p;
    }

    void load_window(std::size_t first) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t j = 0; j < W; ++j) {
                const std::size_t i = c * W + j;
                across_[c][j] = i < n_ ? load(m_.caches[i] + first) : Floats{};
                window_[c][j] = across_[c][j];
            }
            transpose(window_[c]);
        }
        window_first_ = first;
    }

    float prior_sample(std::size_t begin, std::size_t local) {
        AdaptiveState<C>& s = state_;
        const float previous = s.last_probability;
        s.base_rate = previous;
        s.base_rate_set = true;
        const ModelLanes<C> p = predictions_at(begin + local);
        // The reference is the previous probability.
        ModelLanes<C> distance;
        const Floats reference = splat(previous);
        for (std::size_t c = 0; c < C; ++c) distance.v[c] = magnitude(p.v[c] - reference);
        const Floats mean = splat(in_order_sum(distance) / model_total_);
        const Floats threshold = splat(a_.conflict_threshold);
        Ints conflict[C];
        for (std::size_t c = 0; c < C; ++c) conflict[c] = ((distance.v[c] - mean) > threshold) & real_[c];
        update_trust(p, begin + local, conflict);
        return fuse(p, s_.weighted[local]);
    }


    // The base rate: the prediction of the most trusted model, as its trust
    // stood before this sample's update. With every modified trust NaN no
    // model is most trusted, and the base rate stays as it is.
    void set_trusted_base_rate(std::size_t sample) {
        AdaptiveState<C>& s = state_;
        if (!s.trusted_known) {
            s.trusted = most_trusted();
            s.trusted_known = true;
        }
        if (s.trusted >= 0) {
            s.base_rate = m_.caches[s.trusted][sample];
            s.base_rate_set = true;
        }
    }

    bool quiet(std::size_t local) const {
        return state_.conflicted_count == 0 && state_.penalised == 0 && s_.any_conflict[local] == 0;
    }

    // The conflicts of a sample in "trust" mode, against the mean prediction.
    void trust_conflicts(const ModelLanes<C>& p, std::size_t local, Ints (&conflict)[C]) const {
        const Floats reference = splat(s_.reference[local]);
        const Floats average = splat(s_.spread[local]);
        const Floats threshold = splat(a_.conflict_threshold);
        for (std::size_t c = 0; c < C; ++c) {
            conflict[c] = ((magnitude(p.v[c] - reference) - average) > threshold) & real_[c];
        }
    }

    float trust_sample(std::size_t begin, std::size_t local) {
        set_trusted_base_rate(begin + local);
        if (quiet(local)) return state_.base_rate * a_.base_rate_weight + s_.weighted[local];
        const ModelLanes<C> p = predictions_at(begin + local);
        Ints conflict[C];
        trust_conflicts(p, local, conflict);
        update_trust(p, begin + local, conflict);
        return fuse(p, s_.weighted[local]);
    }

    // The first model of the largest modified-trust belief above -1 (a NaN
    // never wins), or -1.
    int most_trusted() const {
        if constexpr (C == 1) {
            const Floats trust = state_.modified_b.v[0];
            const Ints candidate = real_[0] & (trust > -1.0f);
            if (bits_of(candidate) == 0) return -1;
            const Floats considered = candidate ? trust : splat(-__builtin_inff());
            const Floats best = lane_maximum(considered);
            return __builtin_ctz(bits_of(candidate & (considered == best)));
        } else {
            float best = -1.0f;
            int index = -1;
            float* lanes = s_.lanes + kRow;
            state_.modified_b.store_to(lanes);
            for (std::size_t i = 0; i < n_; ++i) {
                const bool better = lanes[i] > best;
                best = better ? lanes[i] : best;
                index = better ? static_cast<int>(i) : index;
            }
            return index;
        }
    }

    // 0 + the first n lanes, in lane order.
    float in_order_sum(const ModelLanes<C>& x) const {
        float sum = 0.0f;
        if constexpr (C == 1) {
            for (std::size_t l = 0; l < W; ++l) {
                if (l < n_) sum += x.v[0][l];
            }
        } else {
            float* lanes = s_.lanes + kRow;
            x.store_to(lanes);
            for (std::size_t i = 0; i < n_; ++i) sum += lanes[i];
        }
        return sum;
    }

    // ------------------------------------------------------------ trust update

    // One sample's trust update of every model: a conflicting model's count
    // rises by one and its penalty is set anew; a model in penalty that does
    // not conflict recovers by the restore speed.
    void update_trust(const ModelLanes<C>& p, std::size_t sample, const Ints (&conflict)[C]) {
        AdaptiveState<C>& s = state_;
        Ints in_penalty[C];
        Ints any_active = Ints{};
        for (std::size_t c = 0; c < C; ++c) {
            in_penalty[c] = s.count.v[c] != 0.0f;  // NaN too
            any_active |= conflict[c] | in_penalty[c];
        }
        if (bits_of(any_active) == 0) return;
        const bool labelled = a_.compare_to_true_labels;
        const Ints truth = splat(labelled && a_.true_labels[sample] != 0 ? -1 : 0);
        const Ints falsehood = splat(labelled && a_.true_labels[sample] == 0 ? -1 : 0);
        const Floats speed = splat(a_.trust_restore_speed);
        const Floats max_penalty = splat(a_.max_penalty);
        const Floats softness = splat(a_.b);
        const Floats zero = Floats{};
        int entered = 0;
        int left = 0;
        for (std::size_t c = 0; c < C; ++c) {
            const Ints conflicting = conflict[c];
            const Ints active = conflicting | in_penalty[c];
            const Floats count = s.count.v[c];
            const Ints class_1 = p.v[c] >= 0.5f;
            const Floats raised = count + 1.0f;
            const Floats recovered = speed > count ? count - count : count - speed;
            const Floats old_bonus = s.bonus.v[c];
            const Floats side_bonus = class_1 ? pclass_bonus_.v[c] : nclass_bonus_.v[c];
            const Ints ended = ~conflicting & (recovered == 0.0f);
            Floats next;
            Floats penalty;
            Floats modified_b;
            Floats modified_d;
            if constexpr (kPrior) {
                // Both outcomes are worked out before the conflict test,
                // which waits on the previous probability, decides.
                const Floats raised_penalty = (raised * max_penalty) / (raised + softness) - side_bonus;
                const Floats recovered_penalty =
                    (recovered == 0.0f) ? zero : (recovered * max_penalty) / (recovered + softness) - old_bonus;
                Floats raised_b, raised_d, recovered_b, recovered_d;
                modify_trust(c, raised_penalty, raised_b, raised_d);
                modify_trust(c, recovered_penalty, recovered_b, recovered_d);
                next = conflicting ? raised : recovered;
                penalty = conflicting ? raised_penalty : recovered_penalty;
                modified_b = conflicting ? raised_b : recovered_b;
                modified_d = conflicting ? raised_d : recovered_d;
            } else {
                next = conflicting ? raised : recovered;
                const Floats gross = (next * max_penalty) / (next + softness);
                penalty = conflicting ? gross - side_bonus : (ended ? zero : gross - old_bonus);
                modify_trust(c, penalty, modified_b, modified_d);
            }
            s.count.v[c] = active ? next : count;
            s.bonus.v[c] = active ? (conflicting ? side_bonus : (ended ? zero : old_bonus)) : old_bonus;
            s.penalty.v[c] = active ? penalty : s.penalty.v[c];
            s.modified_b.v[c] = active ? modified_b : s.modified_b.v[c];
            s.modified_d.v[c] = active ? modified_d : s.modified_d.v[c];
            entered += count_of(conflicting & (count == 0.0f));
            left += count_of(ended & in_penalty[c]);
            const Ints positive = conflicting & class_1;
            const Ints negative = conflicting & ~class_1;
            s.counters[0][c] -= positive;
            s.counters[1][c] -= positive & truth;
            s.counters[2][c] -= negative;
            s.counters[3][c] -= negative & falsehood;
        }
        s.conflicted_count += entered - left;
        count_penalised();
        s.trusted_known = false;
    }

    void count_penalised() {
        int penalised = 0;
        for (std::size_t c = 0; c < C; ++c) penalised += count_of(state_.count.v[c] != 0.0f);
        state_.penalised = penalised;
    }

    // The trust of chunk c shifted by `offset`, clamped to [-d, b] testing
    // the upper bound first; dogmatic trust moves 0.05 further, added in
    // double precision.
    void modify_trust(std::size_t c, Floats offset, Floats& out_b, Floats& out_d) const {
        const Floats trust_b = trust_b_.v[c];
        const Floats trust_d = trust_d_.v[c];
        const Floats lower = -trust_d;
        Floats shift = offset > trust_b ? trust_b : (lower > offset ? lower : offset);
        const Floats shifted = __builtin_convertvector(__builtin_convertvector(shift, Doubles) + 0.05, Floats);
        shift = trust_u_.v[c] == 0.0f ? shifted : shift;
        out_b = trust_b - shift;
        out_d = trust_d + shift;
    }

    void derive_modified_trust() {
        AdaptiveState<C>& s = state_;
        if (s.derived) return;
        for (std::size_t c = 0; c < C; ++c) {
            Floats modified_b;
            Floats modified_d;
            modify_trust(c, s.penalty.v[c], modified_b, modified_d);
            s.modified_b.v[c] = real_[c] ? modified_b : Floats{};
            s.modified_d.v[c] = real_[c] ? modified_d : Floats{};
        }
        s.derived = true;
        s.trusted_known = false;
    }

    // ------------------------------------------------------------------ fusion

    // Weighted fusion while no model is in penalty, averaging fusion of the
    // discounted opinions otherwise.
    float fuse(const ModelLanes<C>& p, float weighted) {
        const AdaptiveState<C>& s = state_;
        if (s.conflicted_count == 0) return s.base_rate * a_.base_rate_weight + weighted;
        float fused_b = 0.0f;
        float fused_u = 0.0f;
        if (!average(s.modified_b, p, fused_b, fused_u)) fuse_slowly(s.modified_b, p, fused_b, fused_u);
        return s.base_rate * fused_u + fused_b;
    }

    // The discounted opinions of the predictions by `trust`.
    static void discount(const ModelLanes<C>& trust, const ModelLanes<C>& p, ModelLanes<C>& belief,
                         ModelLanes<C>& uncertainty) {
        for (std::size_t c = 0; c < C; ++c) {
            belief.v[c] = trust.v[c] * p.v[c];
            const Floats d = (1.0f - p.v[c]) * trust.v[c];
            uncertainty.v[c] = (1.0f - belief.v[c]) - d;
        }
    }

    // Averaging fusion of the opinions discounted by `trust`: false when the
    // product form gives 0/0 or an invalid opinion.
    bool average(const ModelLanes<C>& trust, const ModelLanes<C>& p, float& fused_b, float& fused_u) const {
        ModelLanes<C> belief;
        ModelLanes<C> uncertainty;
        discount(trust, p, belief, uncertainty);
        // Each model's product of the other uncertainties, left to right:
        // its own lane multiplies by one instead. Then the sums, in model order.
        const Floats one = splat(1.0f);
        float all = 1.0f;
        float total = 0.0f;
        float weighted_belief = 0.0f;
        if constexpr (C == 1) {
            // All in registers: this is the critical path of a "prior"-mode sample.
            const Floats un = uncertainty.v[0];
            const Floats be = belief.v[0];
            const Ints index = lane_index(0);
            Floats others = one;
            for (std::size_t l = 0; l < W; ++l) {
                if (l < n_) others = others * (index == static_cast<std::int32_t>(l) ? one : splat(un[l]));
            }
            for (std::size_t l = 0; l < W; ++l) {
                if (l >= n_) break;
                all = all * un[l];
                total = total + others[l];
                weighted_belief = weighted_belief + others[l] * be[l];
            }
        } else {
            float* u = s_.lanes + kRow;
            float* b = s_.lanes + 2 * kRow;
            float* o = s_.lanes + 3 * kRow;
            uncertainty.store_to(u);
            belief.store_to(b);
            ModelLanes<C> others;
            for (std::size_t c = 0; c < C; ++c) {
                const Ints index = lane_index(c * W);
                const std::size_t own = c * W;
                const std::size_t own_end = own + W < n_ ? own + W : n_;
                Floats product = one;
                std::size_t k = 0;
                for (; k < own && k < n_; ++k) product = product * splat(u[k]);
                for (; k < own_end; ++k) {
                    product = product * (index == static_cast<std::int32_t>(k) ? one : splat(u[k]));
                }
                for (; k < n_; ++k) product = product * splat(u[k]);
                others.v[c] = product;
            }
            others.store_to(o);
            for (std::size_t i = 0; i < n_; ++i) {
                all = all * u[i];
                total = total + o[i];
                weighted_belief = weighted_belief + o[i] * b[i];
            }
        }
        if (total == 0.0f) return false;
        fused_b = weighted_belief / total;
        fused_u = (all * model_total_) / total;
        const float fused_d = __builtin_fabsf((1.0f - fused_b) - fused_u);
        return is_valid_opinion(fused_b, fused_d, fused_u, 0.0f);
    }

    // The plain fusion rescues 0/0 or raises the error of an invalid opinion.
    void fuse_slowly(const ModelLanes<C>& trust, const ModelLanes<C>& p, float& fused_b, float& fused_u) const {
        ModelLanes<C> belief;
        ModelLanes<C> uncertainty;
        discount(trust, p, belief, uncertainty);
        float* u = s_.lanes + kRow;
        float* b = s_.lanes + 2 * kRow;
        uncertainty.store_to(u);
        belief.store_to(b);
        a_.fuse_slowly(a_.owner, b, u, &fused_b, &fused_u);
    }

    // ---------------------------------------------------- groups ("trust" mode)

    // W samples from `local`: their trust updates one after the other, then
    // the averaging fusions they need side by side.
    // Whether the W samples from `first` all continue the current flow, as
    // every sample does without flows: then no state switches among them.
    bool continues_flow(std::size_t first) const {
        if constexpr (!kFlows) return true;
        const std::int64_t* ids = a_.flow_ids + first;
        bool same = true;
        for (std::size_t slot = 0; slot < W; ++slot) same &= ids[slot] == a_.previous_flow_id;
        return same;
    }

    void fuse_group(std::size_t begin, std::size_t local) {
        AdaptiveState<C>& s = state_;
        const std::size_t first = begin + local;
        const float weight = a_.base_rate_weight;
        // What continuing a flow does at each sample; the updates keep it so.
        if constexpr (kFlows) derive_modified_trust();
        if (quiet_group(local)) {
            // Weighted fusion for all, and no state changes.
            if (!s.trusted_known) {
                s.trusted = most_trusted();
                s.trusted_known = true;
            }
            Floats base_rate = splat(s.base_rate);
            if (s.trusted >= 0) {
                base_rate = load(m_.caches[s.trusted] + first);
                s.base_rate = base_rate[W - 1];
                s.base_rate_set = true;
            }
            emit_group(first, base_rate * weight + load(s_.weighted + local));
            return;
        }
        const AdaptiveState<C> before = s;
        load_window(first);
        Floats trust[C][W];       // each averaging sample's modified trust after its update
        Floats trust_before[C][W];  // each sample's before it, which picks its base rate
        Ints averaging = Ints{};
        for (std::size_t slot = 0; slot < W; ++slot) {
            for (std::size_t c = 0; c < C; ++c) {
                trust_before[c][slot] = s.modified_b.v[c];
                trust[c][slot] = Floats{};
            }
            if (quiet(local + slot)) continue;
            ModelLanes<C> p;
            for (std::size_t c = 0; c < C; ++c) p.v[c] = window_[c][slot];
            Ints conflict[C];
            trust_conflicts(p, local + slot, conflict);
            update_trust(p, first + slot, conflict);
            if (s.conflicted_count == 0) continue;
            averaging[slot] = -1;
            for (std::size_t c = 0; c < C; ++c) trust[c][slot] = s.modified_b.v[c];
        }
        for (std::size_t c = 0; c < C; ++c) {
            transpose(trust_before[c]);
            transpose(trust[c]);
        }
        Floats base_rate;
        Floats fused = Floats{};
        const bool trusted = trusted_base_rates(trust_before, base_rate);
        if (!trusted || (bits_of(averaging) != 0 && !fuse_side_by_side(trust, averaging, base_rate, fused))) {
            // No model most trusted, so that a base rate carries over; or a
            // fusion that fails or needs its rescue: the plain order of steps
            // does it, and raises the error.
            s = before;
            for (std::size_t slot = 0; slot < W; ++slot) fuse_next(begin, local + slot, local + slot + 1);
            return;
        }
        s.base_rate = base_rate[W - 1];
        s.base_rate_set = true;
        s.trusted_known = false;
        const Floats weighted = base_rate * weight + load(s_.weighted + local);
        emit_group(first, averaging ? fused : weighted);
    }

    // Each sample's base rate, a lane per sample: the prediction of the model
    // whose modified trust (`trust`, transposed) is the largest above -1, the
    // first of equals. False when some sample has no such model.
    bool trusted_base_rates(const Floats (&trust)[C][W], Floats& base_rate) const {
        Floats best = splat(-1.0f);
        Ints found = Ints{};
        base_rate = Floats{};
        for (std::size_t i = 0; i < n_; ++i) {
            const Floats candidate = trust[i / W][i % W];
            const Ints better = candidate > best;
            best = better ? candidate : best;
            base_rate = better ? across_[i / W][i % W] : base_rate;
            found |= better;
        }
        return bits_of(~found) == 0;
    }

    bool quiet_group(std::size_t local) const {
        if (state_.conflicted_count != 0 || state_.penalised != 0) return false;
        std::uint64_t any[W / 8 > 0 ? W / 8 : 1] = {};
        __builtin_memcpy(any, s_.any_conflict + local, W);
        for (const std::uint64_t bytes : any) {
            if (bytes != 0) return false;
        }
        return true;
    }

    void emit_group(std::size_t first, Floats probability) {
        if (a_.probabilities != nullptr) {
            store(a_.probabilities + first, probability);
        } else {
            for (std::size_t slot = 0; slot < W; ++slot) a_.labels[first + slot] = label_of(probability[slot]);
        }
        state_.last_probability = probability[W - 1];
        a_.iteration = first + W;
    }

    // The averaging fusions of the `averaging` lanes, a lane per sample, from
    // the window's predictions and each sample's modified trust (`trust`,
    // transposed: model i's lanes in trust[i / W][i % W]); false when one of
    // them is 0/0 or invalid.
    bool fuse_side_by_side(const Floats (&trust)[C][W], Ints averaging, Floats base_rate, Floats& fused) {
        float* uncertainty = s_.group;
        float* belief = s_.group + kRow * W;
        for (std::size_t i = 0; i < n_; ++i) {
            const Floats p = across_[i / W][i % W];
            const Floats t = trust[i / W][i % W];
            const Floats b = t * p;
            store(belief + i * W, b);
            store(uncertainty + i * W, (1.0f - b) - (1.0f - p) * t);
        }
        // Model i's product of the other uncertainties, left to right, starts
        // with the product of those before it, which models i + 1 ... share;
        // after the last model that is the product of them all.
        Floats before = splat(1.0f);
        Floats total = Floats{};
        Floats weighted_belief = Floats{};
        for (std::size_t i = 0; i < n_; ++i) {
            Floats others = before;
            for (std::size_t k = i + 1; k < n_; ++k) others = others * load(uncertainty + k * W);
            total = total + others;
            weighted_belief = weighted_belief + others * load(belief + i * W);
            before = before * load(uncertainty + i * W);
        }
        const Floats all = before;
        const Floats fused_b = weighted_belief / total;
        const Floats fused_u = (all * model_total_) / total;
        const Floats fused_d = magnitude((1.0f - fused_b) - fused_u);
        const Ints failed = (invalid_opinions(fused_b, fused_d, fused_u) | (total == 0.0f)) & averaging;
        if (bits_of(failed) != 0) return false;
        fused = base_rate * fused_u + fused_b;
        return true;
    }

    // ------------------------------------------------------------------- blocks

    void flush_counters() {
        std::int64_t* totals[4] = {m_.pcumulative_conflict, m_.pconflict_TP, m_.ncumulative_conflict,
                                   m_.nconflict_TN};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t i = 0; i < n_; ++i) totals[k][i] += state_.counters[k][i / W][i % W];
            for (std::size_t c = 0; c < C; ++c) state_.counters[k][c] = Ints{};
        }
    }

    // What the samples of a block need before the adaptive steps: the belief
    // of weighted fusion and, in "trust" mode, the reference, the average
    // conflict and whether any model conflicts.
    void prepare_block(std::size_t begin, std::size_t length) {
        float* __restrict weighted = s_.weighted;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            const float w = m_.weight[i];
            if (i == 0) {
                for (std::size_t t = 0; t < length; ++t) weighted[t] = 0.0f + p[t] * w;
            } else {
                for (std::size_t t = 0; t < length; ++t) weighted[t] = weighted[t] + p[t] * w;
            }
        }
        if constexpr (!kPrior) mark_trust_conflicts(begin, length);
    }

    void mark_trust_conflicts(std::size_t begin, std::size_t length) {
        float* __restrict reference = s_.reference;
        float* __restrict spread = s_.spread;
        std::uint8_t* __restrict any = s_.any_conflict;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            for (std::size_t t = 0; t < length; ++t) reference[t] = (i == 0 ? 0.0f : reference[t]) + p[t];
        }
        for (std::size_t t = 0; t < length; ++t) reference[t] = reference[t] / model_total_;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            for (std::size_t t = 0; t < length; ++t) {
                spread[t] = (i == 0 ? 0.0f : spread[t]) + __builtin_fabsf(p[t] - reference[t]);
            }
        }
        for (std::size_t t = 0; t < length; ++t) spread[t] = spread[t] / model_total_;
        const float threshold = a_.conflict_threshold;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            for (std::size_t t = 0; t < length; ++t) {
                const std::uint8_t conflict = (__builtin_fabsf(p[t] - reference[t]) - spread[t]) > threshold;
                any[t] = (i == 0 ? 0 : any[t]) | conflict;
            }
        }
    }

    // How many samples a quiet stretch from `sample` may cover: up to the end
    // of the block, or of this flow's consecutive samples.
    std::size_t stretch_length(std::size_t sample, std::size_t left_in_block, std::int64_t flow_id) const {
        const std::size_t most = left_in_block < stretch_ ? left_in_block : stretch_;
        if constexpr (!kFlows) return most;
        std::size_t same = 1;
        while (same < most && a_.flow_ids[sample + same] == flow_id) ++same;
        return same;
    }

    // "prior" mode while no model is in penalty: each sample's probability is
    // the previous one's times the base-rate weight plus the weighted belief.
    // The chain runs ahead over `count` samples, then every sample is checked
    // for a conflict against its own reference; the fused stretch ends before
    // the first conflict, which takes the full steps.
    std::size_t prior_stretch(std::size_t begin, std::size_t local, std::size_t count) {
        const float* __restrict weighted = s_.weighted + local;
        float* __restrict reference = s_.reference;
        float* __restrict probability = s_.probability;
        float* __restrict spread = s_.spread;
        std::uint8_t* __restrict conflicting = s_.any_conflict;
        const float base_rate_weight = a_.base_rate_weight;
        float previous = state_.last_probability;
        for (std::size_t t = 0; t < count; ++t) {
            reference[t] = previous;
            previous = previous * base_rate_weight + weighted[t];
            probability[t] = previous;
        }
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin + local;
            for (std::size_t t = 0; t < count; ++t) {
                spread[t] = (i == 0 ? 0.0f : spread[t]) + __builtin_fabsf(p[t] - reference[t]);
            }
        }
        for (std::size_t t = 0; t < count; ++t) spread[t] = spread[t] / model_total_;
        const float threshold = a_.conflict_threshold;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin + local;
            for (std::size_t t = 0; t < count; ++t) {
                const std::uint8_t conflict = (__builtin_fabsf(p[t] - reference[t]) - spread[t]) > threshold;
                conflicting[t] = (i == 0 ? 0 : conflicting[t]) | conflict;
            }
        }
        std::size_t fused = 0;
        while (fused < count && conflicting[fused] == 0) ++fused;
        for (std::size_t t = 0; t < fused; ++t) emit(begin + local + t, probability[t]);
        if (fused > 0) {
            state_.base_rate = reference[fused - 1];
            state_.base_rate_set = true;
            state_.last_probability = probability[fused - 1];
        }
        return fused;
    }

    // -------------------------------------------------------------------- flows

    // The state of the previous sample's flow is filed and the sample's own
    // flow's loaded; a flow not seen yet starts afresh.
    void prefetch_flow(std::int64_t flow_id) const {
        __builtin_prefetch(a_.flows.records + flow_home(flow_id, a_.flows.mask));
    }

    void switch_flow(std::int64_t flow_id) {
        if (flow_id == a_.previous_flow_id) {
            // Filing the state and loading it back changes nothing but the
            // modified trust, which loading derives afresh.
            derive_modified_trust();
            return;
        }
        file_flow(a_.previous_flow_id);
        FlowRecord* record = flow_probe(a_.flows, flow_id);
        if ((record->flags & kFlowOccupied) == 0) {
            start_flow();
            current_ = nullptr;
        } else {
            load_flow(record);
            current_ = record;
        }
    }

    bool clean() const {
        Ints bits = Ints{};
        for (std::size_t c = 0; c < C; ++c) {
            bits |= reinterpret_cast<Ints>(state_.count.v[c]) | reinterpret_cast<Ints>(state_.bonus.v[c]) |
                    reinterpret_cast<Ints>(state_.penalty.v[c]);
        }
        return bits_of(bits != 0) == 0;
    }

    void file_flow(std::int64_t flow_id) {
        // Usually the flow loaded at the sample before.
        FlowRecord* record = current_ != nullptr && current_->flow_id == flow_id ? current_ : flow_probe(a_.flows, flow_id);
        if ((record->flags & kFlowOccupied) == 0) record = a_.add_flow(a_.owner, flow_id, &a_.flows);
        record->last_probability = state_.last_probability;
        record->conflicted_count = state_.conflicted_count;
        // Filed at the sample after its latest.
        record->last_seen = a_.flow_clock + static_cast<std::int64_t>(a_.iteration) - 1;
        // Most flows have no model in penalty: their entries need no copy.
        if (clean()) {
            record->flags = kFlowOccupied | kFlowClean;
            return;
        }
        record->flags = kFlowOccupied;
        float* entries = record->entries != 0 ? a_.flows.pool + (record->entries - 1) * 3 * n_
                                              : a_.add_flow_entries(a_.owner, record, &a_.flows);
        float* lanes = s_.lanes + kRow;
        const auto file = [&](const ModelLanes<C>& field, std::size_t at) {
            field.store_to(lanes);
            __builtin_memcpy(entries + at * n_, lanes, n_ * sizeof(float));
        };
        file(state_.count, 0);
        file(state_.bonus, 1);
        file(state_.penalty, 2);
    }

    void load_flow(const FlowRecord* record) {
        AdaptiveState<C>& s = state_;
        s.last_probability = record->last_probability;
        s.conflicted_count = record->conflicted_count;
        if ((record->flags & kFlowClean) != 0) {
            if (s.penalised == 0 && clean() && s.derived) return;  // the same state, to the bit
            s.count = s.bonus = s.penalty = ModelLanes<C>{};
        } else {
            float* lanes = s_.lanes + kRow;
            const float* entries = a_.flows.pool + (record->entries - 1) * 3 * n_;
            for (std::size_t i = n_; i < kRow; ++i) lanes[i] = 0.0f;
            const auto load_field = [&](ModelLanes<C>& field, std::size_t at) {
                __builtin_memcpy(lanes, entries + at * n_, n_ * sizeof(float));
                field.load_from(lanes);
            };
            load_field(s.count, 0);
            load_field(s.bonus, 1);
            load_field(s.penalty, 2);
        }
        count_penalised();
        s.derived = false;
        derive_modified_trust();
    }

    void start_flow() {
        constexpr float kFreshPrior = 0.49f;
        AdaptiveState<C>& s = state_;
        s.last_probability = kFreshPrior;
        s.base_rate = kFreshPrior;
        s.base_rate_set = true;
        s.count = s.bonus = s.penalty = ModelLanes<C>{};
        s.modified_b = trust_b_;
        s.modified_d = trust_d_;
        a_.trust_copied = true;
        s.conflicted_count = 0;
        s.penalised = 0;
        s.derived = false;
        s.trusted_known = false;
    }

    RunArgs& a_;
    const ModelColumns& m_;
    const RunScratch& s_;
    const std::size_t n_;
    const float model_total_;
    ModelLanes<C> trust_b_, trust_d_, trust_u_, pclass_bonus_, nclass_bonus_;
    Ints real_[C];
    AdaptiveState<C> state_;
    std::size_t stretch_ = kShortestStretch;
    std::size_t quiet_streak_ = kQuietBeforeStretch;  // samples fused one by one without a conflict
    // Predictions of W samples from window_first_: across_[c][j] holds model
    // c * W + j's, a lane per sample; window_[c][slot] sample slot's, a lane
    // per model.
    std::size_t window_first_ = static_cast<std::size_t>(-1) / 2;
    FlowRecord* current_ = nullptr;  // the record of the flow loaded last, if it has one
    Floats across_[C][W];
    Floats window_[C][W];
};

template <std::size_t C, bool kPrior, bool kFlows>
void run_as(RunArgs& args) {
    Run<C, kPrior, kFlows> run(args);
    try {
        run.run();
    } catch (...) {
        run.finish();
        throw;
    }
    run.finish();
}

template <std::size_t C>
void run_with(RunArgs& args) {
    if (args.prior_mode) {
        args.multi_flow ? run_as<C, true, true>(args) : run_as<C, true, false>(args);
    } else {
        args.multi_flow ? run_as<C, false, true>(args) : run_as<C, false, false>(args);
    }
}

}  // namespace

#define QELT_ENTRY_NAME(target) run_##target
#define QELT_ENTRY(target) QELT_ENTRY_NAME(target)

void QELT_ENTRY(QELT_TARGET)(RunArgs& args) {
    // The fewest vectors, in powers of two, that hold every model.
    const std::size_t vectors = (args.model_count + W - 1) / W;
    if (vectors <= 1) {
        run_with<1>(args);
    } else if (vectors <= 2) {
        run_with<2>(args);
    } else if (vectors <= 4) {
        run_with<4>(args);
    } else if (vectors <= 8) {
        run_with<8>(args);
    } else {
        run_with<kMaxVectors>(args);
    }
}

}  // namespace qelt::kernels
