#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bindings.hpp"
#include "bound_records.hpp"
#include "ensemble/named_error.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

void BoundClassifier::hold_registered_models() {
    std::vector<nb::object> owners;
    owners.reserve(models.size() + slmodels_dict.size());
    for (BSL_SM* model : models) owners.push_back(nb::find(static_cast<BoundModel*>(model)));
    for (const auto& entry : slmodels_dict) {
        owners.push_back(nb::find(static_cast<BoundModel*>(entry.second)));
    }
    model_owners.swap(owners);
}

namespace {

[[noreturn]] void raise_whole(PyObject* type, const std::string& message) {
    const nb::str text(message.data(), message.size());
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

// Errors that quote a model name are raised from their whole message: the
// binding library's translation reads what(), which ends at a NUL in the name.
// The Python exception types are those of that translation.
template <class Call>
void with_whole_names(Call&& call) {
    try {
        call();
    } catch (const NamedError<std::out_of_range>& error) {
        raise_whole(PyExc_IndexError, error.message());
    } catch (const NamedError<std::length_error>& error) {
        raise_whole(PyExc_ValueError, error.message());
    } catch (const NamedError<std::runtime_error>& error) {
        raise_whole(PyExc_RuntimeError, error.message());
    }
}

using ModelMap = std::unordered_map<std::string, BoundModel*>;

// The classifier holds its models, which may hold it back (through Python
// attributes of subclasses): the garbage collector must see those edges.
int classifier_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (const nb::object& owner : nb::inst_ptr<BoundClassifier>(self)->model_owners) {
        Py_VISIT(owner.ptr());
    }
    return 0;
}

int classifier_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    auto* classifier = nb::inst_ptr<BoundClassifier>(self);
    // Unregister before releasing, so the core never points to a freed model.
    classifier->clear_all_models();
    classifier->model_owners.clear();
    return 0;
}

PyType_Slot classifier_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(classifier_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(classifier_clear)},
    {0, nullptr},
};

ModelMap registered_names(const BoundClassifier& self) {
    ModelMap names;
    for (const auto& [name, model] : self.slmodels_dict) {
        names.emplace(name, static_cast<BoundModel*>(model));
    }
    return names;
}

void replace_registered_names(BoundClassifier& self, const ModelMap& names) {
    std::unordered_map<std::string, BSL_SM*> replacement;
    for (const auto& [name, model] : names) {
        if (model == nullptr) throw nb::type_error("slmodels_dict values must be BSL_SM_cpp objects");
        replacement.emplace(name, model);
    }
    self.slmodels_dict.swap(replacement);
    self.hold_registered_models();
}

using DiagnosticArray = nb::ndarray<nb::numpy, const float, nb::ndim<2>>;

// Read-only views of the latest call's record, which each array keeps alive:
// a later call records into a new one.
nb::object recorded_diagnostics(const BoundClassifier& self) {
    if (!self.diagnostics) return nb::none();
    const std::shared_ptr<const DiagnosticRecord>& record = self.diagnostics;
    const auto view = [&](const std::vector<float>& matrix, std::size_t rows) {
        nb::capsule owner(new std::shared_ptr<const DiagnosticRecord>(record), [](void* held) noexcept {
            delete static_cast<std::shared_ptr<const DiagnosticRecord>*>(held);
        });
        const std::size_t shape[2] = {rows, record->samples};
        const std::int64_t strides[2] = {static_cast<std::int64_t>(record->capacity), 1};
        return DiagnosticArray(matrix.data(), 2, shape, owner, strides).cast();
    };
    nb::dict arrays;
    arrays["dist_to_avg"] = view(record->dist_to_avg, record->model_count);
    arrays["penalties"] = view(record->penalties, record->model_count);
    arrays["uncertainty"] = view(record->uncertainty, record->model_count + 1);
    arrays["weights"] = view(record->weights, record->weight_rows);
    return arrays;
}

}  // namespace

void bind_classifier(nb::module_& m) {
    nb::class_<BoundClassifier>(m, "QELT_cpp", nb::type_slots(classifier_slots))
        .def(nb::init<>())
        .def(nb::init<float, float, float, float, std::int32_t>(), "conflict_threshold"_a = 0.15,
             "max_penalty"_a = 0.5, "b"_a = 1.0, "trust_restore_speed"_a = 0.5,
             "base_rate_choice"_a = 0)
        .def("__str__", &BoundClassifier::to_string)
        .def(
            "add_model",
            [](BoundClassifier& self, BoundModel& model) {
                with_whole_names([&] { self.add_model(model); });
                self.hold_registered_models();
            },
            "model"_a)
        .def(
            "remove_model",
            [](BoundClassifier& self, std::string name) {
                with_whole_names([&] { self.remove_model(std::move(name)); });
                self.hold_registered_models();
            },
            "name"_a)
        .def("clear_all_models",
             [](BoundClassifier& self) {
                 self.clear_all_models();
                 self.hold_registered_models();
             })
        .def(
            "predict_proba",
            [](BoundClassifier& self, const FloatArray& class1_predictions) {
                const std::span<float> out = writable_span(class1_predictions);
                with_whole_names([&] { self.predict_proba(out); });
            },
            "class1_predictions"_a)
        .def(
            "predict",
            [](BoundClassifier& self, const LabelArray& predicted_labels) {
                const std::span<std::uint8_t> out = writable_span(predicted_labels);
                with_whole_names([&] { self.predict(out); });
            },
            "predicted_labels"_a)
        .def_rw("max_penalty", &BoundClassifier::max_penalty)
        .def_rw("b", &BoundClassifier::b)
        .def_prop_rw(
            "id_list", [](const BoundClassifier& self) { return self.id_list_owner; },
            [](BoundClassifier& self, const FlowIdArray& array) {
                self.id_list = read_view<std::int64_t>(array);
                self.id_list_owner = array;
            })
        .def_prop_rw(
            "true_labels", [](const BoundClassifier& self) { return self.true_labels_owner; },
            [](BoundClassifier& self, const TruthArray& array) {
                self.true_labels = read_view<std::uint8_t>(array);
                self.true_labels_owner = array;
            })
        .def_prop_rw("slmodels_dict", &registered_names, &replace_registered_names,
                     nb::rv_policy::reference)
        .def_rw("slm_dist_to_avg", &BoundClassifier::slm_dist_to_avg)
        .def_rw("slm_uncertainty", &BoundClassifier::slm_uncertainty)
        .def_rw("slm_penalties", &BoundClassifier::slm_penalties)
        .def_rw("slm_weights", &BoundClassifier::slm_weights)
        .def_rw("multi_flow", &BoundClassifier::multi_flow)
        .def_rw("compare_to_true_labels", &BoundClassifier::compare_to_true_labels)
        .def_rw("enable_debugging", &BoundClassifier::enable_debugging)
        .def_rw("conflict_threshold", &BoundClassifier::conflict_threshold)
        .def_rw("base_rate_choice", &BoundClassifier::base_rate_choice)
        .def_rw("record_diagnostics", &BoundClassifier::record_diagnostics,
                "Record the per-sample diagnostics of every prediction call in `diagnostics`, "
                "without printing anything (bool, default False).")
        .def_prop_ro(
            "diagnostics", &recorded_diagnostics,
            nb::for_getter(nb::sig(
                "def diagnostics(self, /) -> dict[str, numpy.typing.NDArray[numpy.float32]] | None")),
            nb::for_getter(
                "What the latest prediction call recorded with `record_diagnostics` set, or None: "
                "read-only float32 arrays of one row per model and one column per sample, "
                "'dist_to_avg' (conflict minus average conflict), 'penalties' (penalty net of bonus), "
                "'uncertainty' (of each discounted opinion, then a row for the final opinion) and "
                "'weights' (each model's effective weight, then in \"prior\" mode the previous "
                "prediction's). After a call that ended with an error they hold the samples "
                "completed before it."));
}

}  // namespace qelt::bindings
