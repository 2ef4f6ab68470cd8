// The saved state of QELT_cpp, for pickling and copying.
#pragma once

#include <nanobind/nanobind.h>

#include "bound_records.hpp"

namespace qelt::bindings {

// (version, the four settings, base_rate_choice, the four flags,
// last_probability, previous_flow_id, the models in registration order, the
// name map, id_list, true_labels, the four matrices, the recorded diagnostics).
// New fields go at the end, under a new version.
nanobind::tuple classifier_state(BoundClassifier& self);
void restore_classifier(BoundClassifier& self, nanobind::handle state);
// A copy with copies of its models (copy.copy of each), sharing the arrays.
nanobind::object copy_classifier(nanobind::handle self);

}  // namespace qelt::bindings
