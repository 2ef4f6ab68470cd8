// The saved state of QELT_cpp, for pickling and copying.
#pragma once

#include <nanobind/nanobind.h>

#include "bound_records.hpp"

namespace qelt::bindings {

// Format 4: checked bytes beside the models and arrays (checked_states.hpp).
nanobind::tuple classifier_state(BoundClassifier& self);
// Any format: 4, or the tuples of formats 1 to 3.
void restore_classifier(BoundClassifier& self, nanobind::handle state);
// The latest tuple format: (3, then the fields of ClassifierSnapshot::saved_fields,
// in their order: ensemble/classifier_snapshot.hpp).
nanobind::tuple classifier_tuple_state(BoundClassifier& self);
// A copy with copies of its models (copy.copy of each), sharing the arrays.
nanobind::object copy_classifier(nanobind::handle self);

}  // namespace qelt::bindings
