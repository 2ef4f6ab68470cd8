// The saved state of BSL_SM_cpp, for pickling and copying.
#pragma once

#include <nanobind/nanobind.h>

#include "bound_records.hpp"

namespace qelt::bindings {

// Format 2: checked bytes that hold the prediction_cache's values (checked_states.hpp).
nanobind::tuple model_state(BoundModel& self);
// copy.copy: a model built from a state that shares the prediction_cache array.
nanobind::object copy_model(nanobind::handle self);
// Any format: 2, or the tuples of format 1.
void restore_model(BoundModel& self, nanobind::handle state);
// The latest tuple format: (1, then the fields of BSL_SM::saved_fields).
nanobind::tuple model_tuple_state(BoundModel& self);

}  // namespace qelt::bindings
