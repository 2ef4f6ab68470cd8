#include "classifier_state.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "bindings.hpp"
#include "locked_fields.hpp"
#include "pickling.hpp"
#include "saved_state.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

// What the codec needs of a bound classifier: each model's Python object
// (the model itself, or a copy) and the arrays behind the views.
struct ClassifierArrays {
    BoundClassifier& self;
    std::function<nb::object(BSL_SM*)> model_object;
    std::optional<FlowIdArray> id_list;
    std::optional<TruthArray> true_labels;

    nb::object model(BSL_SM* model) const { return model_object(model); }
    nb::object array(const ArrayRef<const std::int64_t>&) const { return nb::cast(self.id_list_owner); }
    nb::object array(const ArrayRef<const std::uint8_t>&) const { return nb::cast(self.true_labels_owner); }

    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const std::int64_t>& into) {
        id_list = reader.array_at<std::int64_t>(value, name);
        if (id_list) into = read_view<std::int64_t>(*id_list);
    }
    void read_array(const StateReader& reader, nb::handle value, const char* name, ArrayRef<const std::uint8_t>& into) {
        true_labels = reader.array_at<bool>(value, name);
        if (true_labels) into = read_view<std::uint8_t>(*true_labels);
    }
    // The arrays read, held by the classifier built from them.
    void attach(BoundClassifier& built) const {
        if (id_list) built.id_list_owner = *id_list;
        if (true_labels) built.true_labels_owner = *true_labels;
    }
};

nb::tuple state_with(BoundClassifier& self, std::function<nb::object(BSL_SM*)> object_of) {
    const ClassifierSnapshot saved = locked(self, [&] { return self.snapshot(); });
    ClassifierArrays context{self, std::move(object_of), {}, {}};
    return StateWriter(context).state(saved);
}

nb::object owner_of(BSL_SM* model) { return nb::find(static_cast<BoundModel*>(model)); }

}  // namespace

nb::tuple classifier_state(BoundClassifier& self) { return state_with(self, owner_of); }

void restore_classifier(BoundClassifier& self, nb::handle state) {
    StateReader reader = StateReader::of<ClassifierSnapshot>(state, "QELT_cpp");
    ClassifierArrays context{self, owner_of, {}, {}};
    ClassifierSnapshot saved;
    FieldReader(reader, context).state(saved);
    try {
        QELT::check(saved);
    } catch (const std::invalid_argument& error) {
        reader.refuse_value(error.what());
    }

    // Everything is read and checked: only now is the classifier built.
    new (&self) BoundClassifier();
    context.attach(self);
    self.restore(std::move(saved));
}

namespace {

// The names of a record's saved fields, in their order.
template <class R>
nb::list field_names() {
    nb::list names;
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
}

nb::object copy_classifier(nb::handle self) {
    const nb::object copy_module = nb::module_::import_("copy");
    // One copy per model, however often the registry names it.
    std::unordered_map<BSL_SM*, nb::object> copies;
    const auto copy_of = [&](BSL_SM* model) {
        auto [entry, added] = copies.try_emplace(model);
        if (added) entry->second = copy_module.attr("copy")(owner_of(model));
        return entry->second;
    };
    return copy_from_state(self, state_with(nb::cast<BoundClassifier&>(self), copy_of));
}

}  // namespace qelt::bindings
