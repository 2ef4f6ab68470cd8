/*
 * Turns a bound classifier into Python state and back, for pickling, copying and inspection. The
 * outgoing paths first take a ClassifierSnapshot through locked_snapshot and then encode it,
 * either as checked bytes beside the models and arrays or as a plain tuple of fields. The incoming
 * path picks a reader by the state's version, lets it read and check everything, and only then
 * constructs the classifier in place. Snapshots hold models as raw pointers, so owner_of finds the
 * Python object behind each one.
 */
#include "classifier_state.hpp"

#include <functional>
#include <unordered_map>
#include <utility>

#include "bindings.hpp"
#include "checked_states.hpp"
#include "earlier_formats.hpp"
#include "locked_fields.hpp"
#include "model_state.hpp"
#include "pickling.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

// Valid only for a model that lives inside a BoundModel, as the static_cast checks nothing at run
// time.
nb::object owner_of(BSL_SM* model) { return nb::find(static_cast<BoundModel*>(model)); }

// What the tuple codec needs of a bound classifier: each model's Python
// object and the arrays behind the views.
struct ClassifierArrays {
    BoundClassifier& self;

    nb::object model(BSL_SM* model) const { return owner_of(model); }
    // The overload is chosen by the element type of the view, whose value is ignored: int64 means
    // id_list and uint8 means true_labels. Another array field of either type would therefore be
    // saved with the wrong owner unless this is extended.
    nb::object array(const ArrayRef<const std::int64_t>&) const { return nb::cast(self.id_list_owner); }
    nb::object array(const ArrayRef<const std::uint8_t>&) const { return nb::cast(self.true_labels_owner); }
};

// Only the snapshot is taken inside locked(); callers encode it after this returns.
ClassifierSnapshot locked_snapshot(BoundClassifier& self) {
    return locked(self, [&] { return self.snapshot(); });
}

}  // namespace

nb::tuple classifier_state(BoundClassifier& self) {
    return checked_classifier_state(locked_snapshot(self), owner_of, self, Arrays::inside);
}

// Expects storage without a live classifier, as nanobind passes to __setstate__: the placement new
// below destroys nothing. A state that is refused throws before that point, so self is then still
// unconstructed.
void restore_classifier(BoundClassifier& self, nb::handle state) {
    // For example, version 4 goes to the checked reader and version 3 to the tuple reader.
    ReadClassifier read =
        state_version(state, "QELT_cpp", ClassifierSnapshot::kSavedFormat) >= ClassifierSnapshot::kCheckedFormat
            ? read_checked_classifier(state)
            : read_earlier_classifier(state);

    // Everything is read and checked: only now is the classifier built.
    new (&self) BoundClassifier();
    // The owners must be in place before restore, because the snapshot's views point into the
    // memory of these arrays.
    if (read.id_list) self.id_list_owner = *read.id_list;
    if (read.true_labels) self.true_labels_owner = *read.true_labels;
    self.restore(std::move(read.snapshot));
}

nb::tuple classifier_tuple_state(BoundClassifier& self) {
    ClassifierArrays context{self};
    return StateWriter(context).state(locked_snapshot(self));
}

namespace {

// The names of a record's saved fields, in their order.
template <class R>
nb::list field_names() {
    nb::list names;
    // A default record is enough, since only the names are used. `Since = {}` lets the one visitor
    // accept fields listed with or without that argument.
    R record{};
    R::saved_fields(record, [&](const char* name, const auto&, Since = {}) { names.append(name); });
    return names;
}

}  // namespace

void bind_saved_fields(nb::module_& m) {
    m.def(
        "_saved_fields",
        [] {
            nb::dict records;
            records["QELT_cpp"] = field_names<ClassifierSnapshot>();
            records["BSL_SM_cpp"] = field_names<BSL_SM>();
            records["Opinion"] = field_names<Opinion>();
            records["diagnostics"] = field_names<DiagnosticRecord>();
            records["flow_states"] = field_names<SavedFlows>();
            return records;
        },
        "For tests and tools: the names of the fields of each saved state, in the order of the "
        "state's tuple after its version (the latest format), for QELT_cpp, BSL_SM_cpp and "
        "Opinion, and for the records inside a QELT_cpp state, 'diagnostics' and 'flow_states'.");
    m.def(
        "_saved_state",
        [](nb::handle value) -> nb::object {
            if (nb::isinstance<BoundClassifier>(value)) return classifier_tuple_state(nb::cast<BoundClassifier&>(value));
            if (nb::isinstance<BoundModel>(value)) return model_tuple_state(nb::cast<BoundModel&>(value));
            if (nb::isinstance<Opinion>(value)) return value.attr("__getstate__")();
            throw nb::type_error("_saved_state() takes a QELT_cpp, BSL_SM_cpp or Opinion object");
        },
        "value"_a,
        "For tests and tools: the saved state of a QELT_cpp, BSL_SM_cpp or Opinion object as a "
        "tuple of its fields in the latest tuple format (3, 1 and 1; _saved_fields() names them), "
        "models as their objects and arrays as themselves; __setstate__ still reads it. "
        "Pickling saves checked bytes instead.");
}

// Copies by way of the state. Where classifier_state names the models themselves, this passes
// copy_of, so the new classifier gets its own models, while Arrays::shared keeps the arrays common
// to both.
nb::object copy_classifier(nb::handle self) {
    const nb::object copy_module = nb::module_::import_("copy");
    // The state names each model once: one copy each.
    const auto copy_of = [&](BSL_SM* model) { return copy_module.attr("copy")(owner_of(model)); };
    auto& classifier = nb::cast<BoundClassifier&>(self);
    return copy_from_state(self,
                           checked_classifier_state(locked_snapshot(classifier), copy_of, classifier, Arrays::shared));
}

}  // namespace qelt::bindings
