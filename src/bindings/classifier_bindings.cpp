#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <unordered_map>

#include "bindings.hpp"
#include "bound_records.hpp"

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
                self.add_model(model);
                self.hold_registered_models();
            },
            "model"_a)
        .def(
            "remove_model",
            [](BoundClassifier& self, std::string name) {
                self.remove_model(std::move(name));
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
                self.predict_proba(writable_span(class1_predictions));
            },
            "class1_predictions"_a)
        .def(
            "predict",
            [](BoundClassifier& self, const LabelArray& predicted_labels) {
                self.predict(writable_span(predicted_labels));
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
        .def_rw("base_rate_choice", &BoundClassifier::base_rate_choice);
}

}  // namespace qelt::bindings
