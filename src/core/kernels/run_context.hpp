// What a kernel's run works with: the arguments, the models' settings and
// adaptive state in lanes, and the window of predictions it reads them
// from. The roles that work on it (kernels/*.hpp) take it as their first
// argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/model_lanes.hpp"
#include "kernels/run_kernel.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"
#include "steps/settings.hpp"

namespace qelt::kernels {
namespace {

// The predictions of W samples from `first`: `across[c][j]` holds model
// c * W + j's, a lane per sample; `rows[c][slot]` sample first + slot's, a
// lane per model.
template <std::size_t C>
struct Window {
    std::size_t first = static_cast<std::size_t>(-1) / 2;  // none loaded
    Floats across[C][W];
    Floats rows[C][W];

    void load_from(const float* const* caches, std::size_t n, std::size_t sample) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t j = 0; j < W; ++j) {
                const std::size_t i = c * W + j;
                across[c][j] = i < n ? load(caches[i] + sample) : Floats{};
                rows[c][j] = across[c][j];
            }
            transpose(rows[c]);
        }
        first = sample;
    }
    bool holds(std::size_t sample) const { return sample - first < W; }
};

template <std::size_t kVectors, bool kPriorMode, bool kWithFlows>
struct Run {
    static constexpr std::size_t C = kVectors;
    static constexpr bool kPrior = kPriorMode;
    static constexpr bool kFlows = kWithFlows;
    static constexpr std::size_t kRow = C * W;  // lanes of one sample's model vectors

    RunArgs& args;
    const ModelColumns& columns;
    const RunScratch& scratch;
    const std::size_t n;
    const float model_total;
    const steps::PenaltySettings penalty_settings;
    ModelLanes<C> trust_b, trust_d, trust_u, pclass_bonus, nclass_bonus;
    Ints real[C];  // the lanes that hold a model
    bool dogmatic = false;  // some model's trust is dogmatic (no uncertainty)
    AdaptiveState<C> state;
    Window<C> window;
    // "prior" mode's quiet stretches: how long the next may be, and how many
    // samples have been fused one by one without a conflict.
    std::size_t stretch;
    std::size_t quiet_streak;
    // The modified trust of a flow with no model in penalty (the trust
    // shifted by none) and its most trusted model, worked out once.
    ModelLanes<C> clean_b, clean_d;
    int clean_trusted = -1;
    bool clean_known = false;
    FlowRecord* current = nullptr;  // the record of the flow loaded last, if it has one
    // A sample that the clean-flow path turned down, and its flow's record,
    // found while the table stood as it stands: the flow switch that follows
    // needs no second probe.
    std::size_t declined = static_cast<std::size_t>(-1);
    FlowRecord* declined_record = nullptr;
    // With flows: what the latest trust update of one sample found, and its
    // sample, for a fusion that fails after it (kernels/flow_switch.hpp).
    struct {
        steps::PenaltyState<ModelLanes<C>> penalties;
        std::int32_t conflicted_count;
        std::size_t sample = static_cast<std::size_t>(-1);
    } before_update;

    explicit Run(RunArgs& run_args)
        : args(run_args),
          columns(run_args.columns),
          scratch(run_args.scratch),
          n(run_args.model_count),
          model_total(static_cast<float>(n)),
          penalty_settings(steps::penalty_settings(run_args.settings)) {
        // The scratch rows must hold this kernel's vectors of models.
        if (kRow > args.padded_count) __builtin_trap();
        trust_b.load_from(columns.trust_b);
        trust_d.load_from(columns.trust_d);
        trust_u.load_from(columns.trust_u);
        pclass_bonus.load_from(columns.pclass_bonus);
        nclass_bonus.load_from(columns.nclass_bonus);
        for (std::size_t c = 0; c < C; ++c) {
            real[c] = lane_index(c * W) < static_cast<std::int32_t>(n);
            // Padding lanes read as trust that is not dogmatic, so that
            // models with none skip the dogmatic shift.
            trust_u.v[c] = steps::select(real[c], trust_u.v[c], splat<Floats>(1.0f));
            dogmatic = dogmatic || any_of(trust_u.v[c] == 0.0f);
        }
        AdaptiveState<C>& s = state;
        steps::penalty_fields([](const char*, ModelLanes<C>& lanes, const float* column) { lanes.load_from(column); },
                              s.penalties, columns.penalty);
        s.modified_b.load_from(columns.modified_b);
        s.modified_d.load_from(columns.modified_d);
        for (steps::ConflictCounters<Ints>& counters : s.counters) counters = no_conflicts();
        s.last_probability = args.last_probability;
        s.base_rate = args.base_rate;
        s.base_rate_set = false;
        s.conflicted_count = args.conflicted_count;
        s.trusted = -1;
        s.trusted_known = false;
        s.derived = false;
        s.settled = false;
        s.count_penalised();
        // The gathered predictions' padding lanes stay zero.
        for (std::size_t i = n; i < kRow; ++i) scratch.lanes[i] = 0.0f;
    }

    // The sample's predictions as model vectors, from a window of W samples
    // read a vector per model and transposed.
    ModelLanes<C> predictions_at(std::size_t sample) {
        ModelLanes<C> p;
        if (!window.holds(sample)) {
            if (sample + W > args.sample_count) {
                // The run's last samples: one element per model.
                float* gathered = scratch.lanes;
                for (std::size_t i = 0; i < n; ++i) gathered[i] = columns.caches[i][sample];
                p.load_from(gathered);
                return p;
            }
            window.load_from(columns.caches, n, sample);
        }
        for (std::size_t c = 0; c < C; ++c) p.v[c] = window.rows[c][sample - window.first];
        return p;
    }

    void emit(std::size_t sample, float probability) const {
        if (args.probabilities != nullptr) {
            args.probabilities[sample] = probability;
        } else {
            args.labels[sample] = steps::label_of(probability);
        }
    }

    // This call's conflict counters, added to the totals.
    void flush_counters() {
        for (std::size_t i = 0; i < n; ++i) {
            const steps::ConflictCounters<Ints>& lanes = state.counters[i / W];
            const std::size_t l = i % W;
            columns.pcumulative_conflict[i] += lanes.class_1[l];
            columns.pconflict_TP[i] += lanes.true_positive[l];
            columns.ncumulative_conflict[i] += lanes.class_0[l];
            columns.nconflict_TN[i] += lanes.true_negative[l];
        }
        for (steps::ConflictCounters<Ints>& counters : state.counters) counters = no_conflicts();
    }

    // The state back where the caller reads it; also when an error ends the run.
    void finish() {
        const AdaptiveState<C>& s = state;
        steps::penalty_fields([](const char*, const ModelLanes<C>& lanes, float* column) { lanes.store_to(column); },
                              s.penalties, columns.penalty);
        s.modified_b.store_to(columns.modified_b);
        s.modified_d.store_to(columns.modified_d);
        flush_counters();
        args.last_probability = s.last_probability;
        args.base_rate = s.base_rate;
        args.base_rate_set = args.base_rate_set || s.base_rate_set;
        args.conflicted_count = s.conflicted_count;
    }
};

}  // namespace
}  // namespace qelt::kernels
