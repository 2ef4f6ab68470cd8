// The envelope of every checkpoint: a header that says what it holds, the
// payload, and a checksum over both. A checkpoint that fails any check of
// the envelope is refused before a byte of its payload is read.
//
//   offset  size  field
//        0     8  magic "qelt_cpp"
//        8     4  what it holds, four ASCII letters ("QELT" a classifier)
//       12     4  its format version (uint32)
//       16     4  its layout (uint32): Layout below
//       20     8  payload length (uint64)
//       28     n  payload
//     28+n     8  XXH64 (seed 0) of the 28 + n bytes before it
//
// Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qelt::checkpoint {

enum class Layout : std::uint32_t {
    // Everything in the payload: records, models and array values.
    self_contained = 1,
    // A pickled state: the models are Python objects beside the payload,
    // which names them by their digests; the arrays' values are inside.
    models_beside = 2,
    // A copy's state: the arrays, too, are Python objects beside the payload
    // (shared with the original), named by their digests.
    models_and_arrays_beside = 3,
};

struct Envelope {
    std::string_view kind;  // four letters
    std::uint32_t version;
    Layout layout;
};

std::string seal(const Envelope& envelope, std::string_view payload);

struct Opened {
    std::uint32_t version;
    Layout layout;
    std::span<const unsigned char> payload;
};

// The payload of a checkpoint of `kind`, of a version from `oldest` to
// `newest` and one of `layouts`. Refuses (std::invalid_argument) anything
// else: another magic or kind, a length other than the header's, a checksum
// that does not match, a version or layout it does not read.
Opened open_sealed(std::span<const unsigned char> bytes, std::string_view kind, std::initializer_list<Layout> layouts,
                   std::uint32_t oldest, std::uint32_t newest);

}  // namespace qelt::checkpoint
