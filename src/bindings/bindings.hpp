// One registration function per bound class or group of functions.
#pragma once

#include <nanobind/nanobind.h>

namespace qelt::bindings {

struct BoundClassifier;

void bind_classifier(nanobind::module_& m);
// QELT_cpp's checkpoints that run no code to load (to_bytes, save...).
void bind_classifier_checkpoints(nanobind::class_<BoundClassifier>& classifier);
void bind_model(nanobind::module_& m);
void bind_opinion_functions(nanobind::module_& m);
void bind_opinion(nanobind::module_& m);
void bind_kernel_targets(nanobind::module_& m);
void bind_saved_fields(nanobind::module_& m);
void bind_probability_rows(nanobind::module_& m);
void bind_flow_id_hashing(nanobind::module_& m);
void bind_checkpoint_files(nanobind::module_& m);
void bind_sealed_bytes(nanobind::module_& m);
void bind_prior_weights(nanobind::module_& m);

}  // namespace qelt::bindings
