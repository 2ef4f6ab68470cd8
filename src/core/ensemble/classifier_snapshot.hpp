// Everything of a classifier that a checkpoint keeps, as plain values: what
// the next call continues from and what a reader of the latest call sees.
// Not the mutex, the scratch or the lifelines of the models; the caller's
// arrays only as views (their owners keep them).
//
// Every record that is saved (this snapshot, the model record, the opinion,
// the diagnostic record, the saved flows) lists its fields once, in their
// saved order, in a static `saved_fields(record, visit)`: `visit(name, field)`
// for a field of format 1, `visit(name, field, Since{v})` for one that format
// version v added (at the end of its record). `kSavedFormat` is the record's
// latest format. Loading, storing, pickling and copying are driven from these
// lists (the bindings hold one generic codec over them, and no list of their
// own).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ensemble/array_ref.hpp"
#include "ensemble/diagnostic_record.hpp"
#include "ensemble/model.hpp"
#include "ensemble/saved_fields.hpp"
#include "flows/flow_table.hpp"
#include "steps/settings.hpp"

namespace qelt {

using Matrix = std::vector<std::vector<float>>;

// A classifier's settings (its base) and the state that carries from call
// to call, as plain values: the classifier holds them as its own members
// (this is its base), and a snapshot copies them in one piece.
struct ClassifierValues : steps::Settings {
    bool enable_debugging = false;
    bool compare_to_true_labels = false;
    bool multi_flow = false;
    // Records the per-sample diagnostics of each call without printing.
    bool record_diagnostics = false;
    float last_probability = 0.0f;
    std::int64_t previous_flow_id = std::numeric_limits<std::int64_t>::min();
    ArrayRef<const std::int64_t> id_list;
    ArrayRef<const std::uint8_t> true_labels;  // numpy bools, read as bytes
    Matrix slm_dist_to_avg;
    Matrix slm_uncertainty;
    Matrix slm_penalties;
    Matrix slm_weights;
    // What the latest call recorded; null when it did not record.
    std::shared_ptr<const DiagnosticRecord> diagnostics;
    // Flow states kept from call to call: the table is then emptied only by
    // registry changes, clear_flow_states, and for flows that have been idle
    // for flow_idle_limit samples (0: none is forgotten; set_flow_idle_limit)
    // at the end of a call.
    bool keep_flow_states = false;
    // Samples run by every call so far: the clock of a flow's latest sample.
    std::int64_t flow_clock = 0;
};

struct ClassifierSnapshot : ClassifierValues {
    // The registry: the models in registration order and the name map, which
    // can disagree after renames or an assigned name map.
    std::vector<BSL_SM*> models;
    std::unordered_map<std::string, BSL_SM*> names;
    std::int64_t flow_idle_limit = 0;
    SavedFlows flows;

    // Format 1 has the first 20 fields; 2 adds the kept flow states; 3 adds
    // the base-rate rows to the diagnostics. Formats up to 3 are tuples of
    // Python values (the bindings' codec), 4 the same fields as checked bytes
    // (checkpoint/).
    static constexpr std::uint32_t kSavedFormat = 4;
    static constexpr std::uint32_t kCheckedFormat = 4;
    template <class Self, class Visit>
    static void saved_fields(Self& self, Visit&& visit) {
        // The settings and flags. A setting added later is saved at the end,
        // under the format that adds it, not among these.
        static_assert(steps::kSettingCount == 5);
        steps::setting_fields([&](const char* name, auto& field) { visit(name, field); }, self);
        visit("enable_debugging", self.enable_debugging);
        visit("compare_to_true_labels", self.compare_to_true_labels), visit("multi_flow", self.multi_flow);
        visit("record_diagnostics", self.record_diagnostics);
        // Where the stream stands, the registry and the arrays.
        visit("last_probability", self.last_probability), visit("previous_flow_id", self.previous_flow_id);
        visit("models", self.models), visit("slmodels_dict", self.names);
        visit("id_list", self.id_list), visit("true_labels", self.true_labels);
        // What the latest call observed.
        visit("slm_dist_to_avg", self.slm_dist_to_avg), visit("slm_uncertainty", self.slm_uncertainty);
        visit("slm_penalties", self.slm_penalties), visit("slm_weights", self.slm_weights);
        visit("diagnostics", self.diagnostics);
        // The kept flow states.
        visit("keep_flow_states", self.keep_flow_states, Since{2}), visit("flow_idle_limit", self.flow_idle_limit, Since{2});
        visit("flow_clock", self.flow_clock, Since{2}), visit("flow_states", self.flows, Since{2});
    }
};

}  // namespace qelt
