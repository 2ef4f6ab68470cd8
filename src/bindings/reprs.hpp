// The representations of the bound classes. None of them raises, whatever the
// records hold: a repr is what a debugger or a traceback shows.
#pragma once

#include <string>

#include "bound_records.hpp"
#include "opinion/opinion.hpp"

namespace qelt::bindings {

// The shortest digits that read back as the same float32, laid out as NumPy
// shows a float32: positional from 1e-4 up to 1e6, scientific outside.
std::string float_repr(float value);

std::string opinion_repr(const Opinion& opinion);
std::string model_repr(const BoundModel& model);
std::string classifier_repr(const BoundClassifier& classifier);

}  // namespace qelt::bindings
