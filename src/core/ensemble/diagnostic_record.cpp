#include "ensemble/diagnostic_record.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qelt {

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
    const std::size_t base_rows[] = {base_rate.size(), base_rate_model.size(), base_rate_weight_model.size()};
    for (const std::size_t size : base_rows) {
        if (size != base_rate.size() || (size != 0 && size != capacity)) {
            throw std::invalid_argument("diagnostics: base-rate rows of " + std::to_string(size) + " values, not " +
                                        std::to_string(capacity));
        }
    }
    for (const std::vector<std::int32_t>* indices : {&base_rate_model, &base_rate_weight_model}) {
        for (const std::int32_t index : *indices) {
            if (index < -1 || index >= static_cast<std::int64_t>(model_count)) {
                throw std::invalid_argument("diagnostics: model index " + std::to_string(index) + " of " +
                                            std::to_string(model_count) + " models");
            }
        }
    }
}

}  // namespace qelt
