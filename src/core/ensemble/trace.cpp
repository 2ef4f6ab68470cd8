// The step-by-step trace on the C standard output stream, the diagnostic
// matrices, and the diagnostics recorded without printing. Nothing here
// changes a result.
#include <cstdio>
#include <memory>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"
#include "opinion/operators.hpp"
#include "steps/conflict.hpp"
#include "steps/opinion_math.hpp"
#include "steps/penalty.hpp"

namespace qelt {

namespace {

// Takes the opinion apart from the model because the same model is printed first with its
// information opinion and then with its discounted one.
void print_model_opinion(const BSL_SM& model, const Opinion& opinion) {
    std::printf("Model %s: ", model.name.c_str());
    opinion.print_opinion();
}

// printf's variadic arguments promote float to double in any case; this makes the conversion
// explicit.
double wide(float value) { return static_cast<double>(value); }

}  // namespace

// Readies both sinks for a run over `sample_count` samples: the slm_ matrices, which grow by one
// element per row and sample, and a record whose cells are written by index. It has to run before
// the first sample, since the observe methods index rows that are created here.
void QELT::start_observing(std::size_t sample_count) {
    const std::size_t n = models.size();
    if (enable_debugging) {
        slm_dist_to_avg.assign(n, {});
        // One row per model, plus row n for the base rate in "prior" mode, where observe_final
        // lists it apart instead of adding it to a model's weight. slm_uncertainty has its extra
        // row in both modes, for the final opinion.
        slm_weights.assign(base_rate_choice == kPriorMode ? n + 1 : n, {});
        slm_uncertainty.assign(n + 1, {});
        slm_penalties.assign(n, {});
    }
    // Points into the record that `diagnostics` holds, so it is cleared before that record is let
    // go. It stays null when recording is off, which is what the observe methods test.
    recording_ = nullptr;
    diagnostics.reset();
    if (record_diagnostics) {
        auto record = std::make_shared<DiagnosticRecord>(n, sample_count);
        // Fetched before the move below, which leaves `record` empty.
        recording_ = record.get();
        diagnostics = std::move(record);
    }
}

void QELT::trace_sample_header() const {
    std::printf("--------------------------------------------\n");
    std::printf("Iteration %lld\n", static_cast<long long>(iteration));
    if (multi_flow) std::printf("Flow ID: %lld \n", static_cast<long long>(id_list.data[iteration]));
}

void QELT::observe_initialization() {
    // Models that the trust update leaves alone show these discounted opinions.
    for (BSL_SM* model : models) model->discount();
    // The most trusted model is read here, ahead of the trust update; observe_final asks again
    // after it and may get another answer. -1 stands for no model.
    if (recording_ != nullptr) {
        recording_->base_rate_model[static_cast<std::size_t>(iteration)] =
            base_rate_choice == kTrustMode ? most_trusted_model() : -1;
    }
    if (!enable_debugging) return;
    std::printf("* Initialization\n");
    std::printf("Information opinions:\n");
    for (const BSL_SM* model : models) print_model_opinion(*model, model->information_opinion);
    std::printf("\n* Before trust update\n");
    std::printf("Discounted information opinions:\n");
    for (const BSL_SM* model : models) print_model_opinion(*model, model->discounted_opinion);
}

void QELT::trace_reference() const {
    std::printf("Reference opinion: ");
    reference_opinion.print_opinion();
}

// Reads conflicts, penalties and discounted opinions as the trust update left them, so it belongs
// after that step and before `iteration` moves on, which is the column it writes.
void QELT::observe_conflicts(float average_conflict) {
    if (enable_debugging) {
        std::printf("* Conflict statistics\n");
        std::printf("Conflict:");
        for (const BSL_SM* model : models) std::printf("%.3g ", wide(model->conflict));
        std::printf("\nAverage conflict = %.3g\n", wide(average_conflict));
        std::printf("Distance to average: ");
        for (const BSL_SM* model : models) {
            std::printf("%.3g ", wide(steps::distance_to_average(model->conflict, average_conflict)));
        }
        std::printf("\n\n");
        for (const BSL_SM* model : models) {
            const float count = model->state.count;
            // The gross penalty of the current count, before the bonus.
            std::printf("Model %s: Conflict count = %g, curr_penalty = %.3g, bonus = %.3g\n",
                        model->name.c_str(), wide(count), wide(steps::gross_penalty(count, penalty_settings())),
                        wide(model->state.bonus));
        }
        std::printf("\n* After trust update\n");
        std::printf("Discounted information opinions:\n");
        for (const BSL_SM* model : models) print_model_opinion(*model, model->discounted_opinion);
    }
    const auto column = static_cast<std::size_t>(iteration);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const BSL_SM& model = *models[i];
        const float distance = steps::distance_to_average(model.conflict, average_conflict);
        if (enable_debugging) {
            slm_dist_to_avg[i].push_back(distance);
            slm_penalties[i].push_back(model.state.penalty);
            slm_uncertainty[i].push_back(model.discounted_opinion.u);
        }
        if (recording_ != nullptr) {
            // Rows lie `capacity` apart, one per model: with a capacity of 100, model 2 at
            // iteration 5 lands in cell 2 * 100 + 5 = 205. An iteration at or beyond the capacity
            // would write into the next model's row.
            const std::size_t cell = i * recording_->capacity + column;
            recording_->dist_to_avg[cell] = distance;
            recording_->penalties[cell] = model.state.penalty;
            recording_->uncertainty[cell] = model.discounted_opinion.u;
        }
    }
}

// Each model's own weight is its product of the others' uncertainties times
// its modified trust's belief, over the sum of those products; the base
// rate's weight is the final uncertainty. The record keeps them so. The
// printed trace and slm_weights, as specified, add the base rate's weight in
// "trust" mode to the model most trusted after the update.
void QELT::observe_final() {
    collect_discounted_opinions();
    const std::size_t n = models.size();
    const float final_uncertainty = final_opinion.u;
    float total = 0.0f;
    const auto uncertainty = [&](std::size_t k) { return fusion_inputs[k].u; };
    // The product of the uncertainties of models 0 to j - 1. Model j's own is multiplied in only
    // after others_product has used it, which keeps j out of its own product. Uncertainties 0.2,
    // 0.5 and 0.4 give 0.5 * 0.4 = 0.2, 0.2 * 0.4 = 0.08 and 0.2 * 0.5 = 0.1, in total 0.38.
    float before = 1.0f;
    for (std::size_t j = 0; j < n; ++j) {
        effective_weights_[j] = steps::others_product(before, j, n, uncertainty);
        total += effective_weights_[j];
        before = before * uncertainty(j);
    }
    // A second pass, because `total` is complete only now. In the example above, a first model
    // whose modified trust has a belief of 0.95 gets 0.2 * 0.95 / 0.38 = 0.5.
    for (std::size_t j = 0; j < n; ++j) effective_weights_[j] = (effective_weights_[j] * models[j]->modified_trust.b) / total;
    const bool prior = base_rate_choice == kPriorMode;
    if (enable_debugging) {
        // -1 matches no j, so in "prior" mode each model shows its own weight alone.
        const int trusted = prior ? -1 : most_trusted_model();
        std::printf("\n* Effective weights:\n");
        for (std::size_t j = 0; j < n; ++j) {
            // For display and slm_weights only: effective_weights_ stays as it is, since the
            // record below takes the weights without the base rate's share.
            const float shown = static_cast<int>(j) == trusted ? effective_weights_[j] + final_uncertainty
                                                                : effective_weights_[j];
            std::printf("Model %s: %.3g\n", models[j]->name.c_str(), wide(shown));
            slm_weights[j].push_back(shown);
        }
        if (prior) {
            std::printf("Previous prediction: %.3g\n", wide(final_uncertainty));
            slm_weights[n].push_back(final_uncertainty);
        }
        std::printf("\n* Final opinion:");
        final_opinion.print_opinion();
        std::printf("Base rate contribution = %.3g\n", wide(final_opinion.a * final_uncertainty));
        std::printf("Class 1 Probability = %.3g\n", wide(last_probability));
        slm_uncertainty[n].push_back(final_uncertainty);
    }
    if (recording_ != nullptr) {
        const std::size_t capacity = recording_->capacity;
        const auto column = static_cast<std::size_t>(iteration);
        // Rows 0 to n - 1 belong to the models. Row n holds the base rate's weight in `weights`
        // and the final opinion's in `uncertainty`, which are the same number.
        for (std::size_t j = 0; j < n; ++j) recording_->weights[j * capacity + column] = effective_weights_[j];
        recording_->weights[n * capacity + column] = final_uncertainty;
        recording_->uncertainty[n * capacity + column] = final_uncertainty;
        recording_->base_rate[column] = final_opinion.a;
        recording_->base_rate_weight_model[column] = -1;  // no model's weight holds the base rate's
        // Set last, once this sample's cells are filled, so that it counts complete columns.
        recording_->samples = column + 1;
    }
}

}  // namespace qelt
