// What a prediction run needs, checked before it changes anything: the
// per-sample steps index every array by sample without a bounds test.
#include <stdexcept>
#include <string>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"

namespace qelt {

namespace {

template <class T>
void require_length(const ArrayRef<T>& array, const std::string& what, std::size_t sample_count) {
    if (!array.attached) throw std::length_error(what + " is not set");
    if (array.size < sample_count) {
        throw std::length_error(what + " holds " + std::to_string(array.size) +
                                " elements, fewer than the " + std::to_string(sample_count) +
                                " samples to predict");
    }
}

}  // namespace

void QELT::check_run_inputs(std::size_t sample_count) const {
    mode_name(base_rate_choice);
    if (models.empty()) throw std::runtime_error("No model is registered!");
    for (const BSL_SM* model : models) {
        require_length(model->prediction_cache,
                       "The prediction_cache of model \"" + model->name + "\"", sample_count);
    }
    if (compare_to_true_labels) require_length(true_labels, "true_labels", sample_count);
    if (multi_flow) require_length(id_list, "id_list", sample_count);
}

}  // namespace qelt
