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

constexpr std::uint32_t kClassifierStateVersion = 2;
// Version 1 has the first 20 fields; version 2 adds the kept flow states.
const std::vector<std::size_t> kClassifierStateFields = {20, 24};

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

// (flow ids, latest samples, last probabilities, conflicted counts, clean
// flags, then each unclean flow's conflict counts, bonuses and penalties).
nb::tuple flows_state(const BoundClassifier& self) {
    std::vector<std::int64_t> ids, last_seen;
    std::vector<float> last_probability, entries;
    std::vector<std::int32_t> conflicted_count;
    std::vector<std::uint8_t> clean;
    const std::size_t block = 3 * self.flow_states.model_count();
    self.flow_states.for_each([&](const FlowRecord& record, const float* saved) {
        ids.push_back(record.flow_id);
        last_seen.push_back(record.last_seen);
        last_probability.push_back(record.last_probability);
        conflicted_count.push_back(record.conflicted_count);
        clean.push_back(saved == nullptr ? 1 : 0);
        if (saved != nullptr) entries.insert(entries.end(), saved, saved + block);
    });
    return nb::make_tuple(integers_state<std::int64_t>(ids), integers_state<std::int64_t>(last_seen),
                          floats_state(last_probability), integers_state<std::int32_t>(conflicted_count),
                          integers_state<std::uint8_t>(clean), floats_state(entries));
}

// The saved flows, checked against each other and the number of models.
struct SavedFlows {
    std::vector<FlowRecord> records;
    std::vector<float> entries;
};

SavedFlows read_flows(const StateReader& reader, nb::handle value, std::size_t model_count) {
    constexpr const char* kField = "flow_states";
    if (!nb::isinstance<nb::tuple>(value)) reader.refuse(kField, value, "a tuple");
    if (nb::len(value) != 6) {
        reader.refuse_value("flow_states has " + std::to_string(nb::len(value)) + " fields, not 6");
    }
    const std::vector<std::int64_t> ids = reader.integers_at<std::int64_t>(value[0], kField);
    const std::vector<std::int64_t> last_seen = reader.integers_at<std::int64_t>(value[1], kField);
    const std::vector<float> last_probability = reader.floats_at(value[2], kField);
    const std::vector<std::int32_t> conflicted = reader.integers_at<std::int32_t>(value[3], kField);
    const std::vector<std::uint8_t> clean = reader.integers_at<std::uint8_t>(value[4], kField);
    SavedFlows flows{{}, reader.floats_at(value[5], kField)};
    const std::size_t count = ids.size();
    if (last_seen.size() != count || last_probability.size() != count || conflicted.size() != count ||
        clean.size() != count) {
        reader.refuse_value("flow_states: the fields hold different numbers of flows");
    }
    std::size_t unclean = 0;
    for (const std::uint8_t flag : clean) {
        if (flag > 1) reader.refuse_value("flow_states: a clean flag other than 0 or 1");
        unclean += flag == 0;
    }
    if (flows.entries.size() != unclean * 3 * model_count) {
        reader.refuse_value("flow_states: " + std::to_string(flows.entries.size()) + " model entries for " +
                            std::to_string(unclean) + " flows of " + std::to_string(model_count) + " models");
    }
    std::unordered_map<std::int64_t, bool> seen;
    for (std::size_t i = 0; i < count; ++i) {
        if (!seen.emplace(ids[i], true).second) reader.refuse_value("flow_states: flow " + std::to_string(ids[i]) + " appears twice");
        flows.records.push_back({ids[i], last_seen[i], last_probability[i], conflicted[i],
                                 clean[i] != 0 ? kernels::kFlowClean : 0u, 0});
    }
    return flows;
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
        matrix_state(self.slm_weights), diagnostics_state(self.diagnostics.get()), self.keep_flow_states,
        self.flow_idle_limit, self.flow_clock, flows_state(self));
}

nb::object owner_of(BSL_SM* model) { return nb::find(static_cast<BoundModel*>(model)); }

}  // namespace

nb::tuple classifier_state(const BoundClassifier& self) { return state_with(self, owner_of); }

void restore_classifier(BoundClassifier& self, nb::handle state) {
    StateReader reader(state, "QELT_cpp", kClassifierStateFields);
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
    bool keep_flow_states = false;
    std::int64_t flow_idle_limit = 0;
    std::int64_t flow_clock = 0;
    SavedFlows flows;
    if (reader.version() >= 2) {
        keep_flow_states = reader.next<bool>("keep_flow_states", "a bool");
        flow_idle_limit = reader.next<std::int64_t>("flow_idle_limit", "a 64-bit int");
        if (flow_idle_limit < 0) reader.refuse_value("flow_idle_limit is negative");
        flow_clock = reader.next<std::int64_t>("flow_clock", "a 64-bit int");
        flows = read_flows(reader, reader.next_object(), models.size());
    }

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
    self.keep_flow_states = keep_flow_states;
    self.flow_idle_limit = flow_idle_limit;
    self.flow_clock = flow_clock;
    self.restore_registry(std::move(models), std::move(names));
    const std::size_t block = 3 * self.flow_states.model_count();
    std::size_t unclean = 0;
    for (const FlowRecord& record : flows.records) {
        const bool clean = (record.flags & kernels::kFlowClean) != 0;
        self.flow_states.restore(record, clean ? nullptr : flows.entries.data() + block * unclean++);
    }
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
