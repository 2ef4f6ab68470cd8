// One registration function per bound class or group of functions.
#pragma once

#include <nanobind/nanobind.h>

namespace qelt::bindings {

void bind_classifier(nanobind::module_& m);
void bind_model(nanobind::module_& m);
void bind_opinion_functions(nanobind::module_& m);
void bind_opinion(nanobind::module_& m);
void bind_kernel_targets(nanobind::module_& m);
void bind_saved_fields(nanobind::module_& m);
void bind_probability_rows(nanobind::module_& m);
void bind_flow_id_hashing(nanobind::module_& m);

}  // namespace qelt::bindings
