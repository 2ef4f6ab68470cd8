// The saved state of QELT_cpp, for pickling and copying.
#pragma once

#include <nanobind/nanobind.h>

#include "bound_records.hpp"

namespace qelt::bindings {

// (version, then the fields of ClassifierSnapshot::saved_fields, in their
// order: ensemble/classifier_snapshot.hpp).
nanobind::tuple classifier_state(BoundClassifier& self);
void restore_classifier(BoundClassifier& self, nanobind::handle state);
// A copy with copies of its models (copy.copy of each), sharing the arrays.
nanobind::object copy_classifier(nanobind::handle self);

}  // namespace qelt::bindings
