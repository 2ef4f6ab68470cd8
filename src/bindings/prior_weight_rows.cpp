// The core's prior weights (ensemble/prior_weights.hpp) for qelt_learn, which
// reports the weights a fitted trust fuses by.
#include <nanobind/ndarray.h>

#include <span>

#include "arrays.hpp"
#include "bindings.hpp"
#include "ensemble/prior_weights.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

void bind_prior_weights(nb::module_& m) {
    m.def(
        "_prior_weights",
        [](const FloatArray& beliefs) {
            const ArrayRef<const float> values = read_view<float>(beliefs);
            return owned_array<float>(prior_weights_of(std::span<const float>(values.data, values.size)));
        },
        "beliefs"_a.noconvert(),
        "For qelt_learn: the weights that QELT_cpp fuses by while no model is in penalty, for "
        "models whose trust has these beliefs (a C-contiguous float32 array, one per model, in "
        "registration order): a float32 array of each model's weight, then the base rate's.");
}

}  // namespace qelt::bindings
