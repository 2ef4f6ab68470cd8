// What the saved-field lists of the records share (ensemble/classifier_snapshot.hpp
// tells how they are written and read), and the kinds of field that the
// codecs over them tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "ensemble/array_ref.hpp"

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

namespace saved {

// A record with a saved-field list.
template <class T>
concept Record = requires(T& record) { T::saved_fields(record, [](const char*, auto&, Since) {}); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using Element = T;
};
// A record that may be missing (the latest call's diagnostics).
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<const T>> : std::true_type {
    using Record = T;
};
// A view of a caller's array.
template <class T>
struct IsArray : std::false_type {};
template <class T>
struct IsArray<ArrayRef<const T>> : std::true_type {
    using Element = T;
};

}  // namespace saved

}  // namespace qelt
