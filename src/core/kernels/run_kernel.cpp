// The prediction run on flat state, compiled once per CPU target (QELT_TARGET,
// with QELT_LANES floats per vector). Every sample takes the steps of the
// plain per-sample path, from the same step functions, in the same order;
// vectors only put independent work side by side:
// - across samples, for what does not depend on the adaptive state
//   (kernels/block_pass.hpp), and in "trust" mode for the averaging fusions of
//   a group of samples (kernels/trust_groups.hpp);
// - across models, for one sample's trust update and fusion
//   (kernels/sample_path.hpp).
// This file holds the order in which they run: blocks, groups, stretches
// and flow switches.
//
// Everything here has internal linkage but the entry point: code shared with
// other translation units could end up built for the wrong CPU.
#include <cstddef>
#include <cstdint>

#include "kernels/block_pass.hpp"
#include "kernels/clean_flows.hpp"
#include "kernels/flow_switch.hpp"
#include "kernels/run_context.hpp"
#include "kernels/run_kernel.hpp"
#include "kernels/sample_path.hpp"
#include "kernels/trust_groups.hpp"

#if !defined(QELT_TARGET)
#error "compile once per target with QELT_TARGET and QELT_LANES"
#endif

namespace qelt::kernels {

namespace {

// "prior" mode tries a quiet stretch once samples have stayed quiet for a
// while (one that ends at once costs more than it saves), and only if it
// may run this long.
constexpr std::size_t kShortestStretch = 8;
constexpr std::size_t kQuietBeforeStretch = 2;

template <class Run>
void finish_samples(Run& run, std::size_t next, std::int64_t flow_id) {
    run.args.iteration = next;
    if constexpr (Run::kFlows) run.args.previous_flow_id = flow_id;
}

// A quiet stretch of "prior" mode from `sample`, when one is due; returns how
// many samples it fused (0: none).
template <class Run>
std::size_t try_prior_stretch(Run& run, std::size_t begin, std::size_t local, std::size_t length,
                              std::int64_t flow_id) {
    auto& s = run.state;
    const std::size_t sample = begin + local;
    if (s.conflicted_count != 0 || s.penalised != 0 || run.quiet_streak < kQuietBeforeStretch) return 0;
    const std::size_t wanted = stretch_length(run, sample, length - local, flow_id);
    if (wanted < kShortestStretch) return 0;
    const std::size_t fused = prior_stretch(run, sample, local, wanted);
    // Long stretches while samples stay quiet, short ones after a conflict.
    run.stretch = fused < wanted ? kShortestStretch : (run.stretch < kBlockSamples ? 2 * run.stretch : run.stretch);
    if (fused < wanted) run.quiet_streak = 0;
    if (fused > 0) {
        // Each further sample of the flow would have derived the modified
        // trust afresh.
        if (Run::kFlows && fused > 1) derive_modified_trust(run);
        finish_samples(run, sample + fused, flow_id);
    }
    return fused;
}

// Fuses the sample at `local` (with its flow's state), or a quiet stretch
// from there; returns how many samples it fused.
template <class Run>
std::size_t fuse_next(Run& run, std::size_t begin, std::size_t local, std::size_t length) {
    const std::size_t sample = begin + local;
    std::int64_t flow_id = 0;
    if constexpr (Run::kFlows) {
        // A declined sample's prefetch was made when it was declined.
        if (run.declined != sample) prefetch_flow_ahead(run.args.flows, run.args.flow_ids, sample, run.args.sample_count);
        flow_id = run.args.flow_ids[sample];
        switch_flow(run, sample);
    }
    if constexpr (Run::kPrior) {
        if (const std::size_t fused = try_prior_stretch(run, begin, local, length, flow_id)) return fused;
    }
    const bool quiet_before = run.state.conflicted_count == 0;
    const float probability = Run::kPrior ? prior_sample(run, sample, run.scratch.weighted[local])
                                          : trust_sample(run, sample, local);
    if constexpr (Run::kPrior) {
        const bool quiet = quiet_before && run.state.conflicted_count == 0 && run.state.penalised == 0;
        run.quiet_streak = quiet ? run.quiet_streak + 1 : 0;
    }
    run.state.last_probability = probability;
    run.emit(sample, probability);
    finish_samples(run, sample + 1, flow_id);
    return 1;
}

// Block by block: what the block's samples need before the adaptive steps,
// then its samples in order, in groups where "trust" mode can.
template <class Run>
void run_blocks(Run& run) {
    RunArgs& args = run.args;
    TrustRoutines<Run> trust{};
    if constexpr (!Run::kPrior) trust = trust_routines(run);
    while (args.iteration < args.sample_count) {
        const std::size_t begin = args.iteration;
        const std::size_t left = args.sample_count - begin;
        // Blocks lie where a run from the first sample puts them, also for a
        // run of flows that starts later (ensemble/regrouped_run.cpp).
        const std::size_t to_boundary = Run::kFlows ? kBlockSamples - begin % kBlockSamples : kBlockSamples;
        const std::size_t length = left < to_boundary ? left : to_boundary;
        if constexpr (Run::kPrior) {
            prepare_block(run, begin, length);
        } else {
            trust.prepare_block(run, begin, length);
        }
        std::size_t local = 0;
        while (local < length) {
            if constexpr (!Run::kPrior) {
                if (length - local >= W && continues_flow(run, begin + local)) {
                    if (const std::size_t quiet = fuse_quiet_groups(run, begin, local, length)) {
                        local += quiet;
                        continue;
                    }
                    if (!trust.fuse_group(run, begin + local, local)) {
                        for (std::size_t slot = 0; slot < W; ++slot) fuse_next(run, begin, local + slot, local + slot + 1);
                    }
                    local += W;
                    continue;
                }
            }
            if constexpr (Run::kFlows) {
                if (const std::size_t fused = fuse_clean_flows(run, begin, local, length)) {
                    local += fused;
                    continue;
                }
            }
            local += fuse_next(run, begin, local, length);
        }
        run.flush_counters();
    }
}

// Puts the run's state back where the caller reads it however the run ends,
// also when filing after an error fails in turn.
template <class Run>
struct Finished {
    Run& run;
    ~Finished() { run.finish(); }
};

template <std::size_t C, bool kPrior, bool kFlows>
void run_as(RunArgs& args) {
    Run<C, kPrior, kFlows> run(args);
    run.stretch = kShortestStretch;
    run.quiet_streak = kQuietBeforeStretch;
    const Finished<Run<C, kPrior, kFlows>> finished{run};
    try {
        run_blocks(run);
    } catch (...) {
        if constexpr (kFlows) file_before_error(run);
        throw;
    }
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
