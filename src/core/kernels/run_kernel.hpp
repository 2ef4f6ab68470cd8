// What a run kernel works on: a prediction run's adaptive state in flat
// arrays, one per field and indexed by model, its inputs and outputs, and its
// scratch. The kernels are compiled once per CPU target, so this header holds
// plain data and declarations only: no inline code that a kernel's
// translation unit could share with the rest of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelt::kernels {

// A kernel holds every model's state in at most this many vectors; a run
// with more models than that takes the plain steps.
inline constexpr std::size_t kMaxVectors = 16;
// Model arrays are padded to a power of two, at least the widest vector.
inline constexpr std::size_t kMaxLanes = 16;
// Samples prepared together before they are fused one by one.
inline constexpr std::size_t kBlockSamples = 256;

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
    float* conflict_count;
    float* bonus;
    float* curr_penalty;
    float* modified_b;
    float* modified_d;
    // This call's conflict counters.
    std::int64_t* pcumulative_conflict;
    std::int64_t* pconflict_TP;
    std::int64_t* ncumulative_conflict;
    std::int64_t* nconflict_TN;
};

// Saved adaptive state per flow: a compact record per flow in the slots of an
// open-addressing table and, for a flow that had a model in penalty when it
// was last filed, the models' conflict counts, bonuses and penalties in a
// pool beside it (3 x model count floats per flow).
struct FlowRecord {
    std::int64_t flow_id;
    std::int64_t last_seen;  // the flow's latest sample, on the classifier's sample clock
    float last_probability;
    std::int32_t conflicted_count;
    std::uint32_t flags;    // kFlowOccupied, kFlowClean
    std::uint32_t entries;  // 1 + the index of its entries in the pool; 0: none yet
};
inline constexpr std::uint32_t kFlowOccupied = 1;
inline constexpr std::uint32_t kFlowClean = 2;  // every model entry is zero, whatever the pool holds

struct FlowTableView {
    FlowRecord* records;
    std::size_t mask;  // record count - 1, a power of two
    float* pool;
};

// Where a flow's probe starts. Fibonacci hashing spreads consecutive ids over
// the table. (Internal linkage: see the top of this file.)
[[maybe_unused]] static inline std::size_t flow_home(std::int64_t flow_id, std::size_t mask) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(flow_id) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

// The record of `flow_id`, or the empty slot where it belongs.
[[maybe_unused]] static inline FlowRecord* flow_probe(const FlowTableView& table, std::int64_t flow_id) {
    std::size_t index = flow_home(flow_id, table.mask);
    for (;;) {
        FlowRecord* record = table.records + index;
        if ((record->flags & kFlowOccupied) == 0 || record->flow_id == flow_id) return record;
        index = (index + 1) & table.mask;
    }
}

// Scratch sized by the classifier for the padded model count.
struct RunScratch {
    float* weighted;             // kBlockSamples: weighted fusion's belief per sample
    std::uint8_t* any_conflict;  // kBlockSamples: whether any model conflicts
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
    float conflict_threshold;
    float max_penalty;
    float b;
    float trust_restore_speed;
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

    // Baseline code for what the kernels leave to it.
    void* owner;
    // Averaging fusion of the given beliefs and uncertainties when the
    // product form gives 0/0 or an invalid opinion: rescues or throws.
    void (*fuse_slowly)(void* owner, const float* beliefs, const float* uncertainties,
                        float* fused_b, float* fused_u);
    // The flow's record, added (and the table grown, `view` with it) when it
    // has none.
    FlowRecord* (*add_flow)(void* owner, std::int64_t flow_id, FlowTableView* view);
    // The entries of a record that has none yet (the pool may move: `view`).
    float* (*add_flow_entries)(void* owner, FlowRecord* record, FlowTableView* view);
};

// Each runs `args` to its end or to an error; at most kMaxVectors vectors of
// models (kernels/targets.hpp tells how many lanes a vector has).
void run_sse2(RunArgs& args);
void run_avx2(RunArgs& args);
void run_avx512(RunArgs& args);

}  // namespace qelt::kernels
