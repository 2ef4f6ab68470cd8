/*
 * Lists a classifier's models once each, told apart by address, in an order that does not depend
 * on the name map's hashing.
 */
#include "checkpoint/classifier_payload.hpp"

#include <algorithm>
#include <unordered_set>

namespace qelt::checkpoint {

std::vector<const BSL_SM*> model_table(const ClassifierSnapshot& snapshot) {
    std::vector<const BSL_SM*> table;
    std::unordered_set<const BSL_SM*> held;
    for (const BSL_SM* model : snapshot.models) {
        if (held.insert(model).second) table.push_back(model);
    }
    std::vector<const NameMap::value_type*> named;
    for (const auto& entry : snapshot.names) named.push_back(&entry);
    std::sort(named.begin(), named.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // With models [A, B] and names {"x": C, "a": B}, B is already held, so the table is [A, B, C].
    for (const auto* entry : named) {
        if (held.insert(entry->second).second) table.push_back(entry->second);
    }
    return table;
}

}  // namespace qelt::checkpoint
