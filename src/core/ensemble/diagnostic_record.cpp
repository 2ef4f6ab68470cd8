#include "ensemble/diagnostic_record.hpp"

#include <stdexcept>
#include <string>

namespace qelt {

std::vector<float> DiagnosticRecord::complete_columns(const std::vector<float>& matrix, std::size_t rows) const {
    std::vector<float> values;
    values.reserve(rows * samples);
    for (std::size_t row = 0; row < rows; ++row) {
        const auto start = matrix.begin() + static_cast<std::ptrdiff_t>(row * capacity);
        values.insert(values.end(), start, start + static_cast<std::ptrdiff_t>(samples));
    }
    return values;
}

void DiagnosticRecord::check() const {
    if (weight_rows != model_count && weight_rows != model_count + 1) {
        throw std::invalid_argument("diagnostics: " + std::to_string(weight_rows) + " weight rows for " +
                                    std::to_string(model_count) + " models");
    }
    if (samples > capacity) {
        throw std::invalid_argument("diagnostics: " + std::to_string(samples) + " samples complete of " +
                                    std::to_string(capacity));
    }
    const std::pair<const std::vector<float>*, std::size_t> matrices[] = {
        {&dist_to_avg, model_count}, {&penalties, model_count}, {&uncertainty, model_count + 1}, {&weights, weight_rows}};
    for (const auto& [matrix, rows] : matrices) {
        std::size_t expected = 0;
        if (__builtin_mul_overflow(rows, capacity, &expected) || matrix->size() != expected) {
            throw std::invalid_argument("diagnostics: a matrix of " + std::to_string(matrix->size()) +
                                        " values, not " + std::to_string(rows) + " rows of " +
                                        std::to_string(capacity));
        }
    }
}

}  // namespace qelt
