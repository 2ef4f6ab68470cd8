// Per-sample diagnostics of one prediction call, recorded without printing:
// the values the traced call appends to the four matrices, in flat rows.
#pragma once

#include <cstddef>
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

    DiagnosticRecord() = default;
    DiagnosticRecord(std::size_t models, bool prior_mode, std::size_t sample_count)
        : model_count(models),
          weight_rows(prior_mode ? models + 1 : models),
          capacity(sample_count),
          dist_to_avg(models * sample_count),
          penalties(models * sample_count),
          uncertainty((models + 1) * sample_count),
          weights(weight_rows * sample_count) {}

    // The complete columns of a matrix of `rows` rows, row after row.
    std::vector<float> complete_columns(const std::vector<float>& matrix, std::size_t rows) const;
    // Throws std::invalid_argument unless the counts and the matrices agree,
    // as a record that was read back must.
    void check() const;
};

}  // namespace qelt
