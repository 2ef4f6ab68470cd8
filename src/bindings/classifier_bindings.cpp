#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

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
        // Declared with a plain object (None included), so that anything but
        // the exact output array is refused by output_array with its own
        // message; the rendered signature names the array that is needed.
        .def(
            "predict_proba",
            [](BoundClassifier& self, nb::handle class1_predictions) {
                const FloatArray out = output_array<float>(class1_predictions, "predict_proba",
                                                           "class1_predictions", "float32");
                with_whole_names([&] { self.predict_proba(writable_span(out)); });
            },
            "class1_predictions"_a.none(),
            nb::sig("def predict_proba(self, class1_predictions: numpy.ndarray[dtype=float32, "
                    "shape=(*), order='C']) -> None"))
        .def(
            "predict",
            [](BoundClassifier& self, nb::handle predicted_labels) {
                const LabelArray out = output_array<std::uint8_t>(predicted_labels, "predict",
                                                                  "predicted_labels", "uint8");
                with_whole_names([&] { self.predict(writable_span(out)); });
            },
            "predicted_labels"_a.none(),
            nb::sig("def predict(self, predicted_labels: numpy.ndarray[dtype=uint8, shape=(*), "
                    "order='C']) -> None"))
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
        .def_rw("base_rate_choice", &BoundClassifier::base_rate_choice);
}

}  // namespace qelt::bindings
