// What earlier releases pickled: the tuple states of BSL_SM_cpp before its
// format 2 and of QELT_cpp before its format 4, which held the fields
// themselves rather than checked bytes (checked_states.hpp). Read with the
// tuple codec (saved_state.hpp) and checked as the checked bytes are
// (BSL_SM::check, QELT::check), a refusal raised as StateReader raises it
// (pickling.hpp); nothing is built.
#pragma once

#include <nanobind/nanobind.h>

#include "checked_states.hpp"

namespace qelt::bindings {

ReadModel read_earlier_model(nanobind::handle state);
ReadClassifier read_earlier_classifier(nanobind::handle state);

}  // namespace qelt::bindings
