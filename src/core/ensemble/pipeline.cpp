// The per-sample fusion pipeline and the batch runs around it.
#include <vector>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"
#include "opinion/operators.hpp"
#include "steps/conflict.hpp"
#include "steps/fusion.hpp"
#include "steps/penalty.hpp"

namespace qelt {

// The span's length is the number of samples to predict. The null pointer tells run_samples which
// of the two outputs is wanted.
void QELT::predict_proba(std::span<float> class1_predictions) {
    run(class1_predictions.size(), class1_predictions.data(), nullptr);
}

void QELT::predict(std::span<std::uint8_t> predicted_labels) {
    run(predicted_labels.size(), nullptr, predicted_labels.data());
}

namespace {

// Holds the locks of records, taken in one order (their addresses) by every
// call, so that calls on classifiers that share a model wait for each other
// instead of deadlocking.
class RecordsLocked {
public:
    // Expects each record once, as registry_changed leaves them: a std::mutex must not be locked
    // again by the thread that holds it.
    explicit RecordsLocked(const std::vector<BSL_SM*>& records) : records_(records) {
        try {
            // The count goes up only after a lock succeeds, so release unlocks exactly the mutexes
            // that were taken, last one first.
            for (; taken_ < records_.size(); ++taken_) records_[taken_]->lock.mutex.lock();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the locks taken so far are
            // given back here.
            release();
            throw;
        }
    }
    ~RecordsLocked() { release(); }
    RecordsLocked(const RecordsLocked&) = delete;
    RecordsLocked& operator=(const RecordsLocked&) = delete;

private:
    void release() {
        while (taken_ > 0) records_[--taken_]->lock.mutex.unlock();
    }

    // A reference is enough because run holds registry_mutex for longer than this object lives,
    // which keeps the list from changing.
    const std::vector<BSL_SM*>& records_;
    std::size_t taken_ = 0;
};

}  // namespace

void QELT::run(std::size_t sample_count, float* probabilities, std::uint8_t* labels) {
    const std::lock_guard lock(registry_mutex);
    const RecordsLocked records(records_);
    check_run_inputs(sample_count);
    prepare_run();
    start_observing(sample_count);
    iteration = 0;
    const std::int64_t filed_first = previous_flow_id;
    try {
        run_samples(sample_count, probabilities, labels);
    } catch (...) {
        end_run(sample_count, filed_first);
        throw;
    }
    end_run(sample_count, filed_first);
}

void QELT::end_run(std::size_t sample_count, std::int64_t filed_first) {
    const std::int64_t first_sample = flow_clock;
    flow_clock += iteration;
    const bool bounded = keep_flow_states && flow_idle_limit_ > 0;
    if (multi_flow && sample_count > 0) {
        // Only a bound needs the flows in the order of their latest samples.
        if (bounded) {
            flow_states.note_call(id_list.data, static_cast<std::size_t>(iteration), first_sample, filed_first,
                                  previous_flow_id);
        } else {
            flow_states.lose_order();
        }
    }
    if (bounded) flow_states.forget_before(flow_clock - flow_idle_limit_);
}

kernels::Target QELT::run_target() const {
    const kernels::Target target = kernels::resolve(kernel_target, models.size());
    // Traced and recorded calls, a model registered twice, and more models
    // than a kernel holds take the plain steps.
    if (observing() || repeats_a_model_ || !kernels::runs(target, models.size())) return kernels::Target::stepwise;
    return target;
}

void QELT::run_samples(std::size_t sample_count, float* probabilities, std::uint8_t* labels) {
    regrouped_samples_ = 0;
    const kernels::Target target = run_target();
    // The kernels file a flow when another flow's sample comes, and a quiet
    // sample of a clean flow straight into its record, where the plain steps
    // file the flow of the sample before at every sample: the call's last
    // sample with flows is left to the plain steps, so that the call leaves
    // the records that they leave.
    const std::size_t in_kernel = multi_flow && sample_count > 0 ? sample_count - 1 : sample_count;
    if (target != kernels::Target::stepwise && in_kernel > 0) run_kernel(target, in_kernel, probabilities, labels);
    // What the kernel left, or every sample.
    if (probabilities != nullptr) {
        run_stepwise(sample_count, [&](std::size_t index, float p) { probabilities[index] = p; });
    } else {
        run_stepwise(sample_count, [&](std::size_t index, float p) { labels[index] = steps::label_of(p); });
    }
}

void QELT::run_kernel(kernels::Target target, std::size_t sample_count, float* probabilities, std::uint8_t* labels) {
    kernels::RunArgs args = run_state_.load(*this, sample_count, probabilities, labels);
    void (*const kernel)(kernels::RunArgs&) = kernels::kernel_of(target);
    try {
        if (args.multi_flow && regroup_flows) run_regrouped(kernel, args);
        kernel(args);
    } catch (...) {
        run_state_.store(*this, args);
        throw;
    }
    run_state_.store(*this, args);
}

// Samples go strictly in order, each through every step.
template <class Store>
void QELT::run_stepwise(std::size_t sample_count, Store store) {
    // iteration moves on only after the result is stored, so after an exception it equals the
    // number of results written.
    while (static_cast<std::size_t>(iteration) < sample_count) {
        store(static_cast<std::size_t>(iteration), process_sample());
        ++iteration;
    }
}

void QELT::prepare_run() {
    slm_dist_to_avg.clear();
    slm_weights.clear();
    slm_penalties.clear();
    slm_uncertainty.clear();
    // Models may still be in penalty from the previous run; counting them keeps
    // the fusion choice in step with their state.
    conflicted_count = 0;
    for (const BSL_SM* model : models) conflicted_count += steps::tallied_in_penalty(model->state.count);
    // Computed anew for each run from the current trust opinions. The result has one entry more
    // than there are models; the last is the base rate's weight.
    compute_prior_weights();
    if (!keep_flow_states) flow_states.clear(models.size());
    for (BSL_SM* model : models) {
        model->pcumulative_conflict = 0;
        model->pconflict_TP = 0;
        model->ncumulative_conflict = 0;
        model->nconflict_TN = 0;
    }
}

// One sample's path.
float QELT::process_sample() {
    if (enable_debugging) trace_sample_header();
    std::int64_t flow_id = 0;
    if (multi_flow) {
        flow_id = id_list.data[iteration];
        // The live state still belongs to the previous sample's flow, so it is saved under that id
        // before the state of flow_id takes its place.
        save_flow_state(previous_flow_id);
        restore_flow_state(flow_id);
    }
    // The order matters: the reference needs the loaded beliefs, the trust update needs the
    // conflicts with that reference, and the fusion chooses its branch by the conflicted_count
    // that the update leaves.
    initialize_sample();
    compute_reference_opinion();
    update_trust();
    const float probability = fuse_opinions();
    if (multi_flow) previous_flow_id = flow_id;
    return probability;
}

void QELT::initialize_sample() {
    for (BSL_SM* model : models) model->load_information_opinion(iteration);
    if (base_rate_choice == kPriorMode) {
        set_base_rate(last_probability);
    } else if (base_rate_choice == kTrustMode) {
        // With every modified trust NaN no model is most trusted; the base
        // rates then stay as they are.
        float base_rate = 0.0f;
        // Reads the modified trusts before update_trust has seen this sample, so a penalty earned
        // now can change the most trusted model only from the next sample on.
        if (steps::trusted_base_rate<float>(
                models.size(), [&](std::size_t i) { return models[i]->modified_trust.b; },
                [&](std::size_t i) { return models[i]->information_opinion.b; }, base_rate)) {
            set_base_rate(base_rate);
        }
    }
    if (observing()) observe_initialization();
}

void QELT::set_base_rate(float x) {
    for (BSL_SM* model : models) model->information_opinion.a = x;
}

// Gives a position in registration order, or -1 if no model is reported as better;
// fuse_quiet_stretch then fuses nothing.
int QELT::most_trusted_model() const {
    int index = -1;
    steps::find_most_trusted<float>(
        models.size(), [&](std::size_t i) { return models[i]->modified_trust.b; },
        [&](std::size_t i, bool better) { index = better ? static_cast<int>(i) : index; });
    return index;
}

// In trust mode the reference is the mean belief: predictions 0.2, 0.4 and 0.9 give 0.5, and so
// conflicts of 0.3, 0.1 and 0.4. In prior mode it is the previous probability.
void QELT::compute_reference_opinion() {
    if (base_rate_choice == kPriorMode || base_rate_choice == kTrustMode) {
        float belief = last_probability;
        if (base_rate_choice == kTrustMode) {
            float sum = 0.0f;
            for (const BSL_SM* model : models) sum += model->information_opinion.b;
            belief = steps::mean_over_models(sum, static_cast<float>(model_count));
        }
        reference_opinion.b = belief;
        reference_opinion.d = steps::dogmatic_disbelief(belief);
        reference_opinion.u = 0.0f;
    }
    if (enable_debugging) trace_reference();
    for (BSL_SM* model : models) model->conflict = steps::conflict_with(model->information_opinion.b, reference_opinion.b);
}

// A model is judged against the average conflict, not by its own distance alone. Conflicts of 0.3,
// 0.1 and 0.4 average about 0.267, so with a threshold of 0.1 only the third, about 0.133 above
// the average, conflicts.
void QELT::update_trust() {
    float conflict_sum = 0.0f;
    for (const BSL_SM* model : models) conflict_sum += model->conflict;
    const float average_conflict = steps::mean_over_models(conflict_sum, static_cast<float>(model_count));
    const steps::PenaltySettings settings = penalty_settings();
    for (BSL_SM* model : models) {
        BSL_SM& m = *model;
        const float prediction = m.information_opinion.b;
        const bool conflicting = steps::conflicts(m.conflict, average_conflict, conflict_threshold);
        const bool class_1 = steps::predicts_class_1(prediction);
        const steps::PenaltyUpdate<float> update = steps::update_penalty<float>(
            m.state, conflicting, steps::side_bonus<float>(class_1, m.pclass_bonus, m.nclass_bonus), settings);
        if (!update.changed) continue;
        // Adjusts the tally from prepare_run instead of recounting: entering penalty adds 1,
        // leaving it takes 1 away. fuse_opinions relies on the tally being exact.
        conflicted_count += static_cast<std::int32_t>(update.entered) - static_cast<std::int32_t>(update.left);
        m.state = update.state;
        // true_labels is read only for a conflicting model, and only when compared.
        const bool labelled = conflicting && compare_to_true_labels;
        // The members are references, so count_conflict writes straight into the model's own
        // counters.
        steps::ConflictCounters<std::int64_t&> counters{m.pcumulative_conflict, m.pconflict_TP,
                                                        m.ncumulative_conflict, m.nconflict_TN};
        steps::count_conflict<float>(counters, conflicting, class_1,
                                     labelled && true_labels.data[iteration] != 0,
                                     labelled && true_labels.data[iteration] == 0);
        // Always from the configured trust, so penalties never compound.
        modify_trust(m.trust, m.state.penalty, m.modified_trust);
        // fuse_opinions discounts again only while some model is in penalty. When the last one
        // leaves, this call is what keeps its discounted opinion in step with its modified trust.
        m.discount();
    }
    if (observing()) observe_conflicts(average_conflict);
}

// With no model in penalty the result is a weighted sum. Two models with trust 0.5 weigh 0.25 each
// and the base rate 0.5, so beliefs 0.8 and 0.6 give 0.35, and a base rate of 0.4 raises the
// probability to 0.55.
float QELT::fuse_opinions() {
    if (conflicted_count == 0) {
        float belief = 0.0f;
        for (std::size_t i = 0; i < models.size(); ++i) {
            belief = steps::plus_weighted(belief, models[i]->information_opinion.b, prior_weights[i]);
        }
        const float base_rate_weight = prior_weights[models.size()];
        final_opinion.b = belief;
        final_opinion.u = base_rate_weight;
        final_opinion.d = steps::weighted_disbelief(belief, base_rate_weight);
    } else {
        // Every model is discounted, not just those in penalty, because each has loaded a new
        // information opinion for this sample.
        for (BSL_SM* model : models) model->discount();
        collect_discounted_opinions();
        final_opinion = average_fusion(fusion_inputs);
    }
    // set_base_rate gives all models the same value, so the first can stand for them;
    // check_run_inputs has made sure there is one.
    final_opinion.a = models[0]->information_opinion.a;
    // In prior mode this is the next sample's base rate and reference, so samples cannot be
    // reordered or run in parallel.
    last_probability = final_opinion.projected_probability();
    if (observing()) observe_final();
    return last_probability;
}

void QELT::collect_discounted_opinions() {
    for (std::size_t i = 0; i < models.size(); ++i) fusion_inputs[i] = models[i]->discounted_opinion;
}

steps::PenaltySettings QELT::penalty_settings() const { return steps::penalty_settings(*this); }

}  // namespace qelt
