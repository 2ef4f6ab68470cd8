// Per-sample diagnostics of one prediction call, recorded without printing:
// the values the traced call appends to the four matrices, in flat rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelt {

struct DiagnosticRecord {
    std::size_t model_count = 0;
    std::size_t weight_rows = 0;  // the models, plus the previous prediction in "prior" mode
    std::size_t capacity = 0;     // columns allocated: the call's samples
    std::size_t samples = 0;      // columns complete; fewer when the call ended with an error
    // Row r of a matrix starts at element r * capacity.
    std::vector<float> dist_to_avg;  // model_count rows
    std::vector<float> penalties;    // model_count rows
    std::vector<float> uncertainty;  // model_count + 1 rows: the last is the final opinion's
    std::vector<float> weights;      // weight_rows rows
    // One row each: the base rate a sample was projected with and, in "trust"
    // mode, the model whose prediction that was (most trusted before the
    // sample's update) and the model whose weight holds the base rate's
    // weight (most trusted after it); -1 in "prior" mode, where the last row
    // of weights holds it, or where no model was trusted. Empty in a record
    // read back from a checkpoint that predates them.
    std::vector<float> base_rate;
    std::vector<std::int32_t> base_rate_model;
    std::vector<std::int32_t> base_rate_weight_model;

    DiagnosticRecord() = default;
    DiagnosticRecord(std::size_t models, bool prior_mode, std::size_t sample_count)
        : model_count(models),
          weight_rows(prior_mode ? models + 1 : models),
          capacity(sample_count),
          dist_to_avg(models * sample_count),
          penalties(models * sample_count),
          uncertainty((models + 1) * sample_count),
          weights(weight_rows * sample_count),
          base_rate(sample_count),
          base_rate_model(sample_count),
          base_rate_weight_model(sample_count) {}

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
    bool has_base_rates() const { return !base_rate.empty() || capacity == 0; }
    // Throws std::invalid_argument unless the counts and the matrices agree,
    // as a record that was read back must.
    void check() const;
};

}  // namespace qelt
