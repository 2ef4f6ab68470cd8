/*
 * Moves a run's state between the model records and flat arrays that a kernel changes in place
 * through raw pointers. The arrays must be sized before a load, and the load's RunArgs must reach
 * the store, because results return by two ways: per-model values in the arrays, scalars such as
 * the last probability in RunArgs. Between load and store, a pass that may have to be undone is
 * bracketed by setting the arrays aside and putting them back; this covers the arrays only, so the
 * caller must keep the scalars itself.
 */
#include "ensemble/run_state.hpp"

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"

namespace qelt {

using kernels::kBlockSamples;
using kernels::kMaxLanes;

// Must come before load, which indexes the arrays unchecked. The assignments may move the storage,
// so pointers from an earlier load must not be used afterwards. Doubling starts at kMaxLanes: one
// model more than that gives 2 * kMaxLanes entries.
void RunState::resize(std::size_t model_count) {
    model_count_ = model_count;
    // A power of two: every kernel's vectors of models fit.
    padded_ = kMaxLanes;
    while (padded_ < model_count) padded_ *= 2;
    // Padding entries stay zero: no trust, no penalty, no conflict.
    for (std::vector<float>* column : {&trust_b_, &trust_d_, &trust_u_, &pclass_bonus_, &nclass_bonus_, &weight_,
                                       &modified_b_, &modified_d_}) {
        column->assign(padded_, 0.0f);
    }
    steps::penalty_fields([&](const char*, std::vector<float>& column) { column.assign(padded_, 0.0f); }, penalty_);
    caches_.assign(padded_, nullptr);
    for (std::vector<std::int64_t>* column : {&pcumulative_, &ptp_, &ncumulative_, &ntn_}) column->assign(padded_, 0);
    // The scratch sizes depend on the block, the padded model count and the lanes, not on the
    // run's sample count.
    weighted_.assign(kBlockSamples, 0.0f);
    reference_.assign(kBlockSamples, 0.0f);
    spread_.assign(kBlockSamples, 0.0f);
    probability_.assign(kBlockSamples, 0.0f);
    lanes_.assign(4 * padded_, 0.0f);
    group_.assign(2 * padded_ * kMaxLanes, 0.0f);
    any_conflict_.assign(kBlockSamples, 0);
    model_bits_.assign(kernels::kBlockBits, 0);
}

// Needs at least one model, since the base rate is read from models[0], and as many models as
// resize was given.
kernels::RunArgs RunState::load(QELT& classifier, std::size_t sample_count, float* probabilities,
                                std::uint8_t* labels) {
    const std::vector<BSL_SM*>& models = classifier.models;
    for (std::size_t i = 0; i < model_count_; ++i) {
        const BSL_SM& model = *models[i];
        trust_b_[i] = model.trust.b;
        trust_d_[i] = model.trust.d;
        trust_u_[i] = model.trust.u;
        pclass_bonus_[i] = model.pclass_bonus;
        nclass_bonus_[i] = model.nclass_bonus;
        // prior_weights holds one entry more than there are models: with 3 models, entries 0 to 2
        // are theirs and entry 3 is the base rate's.
        weight_[i] = classifier.prior_weights[i];
        caches_[i] = model.prediction_cache.data;
        steps::penalty_fields([&](const char*, std::vector<float>& column, float field) { column[i] = field; },
                              penalty_, model.state);
        modified_b_[i] = model.modified_trust.b;
        modified_d_[i] = model.modified_trust.d;
        // The counters start at zero in each run and store overwrites the records with them,
        // whereas conflicted_count carries on from the classifier.
        pcumulative_[i] = ptp_[i] = ncumulative_[i] = ntn_[i] = 0;
    }
    kernels::RunArgs args{};
    args.model_count = model_count_;
    args.padded_count = padded_;
    args.prior_mode = classifier.base_rate_choice == kPriorMode;
    args.compare_to_true_labels = classifier.compare_to_true_labels;
    args.multi_flow = classifier.multi_flow;
    args.settings = classifier;
    args.base_rate_weight = classifier.prior_weights[model_count_];
    args.sample_count = sample_count;
    args.true_labels = classifier.true_labels.data;
    args.flow_ids = classifier.id_list.data;
    args.probabilities = probabilities;
    args.labels = labels;
    steps::PenaltyState<float*> penalty_columns;
    steps::penalty_fields([](const char*, float*& column, std::vector<float>& held) { column = held.data(); },
                          penalty_columns, penalty_);
    // These lists are positional and many neighbours share a type, so two swapped entries would
    // still compile.
    args.columns = {trust_b_.data(), trust_d_.data(),    trust_u_.data(),     pclass_bonus_.data(),
                    nclass_bonus_.data(), weight_.data(), caches_.data(),    penalty_columns,
                    modified_b_.data(),   modified_d_.data(), pcumulative_.data(), ptp_.data(),
                    ncumulative_.data(),  ntn_.data()};
    args.scratch = {weighted_.data(), any_conflict_.data(), model_bits_.data(), reference_.data(),
                    spread_.data(),   probability_.data(),  lanes_.data(),      group_.data()};
    args.flows = classifier.flow_states.view();
    args.flow_table = &classifier.flow_states;
    args.last_probability = classifier.last_probability;
    args.base_rate = models[0]->information_opinion.a;
    // While these two flags stay false, store leaves the models' base rates and the u and a of
    // their modified trust as they were.
    args.base_rate_set = false;
    args.trust_copied = false;
    args.conflicted_count = classifier.conflicted_count;
    args.previous_flow_id = classifier.previous_flow_id;
    args.iteration = 0;
    args.flow_clock = classifier.flow_clock;
    return args;
}

void RunState::store(QELT& classifier, const kernels::RunArgs& args) const {
    for (std::size_t i = 0; i < model_count_; ++i) {
        BSL_SM& model = *classifier.models[i];
        steps::penalty_fields([&](const char*, float& field, const std::vector<float>& column) { field = column[i]; },
                              model.state, penalty_);
        model.modified_trust.b = modified_b_[i];
        model.modified_trust.d = modified_d_[i];
        // The arrays carry only b and d of the modified trust; u and a are taken unchanged from
        // the model's trust.
        if (args.trust_copied) {
            model.modified_trust.u = model.trust.u;
            model.modified_trust.a = model.trust.a;
        }
        if (args.base_rate_set) model.information_opinion.a = args.base_rate;
        model.pcumulative_conflict = pcumulative_[i];
        model.pconflict_TP = ptp_[i];
        model.ncumulative_conflict = ncumulative_[i];
        model.nconflict_TN = ntn_[i];
    }
    classifier.last_probability = args.last_probability;
    classifier.conflicted_count = args.conflicted_count;
    classifier.previous_flow_id = args.previous_flow_id;
    classifier.iteration = static_cast<std::int64_t>(args.iteration);
}

// Each array of the adaptive state and counters, beside its kept copy.
template <class Visit>
void RunState::with_kept(Visit visit) {
    // An array that a kernel changes but that is not paired here would keep its changes after
    // put_back.
    steps::penalty_fields([&](const char*, std::vector<float>& column, std::vector<float>& kept) { visit(column, kept); },
                          penalty_, kept_penalty_);
    visit(modified_b_, kept_modified_b_);
    visit(modified_d_, kept_modified_d_);
    visit(pcumulative_, kept_pcumulative_);
    visit(ptp_, kept_ptp_);
    visit(ncumulative_, kept_ncumulative_);
    visit(ntn_, kept_ntn_);
}

// Only one copy is held: a second call replaces the first.
void RunState::set_aside() {
    with_kept([](const auto& column, auto& kept) { kept = column; });
}

// Needs a set_aside since the last resize, or the arrays would take on the size of an older or
// empty copy.
void RunState::put_back() {
    // Same sizes: the kernels' pointers into the arrays stay valid.
    with_kept([](auto& column, const auto& kept) { column = kept; });
}

}  // namespace qelt
