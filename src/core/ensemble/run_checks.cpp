// What a prediction run needs, checked before it changes anything: the
// per-sample steps index every array by sample without a bounds test.
#include <stdexcept>
#include <string>

#include "ensemble/classifier.hpp"
#include "ensemble/mode.hpp"
#include "ensemble/named_error.hpp"

namespace qelt {

namespace {

// `describe` names the array; it is called only to word an error.
template <class T, class Describe>
void require_length(const ArrayRef<T>& array, std::size_t sample_count, Describe describe) {
    if (!array.attached) throw NamedError<std::length_error>(describe() + " is not set");
    if (array.size < sample_count) {
        throw NamedError<std::length_error>(describe() + " holds " + std::to_string(array.size) +
                                " elements, fewer than the " + std::to_string(sample_count) +
                                " samples to predict");
    }
}

}  // namespace

void QELT::check_run_inputs(std::size_t sample_count) const {
    mode_name(base_rate_choice);
    if (models.empty()) throw std::runtime_error("No model is registered!");
    for (const BSL_SM* model : models) {
        require_length(model->prediction_cache, sample_count, [&] {
            return "The prediction_cache of model \"" + model->name + "\"";
        });
    }
    if (compare_to_true_labels) {
        require_length(true_labels, sample_count, [] { return std::string("true_labels"); });
    }
    if (multi_flow) require_length(id_list, sample_count, [] { return std::string("id_list"); });
}

}  // namespace qelt
