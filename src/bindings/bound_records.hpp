// The records behind the Python classes: the core records plus the Python
// references that keep what they point to alive.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>


#include "arrays.hpp"
#include "ensemble/classifier.hpp"
#include "ensemble/model.hpp"
#include "steps/settings.hpp"

namespace qelt::bindings {

// BSL_SM_cpp. Copies share the prediction array, as the core view does.
struct BoundModel : BSL_SM {
    FloatArray prediction_cache_owner;

    // Returns the array it held, for the caller to let go of.
    FloatArray attach_prediction_cache(const FloatArray& array) {
        prediction_cache = read_view<float>(array);
        return std::exchange(prediction_cache_owner, array);
    }
};

// QELT_cpp. Each registered model's lifeline is a reference to its Python
// object, so no registered model can be freed while the core points to it.
struct BoundClassifier : QELT {
    BoundClassifier() { lifeline_of = python_owner; }
    explicit BoundClassifier(const steps::Settings& settings) : QELT(settings) { lifeline_of = python_owner; }

    FlowIdArray id_list_owner;
    TruthArray true_labels_owner;

    // A new reference to the model's Python object, let go with the lifeline
    // (always with the interpreter lock held: registry changes hold it). Its
    // pointer is the object, which the garbage collector visits.
    static Lifeline python_owner(BSL_SM& model);
};

}  // namespace qelt::bindings
