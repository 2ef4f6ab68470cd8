// QELT: the ensemble classifier. Configuration, model registry, the state the
// per-sample pipeline carries, per-flow saved states and diagnostic matrices.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ensemble/array_ref.hpp"
#include "ensemble/classifier_snapshot.hpp"
#include "ensemble/diagnostic_record.hpp"
#include "ensemble/model.hpp"
#include "ensemble/run_state.hpp"
#include "flows/flow_groups.hpp"
#include "flows/flow_table.hpp"
#include "kernels/targets.hpp"
#include "opinion/opinion.hpp"
#include "steps/penalty.hpp"
#include "steps/settings.hpp"

namespace qelt {

// What keeps a registered model record alive while the registry refers to
// it: a handle that `QELT::lifeline_of` gives for the record (the Python
// object that owns it, in the binding), released when the record leaves the
// registry. Empty when the caller keeps its records alive itself.
using Lifeline = std::shared_ptr<void>;

// The settings and the state that carries from call to call are the members
// of its base, ClassifierValues (ensemble/classifier_snapshot.hpp).
class QELT : public ClassifierValues {
public:
    static constexpr std::int32_t kMaxModels = std::numeric_limits<std::int32_t>::max() - 1;
    // Samples the clock of kept flows counts up to: more than any stream runs
    // (146 years at 10^9 a second), far enough from the end of its range.
    static constexpr std::int64_t kMaxFlowClock = std::int64_t{1} << 62;

    Opinion reference_opinion;
    Opinion final_opinion;
    FlowTable flow_states;
    std::vector<Opinion> fusion_inputs;  // one slot per model, reused every sample
    std::vector<float> prior_weights;    // model weights, then the base-rate weight
    std::int32_t model_count = 0;
    std::int32_t conflicted_count = 0;  // models in penalty
    std::int64_t iteration = 0;         // index of the sample being processed
    std::mutex registry_mutex;
    std::vector<BSL_SM*> models;  // registration order; the caller owns the models
    std::unordered_map<std::string, BSL_SM*> slmodels_dict;
    // Which run kernel runs the calls: the widest the CPU supports unless
    // tests choose another.
    kernels::Target kernel_target = kernels::Target::automatic;
    // Whether the kernels may take interleaved flows' samples flow by flow
    // (ensemble/regrouped_run.cpp); tests compare with them in order.
    bool regroup_flows = true;
    // The samples of the latest call that ran regrouped by flow.
    std::size_t regrouped_samples() const { return regrouped_samples_; }
    // Gives the lifeline of a record as it is registered.
    std::function<Lifeline(BSL_SM&)> lifeline_of;

    explicit QELT(const steps::Settings& settings = {});
    QELT(const QELT&) = delete;
    QELT& operator=(const QELT&) = delete;

    // Registry; each holds `registry_mutex` and changes nothing when it throws.
    void add_model(BSL_SM& model);
    void remove_model(std::string name);
    void clear_all_models();
    // Replaces the name map only, as assigning `slmodels_dict` does.
    void replace_names(std::unordered_map<std::string, BSL_SM*> names);
    // The lifelines of every record the registry refers to.
    const std::vector<Lifeline>& lifelines() const { return lifelines_; }
    // Forgets every kept flow state; holds `registry_mutex`.
    void clear_flow_states();
    std::int64_t flow_idle_limit() const { return flow_idle_limit_; }
    // Throws std::invalid_argument when negative.
    void set_flow_idle_limit(std::int64_t samples);
    // The run kernel that the next call will take.
    kernels::Target run_target() const;

    // Everything a checkpoint keeps, and the classifier rebuilt from it.
    ClassifierSnapshot snapshot() const;
    // Throws std::invalid_argument (std::overflow_error for too many models)
    // naming what does not fit, so that nothing is built from it.
    static void check(const ClassifierSnapshot& snapshot);
    // A freshly constructed classifier takes on a checked snapshot.
    void restore(ClassifierSnapshot snapshot);

    std::string to_string() const;

    // Batch prediction into the caller's buffer, one sample per element.
    void predict_proba(std::span<float> class1_predictions);
    void predict(std::span<std::uint8_t> predicted_labels);

    // Steps of a run.
    void check_run_inputs(std::size_t sample_count) const;
    void prepare_run();
    void compute_prior_weights();
    float process_sample();
    void initialize_sample();
    void compute_reference_opinion();
    void update_trust();
    float fuse_opinions();
    void set_base_rate(float x);
    int most_trusted_model() const;
    void collect_discounted_opinions();

    // Multi-flow state.
    void save_flow_state(std::int64_t flow_id);
    void restore_flow_state(std::int64_t flow_id);
    void reset_flow_state();
    // How many flows have a state here: those filed, and the latest sample's,
    // whose state the models hold until the next sample files it. Not the
    // smallest id, where previous_flow_id starts: what the first sample with
    // a flow files there is the state from before any flow.
    std::size_t flow_count();
    // Each registered model's penalty (net of its bonus) as the latest call
    // left it, in registration order: after a call, its last sample's, as
    // the diagnostics record it. Holds `registry_mutex` and each record's
    // lock; throws std::invalid_argument unless `out` holds one per model.
    void current_penalties(std::span<float> out);

private:
    void registry_changed(std::vector<Lifeline>& released);
    void hold_models(std::vector<Lifeline>& released);
    // The plain per-sample steps on the model records; traced and recorded
    // calls run them.
    template <class Store>
    void run_stepwise(std::size_t sample_count, Store store);
    void run(std::size_t sample_count, float* probabilities, std::uint8_t* labels);
    void run_samples(std::size_t sample_count, float* probabilities, std::uint8_t* labels);
    // The first `sample_count` samples in a vector kernel.
    void run_kernel(kernels::Target target, std::size_t sample_count, float* probabilities, std::uint8_t* labels);
    // The samples of interleaved flows regrouped by flow, stretch after
    // stretch, while that pays and gives what their order gives; leaves
    // `args` where the samples in order go on (at the call's last run of
    // one flow at the latest).
    void run_regrouped(void (*kernel)(kernels::RunArgs&), kernels::RunArgs& args);
    // One stretch of `planned` samples from `first`; false, with nothing
    // changed, when it must be taken in order.
    bool run_regrouped_stretch(void (*kernel)(kernels::RunArgs&), kernels::RunArgs& args, std::size_t first,
                               std::size_t planned);
    // Whether every sample of the planned groups will find a model trusted
    // more than no trust at all, to give "trust" mode's base rate.
    bool always_trusted(const kernels::RunArgs& args);
    // Advances the sample clock past a call of `sample_count` samples (filing
    // `filed_first` before its first) and forgets the flows it left idle too long.
    void end_run(std::size_t sample_count, std::int64_t filed_first);
    steps::PenaltySettings penalty_settings() const;

    // Debug trace, diagnostic matrices and the recorded diagnostics. A call
    // observes its samples when it traces them or records them.
    bool observing() const { return enable_debugging || record_diagnostics; }
    void start_observing(std::size_t sample_count);
    void trace_sample_header() const;
    void observe_initialization();
    void trace_reference() const;
    void observe_conflicts(float average_conflict);
    void observe_final();

    std::int64_t flow_idle_limit_ = 0;
    std::vector<Lifeline> lifelines_;
    RunState run_state_;
    FlowGroups flow_groups_;
    std::size_t regrouped_samples_ = 0;
    SetAsideFlows set_aside_;  // the regrouped flows' records, for when they must be put back
    // A record registered twice (renamed in between) takes every step twice
    // per sample: only the plain steps do that, the kernels keep one state
    // per registration.
    bool repeats_a_model_ = false;
    // Each registered record once, in the order in which a call locks them.
    std::vector<BSL_SM*> records_;
    std::vector<float> effective_weights_;  // per model, for the trace and the record
    DiagnosticRecord* recording_ = nullptr;  // the record being filled, during a call
};

}  // namespace qelt
