// A prediction run's adaptive state in flat arrays, one per field and indexed
// by model, as the run kernels work on it: loaded from the model records at
// the start of a run and written back into them at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/run_kernel.hpp"
#include "steps/penalty.hpp"

namespace qelt {

class QELT;

class RunState {
public:
    // Sizes every array for `model_count` models; the only allocation.
    void resize(std::size_t model_count);

    // The kernel's view of the classifier, its models and `output`.
    kernels::RunArgs load(QELT& classifier, std::size_t sample_count, float* probabilities,
                          std::uint8_t* labels);
    // The adaptive state, counters and position back into the records.
    void store(QELT& classifier, const kernels::RunArgs& args) const;
    // The adaptive state and counters in the arrays, kept and made so again
    // (for samples that must be taken again in another order).
    void set_aside();
    void put_back();

private:
    template <class Visit>
    void with_kept(Visit visit);

    std::size_t model_count_ = 0;
    std::size_t padded_ = 0;
    // Per model, padded.
    std::vector<float> trust_b_, trust_d_, trust_u_, pclass_bonus_, nclass_bonus_, weight_;
    std::vector<const float*> caches_;
    steps::PenaltyState<std::vector<float>> penalty_;
    std::vector<float> modified_b_, modified_d_;
    std::vector<std::int64_t> pcumulative_, ptp_, ncumulative_, ntn_;
    steps::PenaltyState<std::vector<float>> kept_penalty_;
    std::vector<float> kept_modified_b_, kept_modified_d_;
    std::vector<std::int64_t> kept_pcumulative_, kept_ptp_, kept_ncumulative_, kept_ntn_;
    // Scratch.
    std::vector<float> weighted_, reference_, spread_, probability_, lanes_, group_;
    std::vector<std::uint8_t> any_conflict_;
    std::vector<std::uint32_t> model_bits_;
};

}  // namespace qelt
