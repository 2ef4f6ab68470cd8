// What a run kernel works on: a prediction run's adaptive state in flat
// arrays, one per field and indexed by model, its inputs and outputs, and its
// scratch. The kernels are compiled once per CPU target, so this header holds
// plain data and declarations only: no inline code that a kernel's
// translation unit could share with the rest of the library. A kernel calls
// nothing but the steps and the flow table's out-of-line growth.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flows/flow_slots.hpp"
#include "steps/penalty.hpp"
#include "steps/settings.hpp"

namespace qelt::kernels {

// A kernel holds every model's state in at most this many vectors; a run
// with more models than that takes the plain steps.
inline constexpr std::size_t kMaxVectors = 16;
// Model arrays are padded to a power of two, at least the widest vector.
inline constexpr std::size_t kMaxLanes = 16;
// The fewest models the automatic choice runs on AVX-512 (kernels/targets.cpp):
// with fewer, its vectors only add empty lanes to AVX2's.
inline constexpr std::size_t kAvx512FewestModels = 9;
// Samples prepared together before they are fused one by one.
inline constexpr std::size_t kBlockSamples = 256;
// Bit sets of a block by sample: one per sample and vector of models, its
// models' bits in the low half and a second set in the high half.
inline constexpr std::size_t kBlockBits = kMaxVectors * kBlockSamples;
inline constexpr unsigned kSecondHalf = 16;
static_assert(kMaxLanes <= kSecondHalf);

// One entry per model (padding entries stay zero).
struct ModelColumns {
    // Constant during a run.
    const float* trust_b;
    const float* trust_d;
    const float* trust_u;
    const float* pclass_bonus;
    const float* nclass_bonus;
    const float* weight;  // prior weights
    const float* const* caches;
    // Adaptive.
    steps::PenaltyState<float*> penalty;
    float* modified_b;
    float* modified_d;
    // This call's conflict counters.
    std::int64_t* pcumulative_conflict;
    std::int64_t* pconflict_TP;
    std::int64_t* ncumulative_conflict;
    std::int64_t* nconflict_TN;
};

// Scratch sized by the classifier for the padded model count.
struct RunScratch {
    float* weighted;             // kBlockSamples: weighted fusion's belief per sample
    std::uint8_t* any_conflict;  // kBlockSamples: whether any model conflicts ("prior" mode)
    // kBlockBits, "trust" mode: which models conflict on a sample, and (second
    // half) which predict class 1.
    std::uint32_t* model_bits;
    float* reference;            // kBlockSamples
    float* spread;               // kBlockSamples: sum, then average, of the conflicts
    float* probability;          // kBlockSamples: a quiet stretch's probabilities ("prior" mode)
    float* lanes;                // 4 x padded: per-model values of one sample
    float* group;                // 2 x padded x kMaxLanes: a group's fusions
};

struct RunArgs {
    // Configuration.
    std::size_t model_count;
    std::size_t padded_count;
    bool prior_mode;  // otherwise "trust" mode
    bool compare_to_true_labels;
    bool multi_flow;
    steps::Settings settings;
    float base_rate_weight;

    // Inputs and outputs; exactly one output is set.
    std::size_t sample_count;
    const std::uint8_t* true_labels;
    const std::int64_t* flow_ids;
    float* probabilities;
    std::uint8_t* labels;

    ModelColumns columns;
    RunScratch scratch;
    FlowTableView flows;

    // The classifier's state, read at the start and written back on return,
    // also when an error ends the run.
    float last_probability;
    float base_rate;          // of the information opinions (model 0's decides)
    bool base_rate_set;       // the run has set every model's base rate
    bool trust_copied;        // a fresh flow copied every trust into the modified trust
    std::int32_t conflicted_count;
    std::int64_t previous_flow_id;
    std::size_t iteration;    // samples finished
    std::int64_t flow_clock;  // the sample clock at this call's first sample

    // Where new flows and their model entries go.
    FlowTable* flow_table;
};

// Each runs `args` to its end or to an error; at most kMaxVectors vectors of
// models (kernels/targets.hpp tells how many lanes a vector has).
void run_sse2(RunArgs& args);
void run_avx2(RunArgs& args);
void run_avx512(RunArgs& args);

}  // namespace qelt::kernels
