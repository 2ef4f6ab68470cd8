/*
 * Sizes, trims and validates the flat rows that hold a call's diagnostics. All three jobs walk
 * saved_fields and ask rows_of for the row count, which it finds by the field's address, so the
 * field passed must belong to the very record that is asked. Fields without data() are plain
 * counts and are passed over.
 */
#include "ensemble/diagnostic_record.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace qelt {

DiagnosticRecord::DiagnosticRecord(std::size_t models, std::size_t sample_count)
    : model_count(models), weight_rows(models + 1), capacity(sample_count) {
    // No column is complete yet, so samples stays 0. With 3 models and 100 samples, dist_to_avg
    // gets 300 values, weights 400 and base_rate 100.
    saved_fields(*this, [&]<class T>(const char*, T& field, Since = {}) {
        if constexpr (requires { field.data(); }) field.resize(rows_of(&field).count * capacity);
    });
}

DiagnosticRecord DiagnosticRecord::compacted() const {
    DiagnosticRecord record = *this;
    // complete_columns runs on this record, whose capacity still gives the old row starts: with
    // capacity 5 and samples 3, row 1 is read from element 5 and lands at element 3. An empty
    // field counts as 0 rows, because absent base-rate rows would otherwise be read past their
    // end.
    saved_fields(record, [&]<class T>(const char*, T& field, Since = {}) {
        if constexpr (requires { field.data(); }) field = complete_columns(field, field.empty() ? 0 : record.rows_of(&field).count);
    });
    record.capacity = samples;
    return record;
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
    saved_fields(*this, [&]<class T>(const char*, const T& field, Since = {}) {
        if constexpr (requires { field.data(); }) {
            const Rows rows = rows_of(&field);
            if (rows.single) {
                // Rows of one value per sample, all there or (an older record) none.
                if (field.size() != base_rate.size() || (field.size() != 0 && field.size() != capacity)) {
                    throw std::invalid_argument("diagnostics: base-rate rows of " + std::to_string(field.size()) +
                                                " values, not " + std::to_string(capacity));
                }
            } else {
                std::size_t expected = 0;
                // A product that wrapped round could match a small matrix by chance, so overflow
                // counts as a mismatch.
                if (__builtin_mul_overflow(rows.count, capacity, &expected) || field.size() != expected) {
                    throw std::invalid_argument("diagnostics: a matrix of " + std::to_string(field.size()) +
                                                " values, not " + std::to_string(rows.count) + " rows of " +
                                                std::to_string(capacity));
                }
            }
            if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                for (const std::int32_t index : field) {
                    // The comparison is signed: against an unsigned count, -1 would turn into a
                    // huge index.
                    if (index < -1 || index >= static_cast<std::int64_t>(model_count)) {
                        throw std::invalid_argument("diagnostics: model index " + std::to_string(index) + " of " +
                                                    std::to_string(model_count) + " models");
                    }
                }
            }
        }
    });
}

}  // namespace qelt
