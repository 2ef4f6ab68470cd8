#include "classifier_state.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "locked_fields.hpp"
#include "pickling.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

constexpr std::uint32_t kClassifierStateVersion = 3;
// Version 1 has the first 20 fields; version 2 adds the kept flow states;
// version 3 adds the base-rate rows to the diagnostics.
const std::vector<std::size_t> kClassifierStateFields = {20, 24, 24};

// The Python object that stands for a model in the state.
using ModelObject = std::function<nb::object(BSL_SM*)>;

nb::list matrix_state(const Matrix& matrix) {
    nb::list rows;
    for (const std::vector<float>& row : matrix) rows.append(floats_state(row));
    return rows;
}

// (model_count, weight_rows, samples, the four matrices as rows of `samples`
// columns each, then the three base-rate rows, empty in a record read from a
// format without them), or None when the latest call recorded nothing.
nb::object diagnostics_state(const DiagnosticRecord* record) {
    if (record == nullptr) return nb::none();
    const std::size_t base_rows = record->base_rate.empty() ? 0 : 1;
    return nb::make_tuple(
        record->model_count, record->weight_rows, record->samples,
        floats_state(record->complete_columns(record->dist_to_avg, record->model_count)),
        floats_state(record->complete_columns(record->penalties, record->model_count)),
        floats_state(record->complete_columns(record->uncertainty, record->model_count + 1)),
        floats_state(record->complete_columns(record->weights, record->weight_rows)),
        floats_state(record->complete_columns(record->base_rate, base_rows)),
        integers_state<std::int32_t>(record->complete_columns(record->base_rate_model, base_rows)),
        integers_state<std::int32_t>(record->complete_columns(record->base_rate_weight_model, base_rows)));
}

std::shared_ptr<const DiagnosticRecord> read_diagnostics(const StateReader& reader, nb::handle value) {
    if (value.is_none()) return nullptr;
    constexpr const char* kField = "diagnostics";
    if (!nb::isinstance<nb::tuple>(value)) reader.refuse(kField, value, "None or a tuple");
    const std::size_t fields = reader.version() >= 3 ? 10 : 7;
    if (nb::len(value) != fields) {
        reader.refuse_value("diagnostics has " + std::to_string(nb::len(value)) + " fields, not " +
                            std::to_string(fields));
    }
    const auto count = [&](std::size_t i) { return reader.value_at<std::size_t>(value[i], kField, "a count"); };
    auto record = std::make_shared<DiagnosticRecord>();
    record->model_count = count(0);
    record->weight_rows = count(1);
    record->capacity = record->samples = count(2);
    record->dist_to_avg = reader.floats_at(value[3], kField);
    record->penalties = reader.floats_at(value[4], kField);
    record->uncertainty = reader.floats_at(value[5], kField);
    record->weights = reader.floats_at(value[6], kField);
    if (fields == 10) {
        record->base_rate = reader.floats_at(value[7], kField);
        record->base_rate_model = reader.integers_at<std::int32_t>(value[8], kField);
        record->base_rate_weight_model = reader.integers_at<std::int32_t>(value[9], kField);
    }
    return record;
}

// (flow ids, latest samples, last probabilities, conflicted counts, clean
// flags, then each unclean flow's conflict counts, bonuses and penalties).
nb::tuple flows_state(const SavedFlows& flows) {
    return nb::make_tuple(integers_state<std::int64_t>(flows.flow_ids), integers_state<std::int64_t>(flows.last_seen),
                          floats_state(flows.last_probability), integers_state<std::int32_t>(flows.conflicted_count),
                          integers_state<std::uint8_t>(flows.clean), floats_state(flows.entries));
}

SavedFlows read_flows(const StateReader& reader, nb::handle value) {
    constexpr const char* kField = "flow_states";
    if (!nb::isinstance<nb::tuple>(value)) reader.refuse(kField, value, "a tuple");
    if (nb::len(value) != 6) {
        reader.refuse_value("flow_states has " + std::to_string(nb::len(value)) + " fields, not 6");
    }
    return {reader.integers_at<std::int64_t>(value[0], kField), reader.integers_at<std::int64_t>(value[1], kField),
            reader.floats_at(value[2], kField),                 reader.integers_at<std::int32_t>(value[3], kField),
            reader.integers_at<std::uint8_t>(value[4], kField), reader.floats_at(value[5], kField)};
}

nb::tuple state_with(BoundClassifier& self, const ModelObject& object_of) {
    const ClassifierSnapshot saved = locked(self, [&] { return self.snapshot(); });
    nb::list models;
    for (BSL_SM* model : saved.models) models.append(object_of(model));
    nb::dict names;
    for (const auto& [name, model] : saved.names) names[nb::str(name.data(), name.size())] = object_of(model);
    return nb::make_tuple(
        kClassifierStateVersion, float_bits(saved.conflict_threshold), float_bits(saved.max_penalty),
        float_bits(saved.b), float_bits(saved.trust_restore_speed), saved.base_rate_choice, saved.enable_debugging,
        saved.compare_to_true_labels, saved.multi_flow, saved.record_diagnostics, float_bits(saved.last_probability),
        saved.previous_flow_id, models, names, self.id_list_owner, self.true_labels_owner,
        matrix_state(saved.slm_dist_to_avg), matrix_state(saved.slm_uncertainty), matrix_state(saved.slm_penalties),
        matrix_state(saved.slm_weights), diagnostics_state(saved.diagnostics.get()), saved.keep_flow_states,
        saved.flow_idle_limit, saved.flow_clock, flows_state(saved.flows));
}

nb::object owner_of(BSL_SM* model) { return nb::find(static_cast<BoundModel*>(model)); }

}  // namespace

nb::tuple classifier_state(BoundClassifier& self) { return state_with(self, owner_of); }

void restore_classifier(BoundClassifier& self, nb::handle state) {
    StateReader reader(state, "QELT_cpp", kClassifierStateFields);
    ClassifierSnapshot saved;
    saved.conflict_threshold = reader.next_float("conflict_threshold");
    saved.max_penalty = reader.next_float("max_penalty");
    saved.b = reader.next_float("b");
    saved.trust_restore_speed = reader.next_float("trust_restore_speed");
    saved.base_rate_choice = reader.next<std::int32_t>("base_rate_choice", "a 32-bit int");
    saved.enable_debugging = reader.next<bool>("enable_debugging", "a bool");
    saved.compare_to_true_labels = reader.next<bool>("compare_to_true_labels", "a bool");
    saved.multi_flow = reader.next<bool>("multi_flow", "a bool");
    saved.record_diagnostics = reader.next<bool>("record_diagnostics", "a bool");
    saved.last_probability = reader.next_float("last_probability");
    saved.previous_flow_id = reader.next<std::int64_t>("previous_flow_id", "a 64-bit int");
    for (nb::handle model : reader.next_list("models")) saved.models.push_back(reader.model_at(model, "each of models"));
    for (const auto [key, model] : reader.next_dict("slmodels_dict")) {
        std::string name;
        if (!nb::try_cast(key, name, /*convert=*/false)) {
            throw nb::type_error("QELT_cpp state: the keys of slmodels_dict must be str");
        }
        saved.names.emplace(std::move(name), reader.model_at(model, "each value of slmodels_dict"));
    }
    const std::optional<FlowIdArray> id_list = reader.next_array<std::int64_t>("id_list");
    const std::optional<TruthArray> true_labels = reader.next_array<bool>("true_labels");
    saved.slm_dist_to_avg = reader.next_matrix("slm_dist_to_avg");
    saved.slm_uncertainty = reader.next_matrix("slm_uncertainty");
    saved.slm_penalties = reader.next_matrix("slm_penalties");
    saved.slm_weights = reader.next_matrix("slm_weights");
    saved.diagnostics = read_diagnostics(reader, reader.next_object());
    if (reader.version() >= 2) {
        saved.keep_flow_states = reader.next<bool>("keep_flow_states", "a bool");
        saved.flow_idle_limit = reader.next<std::int64_t>("flow_idle_limit", "a 64-bit int");
        saved.flow_clock = reader.next<std::int64_t>("flow_clock", "a 64-bit int");
        saved.flows = read_flows(reader, reader.next_object());
    }
    try {
        QELT::check(saved);
    } catch (const std::invalid_argument& error) {
        reader.refuse_value(error.what());
    }

    // Everything is read and checked: only now is the classifier built.
    new (&self) BoundClassifier();
    if (id_list) {
        self.id_list = read_view<std::int64_t>(*id_list);
        self.id_list_owner = *id_list;
    }
    if (true_labels) {
        self.true_labels = read_view<std::uint8_t>(*true_labels);
        self.true_labels_owner = *true_labels;
    }
    self.restore(std::move(saved));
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
    return copy_from_state(self, state_with(nb::cast<BoundClassifier&>(self), copy_of));
}

}  // namespace qelt::bindings
