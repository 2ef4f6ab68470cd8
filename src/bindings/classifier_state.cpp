#include "classifier_state.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pickling.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

constexpr std::uint32_t kClassifierStateVersion = 1;
constexpr std::size_t kClassifierStateFields = 18;

// The Python object that stands for a model in the state.
using ModelObject = std::function<nb::object(BSL_SM*)>;

nb::list matrix_state(const Matrix& matrix) {
    nb::list rows;
    for (const std::vector<float>& row : matrix) rows.append(row_state(row));
    return rows;
}

nb::tuple state_with(const BoundClassifier& self, const ModelObject& object_of) {
    nb::list models;
    for (BSL_SM* model : self.models) models.append(object_of(model));
    nb::dict names;
    for (const auto& [name, model] : self.slmodels_dict) {
        names[nb::str(name.data(), name.size())] = object_of(model);
    }
    return nb::make_tuple(
        kClassifierStateVersion, float_bits(self.conflict_threshold), float_bits(self.max_penalty),
        float_bits(self.b), float_bits(self.trust_restore_speed), self.base_rate_choice,
        self.enable_debugging, self.compare_to_true_labels, self.multi_flow,
        float_bits(self.last_probability), self.previous_flow_id, models, names,
        self.id_list_owner, self.true_labels_owner, matrix_state(self.slm_dist_to_avg),
        matrix_state(self.slm_uncertainty), matrix_state(self.slm_penalties),
        matrix_state(self.slm_weights));
}

nb::object owner_of(BSL_SM* model) { return nb::find(static_cast<BoundModel*>(model)); }

}  // namespace

nb::tuple classifier_state(const BoundClassifier& self) { return state_with(self, owner_of); }

void restore_classifier(BoundClassifier& self, nb::handle state) {
    StateReader reader(state, "QELT_cpp", kClassifierStateVersion, kClassifierStateFields);
    const float conflict_threshold = reader.next_float("conflict_threshold");
    const float max_penalty = reader.next_float("max_penalty");
    const float b = reader.next_float("b");
    const float trust_restore_speed = reader.next_float("trust_restore_speed");
    const auto base_rate_choice = reader.next<std::int32_t>("base_rate_choice", "a 32-bit int");
    const auto enable_debugging = reader.next<bool>("enable_debugging", "a bool");
    const auto compare_to_true_labels = reader.next<bool>("compare_to_true_labels", "a bool");
    const auto multi_flow = reader.next<bool>("multi_flow", "a bool");
    const float last_probability = reader.next_float("last_probability");
    const auto previous_flow_id = reader.next<std::int64_t>("previous_flow_id", "a 64-bit int");
    std::vector<BSL_SM*> models;
    for (nb::handle model : reader.next_list("models")) {
        models.push_back(reader.model_at(model, "each of models"));
    }
    std::unordered_map<std::string, BSL_SM*> names;
    for (const auto [key, model] : reader.next_dict("slmodels_dict")) {
        std::string name;
        if (!nb::try_cast(key, name, /*convert=*/false)) {
            throw nb::type_error("QELT_cpp state: the keys of slmodels_dict must be str");
        }
        names.emplace(std::move(name), reader.model_at(model, "each value of slmodels_dict"));
    }
    const std::optional<FlowIdArray> id_list = reader.next_array<std::int64_t>("id_list");
    const std::optional<TruthArray> true_labels = reader.next_array<bool>("true_labels");
    Matrix slm_dist_to_avg = reader.next_matrix("slm_dist_to_avg");
    Matrix slm_uncertainty = reader.next_matrix("slm_uncertainty");
    Matrix slm_penalties = reader.next_matrix("slm_penalties");
    Matrix slm_weights = reader.next_matrix("slm_weights");

    // Everything is read and checked: only now is the classifier built.
    new (&self) BoundClassifier(conflict_threshold, max_penalty, b, trust_restore_speed,
                                base_rate_choice);
    self.enable_debugging = enable_debugging;
    self.compare_to_true_labels = compare_to_true_labels;
    self.multi_flow = multi_flow;
    self.last_probability = last_probability;
    self.previous_flow_id = previous_flow_id;
    if (id_list) {
        self.id_list = read_view<std::int64_t>(*id_list);
        self.id_list_owner = *id_list;
    }
    if (true_labels) {
        self.true_labels = read_view<std::uint8_t>(*true_labels);
        self.true_labels_owner = *true_labels;
    }
    self.slm_dist_to_avg = std::move(slm_dist_to_avg);
    self.slm_uncertainty = std::move(slm_uncertainty);
    self.slm_penalties = std::move(slm_penalties);
    self.slm_weights = std::move(slm_weights);
    self.restore_registry(std::move(models), std::move(names));
    self.hold_registered_models();
}

nb::object copy_classifier(nb::handle self) {
    const nb::object copy_module = nb::module_::import_("copy");
    // One copy per model, however often the registry names it.
    std::unordered_map<BSL_SM*, nb::object> copies;
    const ModelObject copy_of = [&](BSL_SM* model) {
        auto [entry, added] = copies.try_emplace(model);
        if (added) entry->second = copy_module.attr("copy")(owner_of(model));
        return entry->second;
    };
    return copy_from_state(self, state_with(nb::cast<const BoundClassifier&>(self), copy_of));
}

}  // namespace qelt::bindings
