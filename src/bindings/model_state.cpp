#include "model_state.hpp"

#include <optional>
#include <utility>

#include "checked_states.hpp"
#include "locked_fields.hpp"
#include "pickling.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

// What the tuple codec needs of a bound model: the array behind its view.
struct ModelArrays {
    BoundModel& self;
    std::optional<FloatArray> cache;

    nb::object array(const ArrayRef<const float>&) const { return nb::cast(self.prediction_cache_owner); }
    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const float>& into) {
        cache = reader.array_at<float>(value, name);
        if (cache) into = read_view<float>(*cache);
    }
};

}  // namespace

nb::tuple model_state(BoundModel& self) { return checked_model_state(self, Arrays::inside); }

nb::object copy_model(nb::handle self) {
    return copy_from_state(self, checked_model_state(nb::cast<BoundModel&>(self), Arrays::shared));
}

void restore_model(BoundModel& self, nb::handle state) {
    BSL_SM record;
    std::optional<FloatArray> cache;
    if (state_version(state, "BSL_SM_cpp", BSL_SM::kSavedFormat) >= BSL_SM::kCheckedFormat) {
        ReadModel read = read_checked_model(state);
        record = std::move(read.record);
        cache = std::move(read.cache);
    } else {
        StateReader reader = StateReader::of<BSL_SM>(state, "BSL_SM_cpp");
        ModelArrays context{self, {}};
        FieldReader(reader, context).state(record);
        try {
            BSL_SM::check(record);
        } catch (const std::invalid_argument& error) {
            reader.refuse_value(error.what());
        }
        cache = std::move(context.cache);
    }
    // Everything is read: only now is the model built, from a complete record.
    new (&self) BoundModel();
    static_cast<BSL_SM&>(self) = std::move(record);
    if (cache) self.attach_prediction_cache(*cache);
}

nb::tuple model_tuple_state(BoundModel& self) {
    ModelArrays context{self, {}};
    return locked(self, [&] { return StateWriter(context).state(static_cast<const BSL_SM&>(self)); });
}

}  // namespace qelt::bindings
