/*
 * Settles which models a checkpoint stores and at which place, and turns away states that would
 * not load; classifier_payload builds the table first, then has that same table checked before it
 * writes a byte.
 */
#include "checkpoint/classifier_payload.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "ensemble/classifier.hpp"

namespace qelt::checkpoint {

std::vector<const BSL_SM*> model_table(const ClassifierSnapshot& snapshot) {
    std::vector<const BSL_SM*> table;
    std::unordered_set<const BSL_SM*> held;
    for (const BSL_SM* model : snapshot.models) {
        if (held.insert(model).second) table.push_back(model);
    }
    std::vector<const NameMap::value_type*> named;
    for (const auto& entry : snapshot.names) named.push_back(&entry);
    // Sorting by name keeps the table independent of the map's iteration order. With models A, B,
    // A and the names z for C, b for D and a for B, the table becomes A, B, D, C.
    std::sort(named.begin(), named.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : named) {
        if (held.insert(entry->second).second) table.push_back(entry->second);
    }
    return table;
}

void check_savable(const BSL_SM& record) {
    try {
        BSL_SM::check(record);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string("cannot save this state, which no load would take: ") + error.what());
    }
}

void check_savable(const ClassifierSnapshot& snapshot, const std::vector<const BSL_SM*>& table) {
    try {
        QELT::check(snapshot);
    } catch (const std::exception& error) {
        // Whatever standard exception the check throws, std::overflow_error included, leaves here
        // as std::invalid_argument.
        throw std::invalid_argument(std::string("cannot save this state, which no load would take: ") + error.what());
    }
    for (std::size_t index = 0; index < table.size(); ++index) {
        try {
            BSL_SM::check(*table[index]);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("cannot save this state, which no load would take: model " +
                                        std::to_string(index) + ": " + error.what());
        }
    }
}

}  // namespace qelt::checkpoint
