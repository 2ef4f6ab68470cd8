#include "classifier_state.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <memory>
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
constexpr std::size_t kClassifierStateFields = 20;

// The Python object that stands for a model in the state.
using ModelObject = std::function<nb::object(BSL_SM*)>;

nb::list matrix_state(const Matrix& matrix) {
    nb::list rows;
    for (const std::vector<float>& row : matrix) rows.append(floats_state(row));
    return rows;
}

// (model_count, weight_rows, samples, then the four matrices as rows of
// `samples` columns each), or None when the latest call recorded nothing.
nb::object diagnostics_state(const DiagnosticRecord* record) {
    if (record == nullptr) return nb::none();
    const auto columns = [&](const std::vector<float>& matrix, std::size_t rows) {
        std::vector<float> values;
        values.reserve(rows * record->samples);
        for (std::size_t row = 0; row < rows; ++row) {
            const auto start = matrix.begin() + static_cast<std::ptrdiff_t>(row * record->capacity);
            values.insert(values.end(), start, start + static_cast<std::ptrdiff_t>(record->samples));
        }
        return floats_state(values);
    };
    return nb::make_tuple(record->model_count, record->weight_rows, record->samples,
                          columns(record->dist_to_avg, record->model_count),
                          columns(record->penalties, record->model_count),
                          columns(record->uncertainty, record->model_count + 1),
                          columns(record->weights, record->weight_rows));
}

std::shared_ptr<const DiagnosticRecord> read_diagnostics(const StateReader& reader,
                                                         nb::handle value) {
    if (value.is_none()) return nullptr;
    constexpr const char* kField = "diagnostics";
    if (!nb::isinstance<nb::tuple>(value)) reader.refuse(kField, value, "None or a tuple");
    if (nb::len(value) != 7) {
        reader.refuse_value("diagnostics has " + std::to_string(nb::len(value)) + " fields, not 7");
    }
    const auto count = [&](std::size_t i) {
        return reader.value_at<std::size_t>(value[i], kField, "a count");
    };
    const std::size_t model_count = count(0), weight_rows = count(1), samples = count(2);
    if (model_count > static_cast<std::size_t>(QELT::kMaxModels) ||
        (weight_rows != model_count && weight_rows != model_count + 1)) {
        reader.refuse_value("diagnostics: " + std::to_string(weight_rows) + " weight rows for " +
                            std::to_string(model_count) + " models");
    }
    auto record = std::make_shared<DiagnosticRecord>(0, false, 0);
    record->model_count = model_count;
    record->weight_rows = weight_rows;
    record->capacity = record->samples = samples;
    const std::pair<std::vector<float>*, std::size_t> matrices[] = {
        {&record->dist_to_avg, model_count},
        {&record->penalties, model_count},
        {&record->uncertainty, model_count + 1},
        {&record->weights, weight_rows},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        std::vector<float> values = reader.floats_at(value[3 + i], kField);
        const std::size_t rows = matrices[i].second;
        std::size_t expected = 0;
        if (__builtin_mul_overflow(rows, samples, &expected) || values.size() != expected) {
            reader.refuse_value("diagnostics: a matrix of " + std::to_string(values.size()) +
                                " values, not " + std::to_string(rows) + " rows of " +
                                std::to_string(samples));
        }
        *matrices[i].first = std::move(values);
    }
    return record;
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
        self.record_diagnostics, float_bits(self.last_probability), self.previous_flow_id, models,
        names, self.id_list_owner, self.true_labels_owner, matrix_state(self.slm_dist_to_avg),
        matrix_state(self.slm_uncertainty), matrix_state(self.slm_penalties),
        matrix_state(self.slm_weights), diagnostics_state(self.diagnostics.get()));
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
    const auto record_diagnostics = reader.next<bool>("record_diagnostics", "a bool");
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
    std::shared_ptr<const DiagnosticRecord> diagnostics = read_diagnostics(reader, reader.next_object());

    // Everything is read and checked: only now is the classifier built.
    new (&self) BoundClassifier(conflict_threshold, max_penalty, b, trust_restore_speed,
                                base_rate_choice);
    self.enable_debugging = enable_debugging;
    self.compare_to_true_labels = compare_to_true_labels;
    self.multi_flow = multi_flow;
    self.record_diagnostics = record_diagnostics;
    self.diagnostics = std::move(diagnostics);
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
