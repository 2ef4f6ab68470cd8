// The records behind the Python classes: the core records plus the Python
// references that keep what they point to alive.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "arrays.hpp"
#include "ensemble/classifier.hpp"
#include "ensemble/model.hpp"

namespace qelt::bindings {

// BSL_SM_cpp. Copies share the prediction array, as the core view does.
struct BoundModel : BSL_SM {
    FloatArray prediction_cache_owner;

    void attach_prediction_cache(const FloatArray& array) {
        prediction_cache = read_view<float>(array);
        prediction_cache_owner = array;
    }
};

// QELT_cpp. Holds one reference per registry entry, so no registered model
// can be freed while the core still points to it.
struct BoundClassifier : QELT {
    using QELT::QELT;

    FlowIdArray id_list_owner;
    TruthArray true_labels_owner;
    std::vector<nanobind::object> model_owners;

    // Re-derives `model_owners` from the registry after every change to it.
    void hold_registered_models();
};

}  // namespace qelt::bindings
