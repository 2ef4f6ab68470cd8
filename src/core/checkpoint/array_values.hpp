// An array inside a checkpoint, by its values: a byte 0 or 1 for whether
// there is one, then its length (uint64) and its elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "checkpoint/bytes.hpp"
#include "ensemble/array_ref.hpp"

namespace qelt::checkpoint {

template <class T>
void write_values(ByteWriter& out, const ArrayRef<const T>& array) {
    out.put<std::uint8_t>(array.attached ? 1 : 0);
    if (!array.attached) return;
    out.put<std::uint64_t>(array.size);
    out.put_all(std::span(array.data, array.size));
}

// Reads an array's values, if it had an array, into `values`, which `into`
// then views. Bytes are NumPy bools (true_labels), each 0 or 1.
template <class Stored, class Core>
void read_values(ByteReader& in, ArrayRef<const Core>& into, std::optional<std::vector<Stored>>& values,
                 const char* field) {
    static_assert(sizeof(Stored) == sizeof(Core));
    const auto attached = in.get<std::uint8_t>(field);
    if (attached > 1) refuse(std::string(field) + " holds " + std::to_string(attached) + ", not a bool (0 or 1)");
    if (attached == 0) {
        into = {};
        values.reset();
        return;
    }
    std::vector<Stored>& read = values.emplace(in.count(field, sizeof(Stored)));
    in.get_all(std::span(read), field);
    if constexpr (std::is_same_v<Stored, std::uint8_t>) {
        for (const std::uint8_t label : read) {
            if (label > 1) refuse(std::string(field) + " holds " + std::to_string(label) + ", not a bool (0 or 1)");
        }
    }
    into = {reinterpret_cast<const Core*>(read.data()), read.size()};
}

}  // namespace qelt::checkpoint
