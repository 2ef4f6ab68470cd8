// The checked states that pickling and copying save: a record's checked
// bytes (checkpoint/states_beside.hpp) next to the Python objects that must
// stay shared, which the bytes name, so that a damaged or swapped object is
// refused like damaged bytes.
//
//   pickled (layout models_beside): the arrays' values inside the bytes
//     BSL_SM_cpp, format 2: (2, bytes)
//     QELT_cpp, format 4:   (4, bytes, (each model once...))
//   copied (layout models_and_arrays_beside): the arrays shared, beside
//     BSL_SM_cpp, format 2: (2, bytes, prediction_cache or None)
//     QELT_cpp, format 4:   (4, bytes, (each model once...), id_list or None, true_labels or None)
//
// A pickle so holds no array that NumPy would rebuild from pickled fields. A
// refused state raises ValueError for bytes that are damaged or do not fit
// the objects beside them, and TypeError for an object of the wrong type, in
// both cases "<class> state: " and what is wrong; nothing is built.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "arrays.hpp"
#include "bound_records.hpp"
#include "ensemble/classifier_snapshot.hpp"

namespace qelt::bindings {

// Whether a state shares its arrays with the object it was made from.
enum class Arrays { inside, shared };

nanobind::tuple checked_model_state(BoundModel& model, Arrays arrays);

struct ReadModel {
    BSL_SM record;
    std::optional<FloatArray> cache;
};
ReadModel read_checked_model(nanobind::handle state);

// The state of a classifier whose snapshot is `saved`, each model given as
// the Python object `object_of` returns for it (itself, or a copy).
nanobind::tuple checked_classifier_state(const ClassifierSnapshot& saved,
                                         const std::function<nanobind::object(BSL_SM*)>& object_of,
                                         BoundClassifier& self, Arrays arrays);

// A classifier's state read and checked (QELT::check included); its models
// are the model objects of the state.
struct ReadClassifier {
    ClassifierSnapshot snapshot;
    std::optional<FlowIdArray> id_list;
    std::optional<TruthArray> true_labels;
};
ReadClassifier read_checked_classifier(nanobind::handle state);

[[noreturn]] void raise_value_error(const char* prefix, const char* what);

// Runs `read`, raising a refusal of the core (std::invalid_argument,
// std::overflow_error) as ValueError "<prefix>: <what>".
template <class Read>
auto refusing(const char* prefix, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::invalid_argument& error) {
        raise_value_error(prefix, error.what());
    } catch (const std::overflow_error& error) {
        raise_value_error(prefix, error.what());
    }
}

}  // namespace qelt::bindings
