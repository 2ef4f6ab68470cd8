// What the saved-field lists of the records share (ensemble/classifier_snapshot.hpp
// tells how they are written and read).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelt {

// The format version that added a field.
struct Since {
    std::uint32_t version = 1;
};

// How many fields of `Record` a state of format `version` holds.
template <class Record>
std::size_t saved_field_count(std::uint32_t version) {
    std::size_t count = 0;
    Record record{};
    const auto counted = [&](const char*, const auto&, Since since = {}) { count += since.version <= version; };
    Record::saved_fields(record, counted);
    return count;
}

}  // namespace qelt
