#include "model_state.hpp"

#include <utility>

#include "checked_states.hpp"
#include "earlier_formats.hpp"
#include "locked_fields.hpp"
#include "pickling.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

// What the tuple codec needs of a bound model: the array behind its view.
struct ModelArrays {
    BoundModel& self;

    nb::object array(const ArrayRef<const float>&) const { return nb::cast(self.prediction_cache_owner); }
};

}  // namespace

nb::tuple model_state(BoundModel& self) { return checked_model_state(self, Arrays::inside); }

nb::object copy_model(nb::handle self) {
    return copy_from_state(self, checked_model_state(nb::cast<BoundModel&>(self), Arrays::shared));
}

void restore_model(BoundModel& self, nb::handle state) {
    ReadModel read = state_version(state, "BSL_SM_cpp", BSL_SM::kSavedFormat) >= BSL_SM::kCheckedFormat
                         ? read_checked_model(state)
                         : read_earlier_model(state);
    // Everything is read: only now is the model built, from a complete record.
    new (&self) BoundModel();
    static_cast<BSL_SM&>(self) = std::move(read.record);
    if (read.cache) self.attach_prediction_cache(*read.cache);
}

nb::tuple model_tuple_state(BoundModel& self) {
    ModelArrays context{self};
    return locked(self, [&] { return StateWriter(context).state(static_cast<const BSL_SM&>(self)); });
}

}  // namespace qelt::bindings
