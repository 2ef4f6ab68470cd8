// The prediction run on flat state, compiled once per CPU target (QELT_TARGET,
// with QELT_LANES floats per vector). Every sample takes the same single-
// precision steps in the same order as the plain per-sample steps; vectors
// only put independent work side by side:
// - across samples, for what does not depend on the adaptive state: the
//   weighted-fusion belief, and in "trust" mode the reference and the
//   conflict test; in "prior" mode, stretches in which no model is in
//   penalty are fused ahead and checked afterwards;
// - across models, for one sample's trust update and averaging fusion, with
//   selects instead of branches, the models' state held in registers.
// Sums over models stay in registration order, one lane at a time.
//
// Everything here has internal linkage but the entry point: code shared with
// other translation units could end up built for the wrong CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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
inline Ints load(const std::int32_t* from) {
    Ints v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}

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

inline std::uint32_t pattern(float x) {
    std::uint32_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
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

template <std::size_t C>
class Run {
public:
    static constexpr std::size_t kRow = C * W;  // lanes per sample in the scratch rows

    explicit Run(RunArgs& args)
        : a_(args), m_(args.columns), s_(args.scratch), n_(args.model_count), model_total_(static_cast<float>(n_)) {
        trust_b_.load_from(m_.trust_b);
        trust_d_.load_from(m_.trust_d);
        trust_u_.load_from(m_.trust_u);
        pclass_bonus_.load_from(m_.pclass_bonus);
        nclass_bonus_.load_from(m_.nclass_bonus);
        count_.load_from(m_.conflict_count);
        bonus_.load_from(m_.bonus);
        penalty_.load_from(m_.curr_penalty);
        modified_b_.load_from(m_.modified_b);
        modified_d_.load_from(m_.modified_d);
        for (std::size_t c = 0; c < C; ++c) {
            real_[c] = lane_index(c * W) < static_cast<std::int32_t>(n_);
            for (std::size_t k = 0; k < 4; ++k) counters_[k][c] = Ints{};
        }
        count_penalised();
    }

    void run() {
        while (a_.iteration < a_.sample_count) {
            const std::size_t begin = a_.iteration;
            const std::size_t length =
                a_.sample_count - begin < kBlockSamples ? a_.sample_count - begin : kBlockSamples;
            prepare_block(begin, length);
            std::size_t local = 0;
            while (local < length) {
                const std::size_t sample = begin + local;
                std::int64_t flow_id = 0;
                if (a_.multi_flow) {
                    constexpr std::size_t kPrefetchDistance = 16;
                    if (sample + kPrefetchDistance < a_.sample_count) {
                        prefetch_flow(a_.flow_ids[sample + kPrefetchDistance]);
                    }
                    flow_id = a_.flow_ids[sample];
                    switch_flow(flow_id);
                }
                const std::size_t wanted =
                    a_.prior_mode && a_.conflicted_count == 0 && penalised_ == 0 ? stretch_length(sample, length - local, flow_id) : 0;
                if (wanted >= kShortestStretch) {
                    const std::size_t fused = prior_stretch(begin, local, wanted);
                    // Each further sample of the flow would have derived the
                    // modified trust afresh.
                    if (fused > 1) derive_modified_trust();
                    local += fused;
                    a_.iteration = begin + local;
                    if (a_.multi_flow && fused > 0) a_.previous_flow_id = flow_id;
                    // Long stretches while samples stay quiet, short ones after a conflict.
                    stretch_ = fused < wanted ? kShortestStretch
                                              : (stretch_ < kBlockSamples ? 2 * stretch_ : stretch_);
                    if (fused > 0) continue;
                }
                const float probability = a_.prior_mode ? prior_sample(begin, local) : trust_sample(begin, local);
                a_.last_probability = probability;
                emit(sample, probability);
                if (a_.multi_flow) a_.previous_flow_id = flow_id;
                ++local;
                a_.iteration = begin + local;
            }
            flush_counters();
        }
    }

    // The state back into the flat arrays, and the block's conflict
    // counters; also when an error ends the run.
    void finish() {
        count_.store_to(m_.conflict_count);
        bonus_.store_to(m_.bonus);
        penalty_.store_to(m_.curr_penalty);
        modified_b_.store_to(m_.modified_b);
        modified_d_.store_to(m_.modified_d);
        flush_counters();
    }

private:
    static constexpr std::size_t kShortestStretch = 8;

    // How many samples a quiet stretch from `sample` may cover: up to the end
    // of the block, or of this flow's consecutive samples.
    std::size_t stretch_length(std::size_t sample, std::size_t left_in_block, std::int64_t flow_id) const {
        const std::size_t most = left_in_block < stretch_ ? left_in_block : stretch_;
        if (!a_.multi_flow) return most;
        std::size_t same = 1;
        while (same < most && a_.flow_ids[sample + same] == flow_id) ++same;
        return same;
    }

    void flush_counters() {
        std::int64_t* totals[4] = {m_.pcumulative_conflict, m_.pconflict_TP, m_.ncumulative_conflict,
                                   m_.nconflict_TN};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t i = 0; i < n_; ++i) totals[k][i] += counters_[k][i / W][i % W];
            for (std::size_t c = 0; c < C; ++c) counters_[k][c] = Ints{};
        }
    }

    void count_penalised() {
        penalised_ = 0;
        for (std::size_t c = 0; c < C; ++c) penalised_ += count_of(count_.v[c] != 0.0f);
    }

    void emit(std::size_t sample, float probability) {
        if (a_.probabilities != nullptr) {
            a_.probabilities[sample] = probability;
        } else {
            a_.labels[sample] = label_of(probability);
        }
    }

    // What the samples of a block need before the adaptive steps: the belief
    // of weighted fusion, the predictions sample by sample and, in "trust"
    // mode, each model's conflict.
    void prepare_block(std::size_t begin, std::size_t length) {
        float* __restrict weighted = s_.weighted;
        float* __restrict transposed = s_.transposed;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            const float w = m_.weight[i];
            if (i == 0) {
                for (std::size_t t = 0; t < length; ++t) weighted[t] = 0.0f + p[t] * w;
            } else {
                for (std::size_t t = 0; t < length; ++t) weighted[t] = weighted[t] + p[t] * w;
            }
            for (std::size_t t = 0; t < length; ++t) transposed[t * kRow + i] = p[t];
        }
        if (!a_.prior_mode) mark_trust_conflicts(begin, length);
    }

    void mark_trust_conflicts(std::size_t begin, std::size_t length) {
        float* __restrict reference = s_.reference;
        float* __restrict spread = s_.spread;
        std::uint8_t* __restrict any = s_.any_conflict;
        std::int32_t* __restrict conflicts = s_.conflicts;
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
        for (std::size_t t = 0; t < length; ++t) any[t] = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const float* __restrict p = m_.caches[i] + begin;
            for (std::size_t t = 0; t < length; ++t) {
                const bool conflict = (__builtin_fabsf(p[t] - reference[t]) - spread[t]) > threshold;
                conflicts[t * kRow + i] = conflict ? -1 : 0;
                any[t] |= conflict;
            }
        }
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
        float previous = a_.last_probability;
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
            a_.base_rate = reference[fused - 1];
            a_.base_rate_set = true;
            a_.last_probability = probability[fused - 1];
        }
        return fused;
    }

    ModelLanes<C> predictions_of(std::size_t local) const {
        ModelLanes<C> p;
        p.load_from(s_.transposed + local * kRow);
        return p;
    }

    float prior_sample(std::size_t begin, std::size_t local) {
        const ModelLanes<C> p = predictions_of(local);
        const float previous = a_.last_probability;
        a_.base_rate = previous;
        a_.base_rate_set = true;
        // The reference is the previous probability.
        ModelLanes<C> distance;
        const Floats reference = splat(previous);
        for (std::size_t c = 0; c < C; ++c) distance.v[c] = magnitude(p.v[c] - reference);
        float* lanes = s_.lanes;
        distance.store_to(lanes);
        float sum = 0.0f;
        for (std::size_t i = 0; i < n_; ++i) sum += lanes[i];
        const Floats average = splat(sum / model_total_);
        const Floats threshold = splat(a_.conflict_threshold);
        Ints conflict[C];
        for (std::size_t c = 0; c < C; ++c) conflict[c] = ((distance.v[c] - average) > threshold) & real_[c];
        update_trust(p, begin + local, conflict);
        return fuse(p, s_.weighted[local]);
    }

    float trust_sample(std::size_t begin, std::size_t local) {
        if (!trusted_known_) {
            trusted_ = most_trusted();
            trusted_known_ = true;
        }
        // With every modified trust NaN no model is most trusted; the base
        // rate then stays as it is.
        if (trusted_ >= 0) {
            a_.base_rate = s_.transposed[local * kRow + static_cast<std::size_t>(trusted_)];
            a_.base_rate_set = true;
        }
        if (a_.conflicted_count == 0 && penalised_ == 0 && s_.any_conflict[local] == 0) {
            return a_.base_rate * a_.base_rate_weight + s_.weighted[local];
        }
        const ModelLanes<C> p = predictions_of(local);
        Ints conflict[C];
        for (std::size_t c = 0; c < C; ++c) conflict[c] = load(s_.conflicts + local * kRow + c * W);
        if (update_trust(p, begin + local, conflict)) trusted_known_ = false;
        return fuse(p, s_.weighted[local]);
    }

    int most_trusted() const {
        float* lanes = s_.lanes;
        modified_b_.store_to(lanes);
        float best = -1.0f;
        int index = -1;
        for (std::size_t i = 0; i < n_; ++i) {
            const bool better = lanes[i] > best;
            best = better ? lanes[i] : best;
            index = better ? static_cast<int>(i) : index;
        }
        return index;
    }

    // One sample's trust update of every model: a conflicting model's count
    // rises by one and its penalty is set anew; a model in penalty that does
    // not conflict recovers by the restore speed. True when any changed.
    bool update_trust(const ModelLanes<C>& p, std::size_t sample, const Ints (&conflict)[C]) {
        Ints in_penalty[C];
        Ints any_active = Ints{};
        for (std::size_t c = 0; c < C; ++c) {
            in_penalty[c] = count_.v[c] != 0.0f;  // NaN too
            any_active |= conflict[c] | in_penalty[c];
        }
        if (bits_of(any_active) == 0) return false;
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
            const Floats count = count_.v[c];
            const Ints class_1 = p.v[c] >= 0.5f;
            const Floats recovered = speed > count ? count - count : count - speed;
            const Floats next = conflicting ? count + 1.0f : recovered;
            const Floats gross = (next * max_penalty) / (next + softness);
            const Floats old_bonus = bonus_.v[c];
            const Floats side_bonus = class_1 ? pclass_bonus_.v[c] : nclass_bonus_.v[c];
            const Ints ended = ~conflicting & (next == 0.0f);
            const Floats bonus = conflicting ? side_bonus : (ended ? zero : old_bonus);
            const Floats penalty = conflicting ? gross - side_bonus : (ended ? zero : gross - old_bonus);
            Floats modified_b;
            Floats modified_d;
            modify_trust(c, penalty, modified_b, modified_d);
            count_.v[c] = active ? next : count;
            bonus_.v[c] = active ? bonus : old_bonus;
            penalty_.v[c] = active ? penalty : penalty_.v[c];
            modified_b_.v[c] = active ? modified_b : modified_b_.v[c];
            modified_d_.v[c] = active ? modified_d : modified_d_.v[c];
            entered += count_of(conflicting & (count == 0.0f));
            left += count_of(ended & in_penalty[c]);
            const Ints positive = conflicting & class_1;
            const Ints negative = conflicting & ~class_1;
            counters_[0][c] -= positive;
            counters_[1][c] -= positive & truth;
            counters_[2][c] -= negative;
            counters_[3][c] -= negative & falsehood;
        }
        a_.conflicted_count += entered - left;
        count_penalised();
        return true;
    }

    // The trust of chunk c shifted by `offset`, clamped to [-d, b] testing
    // the upper bound first; dogmatic trust moves 0.05 further, added in
    // double precision.
    void modify_trust(std::size_t c, Floats offset, Floats& out_b, Floats& out_d) const {
        const Floats trust_b = trust_b_.v[c];
        const Floats trust_d = trust_d_.v[c];
        const Floats lower = -trust_d;
        Floats shift = offset > trust_b ? trust_b : (lower > offset ? lower : offset);
        const Floats shifted =
            __builtin_convertvector(__builtin_convertvector(shift, Doubles) + 0.05, Floats);
        shift = trust_u_.v[c] == 0.0f ? shifted : shift;
        out_b = trust_b - shift;
        out_d = trust_d + shift;
    }

    void derive_modified_trust() {
        if (derived_) return;
        for (std::size_t c = 0; c < C; ++c) {
            Floats modified_b;
            Floats modified_d;
            modify_trust(c, penalty_.v[c], modified_b, modified_d);
            modified_b_.v[c] = real_[c] ? modified_b : Floats{};
            modified_d_.v[c] = real_[c] ? modified_d : Floats{};
        }
        derived_ = true;
        trusted_known_ = false;
    }

    // Weighted fusion while no model is in penalty, averaging fusion of the
    // discounted opinions otherwise.
    float fuse(const ModelLanes<C>& p, float weighted) {
        if (a_.conflicted_count == 0) return a_.base_rate * a_.base_rate_weight + weighted;
        float* uncertainty = s_.lanes;
        float* belief = s_.lanes + kRow;
        float* others = s_.lanes + 2 * kRow;
        for (std::size_t c = 0; c < C; ++c) {
            const Floats trust = modified_b_.v[c];
            const Floats b = trust * p.v[c];
            const Floats d = (1.0f - p.v[c]) * trust;
            store(belief + c * W, b);
            store(uncertainty + c * W, (1.0f - b) - d);
        }
        // Each model's product of the other uncertainties, left to right:
        // its own lane multiplies by one instead.
        const Floats one = splat(1.0f);
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t first = c * W;
            const std::size_t own_end = first + W < n_ ? first + W : n_;
            const Ints index = lane_index(first);
            Floats product = one;
            std::size_t k = 0;
            for (; k < first && k < n_; ++k) product = product * splat(uncertainty[k]);
            for (; k < own_end; ++k) {
                product = product * (index == static_cast<std::int32_t>(k) ? one : splat(uncertainty[k]));
            }
            for (; k < n_; ++k) product = product * splat(uncertainty[k]);
            store(others + first, product);
        }
        float all = 1.0f;
        float total = 0.0f;
        float weighted_belief = 0.0f;
        for (std::size_t i = 0; i < n_; ++i) {
            all = all * uncertainty[i];
            total = total + others[i];
            weighted_belief = weighted_belief + others[i] * belief[i];
        }
        float fused_b = 0.0f;
        float fused_u = 0.0f;
        bool valid = false;
        if (total != 0.0f) {
            fused_b = weighted_belief / total;
            fused_u = (all * model_total_) / total;
            const float fused_d = __builtin_fabsf((1.0f - fused_b) - fused_u);
            valid = is_valid_opinion(fused_b, fused_d, fused_u, 0.0f);
        }
        // 0/0, or an invalid opinion: the plain fusion rescues it or throws.
        if (!valid) a_.fuse_slowly(a_.owner, belief, uncertainty, &fused_b, &fused_u);
        return a_.base_rate * fused_u + fused_b;
    }

    // Flows. The state of the previous sample's flow is filed and the
    // sample's own flow's loaded; a flow not seen yet starts afresh.
    void prefetch_flow(std::int64_t flow_id) const {
        __builtin_prefetch(a_.flows.records + flow_home(flow_id, a_.flows.mask) * a_.flows.stride);
    }

    void switch_flow(std::int64_t flow_id) {
        if (flow_id == a_.previous_flow_id) {
            // Filing the state and loading it back changes nothing but the
            // modified trust, which loading derives afresh.
            derive_modified_trust();
            return;
        }
        file_flow(a_.previous_flow_id);
        FlowHeader* record = flow_probe(a_.flows, flow_id);
        if (record->occupied == 0) {
            start_flow();
        } else {
            load_flow(record);
        }
    }

    bool clean() const {
        Ints bits = Ints{};
        for (std::size_t c = 0; c < C; ++c) {
            bits |= reinterpret_cast<Ints>(count_.v[c]) | reinterpret_cast<Ints>(bonus_.v[c]) |
                    reinterpret_cast<Ints>(penalty_.v[c]);
        }
        return bits_of(bits != 0) == 0;
    }

    void file_flow(std::int64_t flow_id) {
        FlowHeader* record = flow_probe(a_.flows, flow_id);
        if (record->occupied == 0) record = a_.file_flow(a_.owner, flow_id, &a_.flows);  // may move the table
        record->last_probability = a_.last_probability;
        record->conflicted_count = a_.conflicted_count;
        // Most flows have no model in penalty: their entries need no copy.
        record->clean = clean() ? 1 : 0;
        if (record->clean != 0) return;
        float* lanes = s_.lanes;
        float* entries = flow_counts(record);
        const auto file = [&](const ModelLanes<C>& field, std::size_t at) {
            field.store_to(lanes);
            __builtin_memcpy(entries + at * n_, lanes, n_ * sizeof(float));
        };
        file(count_, 0);
        file(bonus_, 1);
        file(penalty_, 2);
    }

    void load_flow(FlowHeader* record) {
        a_.last_probability = record->last_probability;
        a_.conflicted_count = record->conflicted_count;
        if (record->clean != 0) {
            if (penalised_ == 0 && clean() && derived_) return;  // the same state, to the bit
            count_ = bonus_ = penalty_ = ModelLanes<C>{};
        } else {
            float* lanes = s_.lanes;
            const float* entries = flow_counts(record);
            for (std::size_t i = n_; i < kRow; ++i) lanes[i] = 0.0f;
            const auto load_field = [&](ModelLanes<C>& field, std::size_t at) {
                __builtin_memcpy(lanes, entries + at * n_, n_ * sizeof(float));
                field.load_from(lanes);
            };
            load_field(count_, 0);
            load_field(bonus_, 1);
            load_field(penalty_, 2);
        }
        count_penalised();
        derived_ = false;
        derive_modified_trust();
    }

    void start_flow() {
        constexpr float kFreshPrior = 0.49f;
        a_.last_probability = kFreshPrior;
        a_.base_rate = kFreshPrior;
        a_.base_rate_set = true;
        count_ = bonus_ = penalty_ = ModelLanes<C>{};
        modified_b_ = trust_b_;
        modified_d_ = trust_d_;
        a_.trust_copied = true;
        a_.conflicted_count = 0;
        penalised_ = 0;
        derived_ = false;
        trusted_known_ = false;
    }

    RunArgs& a_;
    const ModelColumns& m_;
    const RunScratch& s_;
    const std::size_t n_;
    const float model_total_;
    ModelLanes<C> trust_b_, trust_d_, trust_u_, pclass_bonus_, nclass_bonus_;
    ModelLanes<C> count_, bonus_, penalty_, modified_b_, modified_d_;
    Ints real_[C];
    Ints counters_[4][C];  // pcumulative, pconflict_TP, ncumulative, nconflict_TN
    std::size_t stretch_ = kShortestStretch;
    int penalised_ = 0;  // models whose conflict count is not zero
    int trusted_ = -1;
    bool trusted_known_ = false;
    bool derived_ = false;  // modified trust = trust shifted by the penalty, every model
};

template <std::size_t C>
void run_with(RunArgs& args) {
    Run<C> run(args);
    try {
        run.run();
    } catch (...) {
        run.finish();
        throw;
    }
    run.finish();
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
