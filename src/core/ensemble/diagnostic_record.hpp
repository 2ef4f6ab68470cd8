// Per-sample diagnostics of one prediction call, recorded without printing:
// the values the traced call appends to the four matrices, in flat rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ensemble/saved_fields.hpp"

namespace qelt {

struct DiagnosticRecord {
    std::size_t model_count = 0;
    std::size_t weight_rows = 0;  // the models, plus the base rate's weight
    std::size_t capacity = 0;     // columns allocated: the call's samples
    std::size_t samples = 0;      // columns complete; fewer when the call ended with an error
    // Row r of a matrix starts at element r * capacity.
    std::vector<float> dist_to_avg;  // model_count rows
    std::vector<float> penalties;    // model_count rows
    std::vector<float> uncertainty;  // model_count + 1 rows: the last is the final opinion's
    // Each model's own weight, as the fusion used it, then the base rate's
    // weight (the final uncertainty): the weights times the predictions plus
    // the base rate times its weight give the output. A record read back from
    // a checkpoint made before these rows were so may, in "trust" mode, have
    // no base rate's row and hold its weight in the row of the model that
    // base_rate_weight_model names.
    std::vector<float> weights;  // weight_rows rows
    // One row each: the base rate a sample was projected with, the model
    // whose prediction that was in "trust" mode (most trusted before the
    // sample's update; -1 in "prior" mode or where no model was trusted), and
    // -1 (see weights). Empty in a record read back from a checkpoint that
    // predates them.
    std::vector<float> base_rate;
    std::vector<std::int32_t> base_rate_model;
    std::vector<std::int32_t> base_rate_weight_model;

    DiagnosticRecord() = default;
    // Every row of every matrix and row field, for `sample_count` samples.
    DiagnosticRecord(std::size_t models, std::size_t sample_count);

    // The layout of a matrix or row field (a member of this record): how many
    // rows of `capacity` values it holds, and whether it is a row of its own
    // (one value per sample) rather than a matrix.
    struct Rows {
        std::size_t count;
        bool single;
    };
    Rows rows_of(const void* field) const {
        if (field == &uncertainty) return {model_count + 1, false};
        if (field == &weights) return {weight_rows, false};
        if (field == &base_rate || field == &base_rate_model || field == &base_rate_weight_model) return {1, true};
        return {model_count, false};  // dist_to_avg, penalties
    }

    // The complete columns of a matrix of `rows` rows, row after row.
    template <class T>
    std::vector<T> complete_columns(const std::vector<T>& matrix, std::size_t rows) const {
        std::vector<T> values;
        values.reserve(rows * samples);
        for (std::size_t row = 0; row < rows; ++row) {
            const auto start = matrix.begin() + static_cast<std::ptrdiff_t>(row * capacity);
            values.insert(values.end(), start, start + static_cast<std::ptrdiff_t>(samples));
        }
        return values;
    }
    // The record with its complete columns only (capacity = samples).
    DiagnosticRecord compacted() const;
    bool has_base_rates() const { return !base_rate.empty() || capacity == 0; }
    // Throws std::invalid_argument unless the counts and the matrices agree,
    // as a record that was read back must.
    void check() const;

    // Saved as its complete columns (a snapshot compacts it), so that the
    // samples are the capacity too.
    static constexpr std::uint32_t kSavedFormat = 3;
    template <class Self, class Visit>
    static void saved_fields(Self& self, Visit&& visit) {
        visit("model_count", self.model_count), visit("weight_rows", self.weight_rows), visit("samples", self.samples);
        visit("dist_to_avg", self.dist_to_avg), visit("penalties", self.penalties);
        visit("uncertainty", self.uncertainty), visit("weights", self.weights);
        visit("base_rate", self.base_rate, Since{3}), visit("base_rate_model", self.base_rate_model, Since{3});
        visit("base_rate_weight_model", self.base_rate_weight_model, Since{3});
    }
    void loaded() { capacity = samples; }
};

}  // namespace qelt
