// Stable 64-bit ids for flow labels that are not integers. A label hashes to
// the same id in every process, run and machine (unlike Python's salted
// hash()), so that flow states kept by one process and rows shuffled to
// another agree. The hash is XXH64 over the label's bytes: a text over its
// UTF-8 form with seed 0, a byte string over its bytes with seed 1, a tuple
// over the little-endian ids of its elements with seed 2. Integers keep their
// value.
//
// The functions over many labels write one id per label into `out`, which
// the caller has checked with require_ids_for against the count of labels
// that the data hold. Where a label itself can be refused they return the
// position of the first one without an id (or -1), leaving the wording of
// the refusal to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qelt::flow_ids {

std::int64_t text_id(std::span<const unsigned char> utf8);
std::int64_t bytes_id(std::span<const unsigned char> bytes);
std::int64_t tuple_id(std::span<const std::int64_t> elements);

// Throws std::length_error unless `out` holds `labels` ids.
void require_ids_for(std::size_t out_size, std::size_t labels);

// The labels of `width` elements that `size` elements hold; throws
// std::length_error unless they hold whole ones.
std::size_t fixed_width_labels(std::size_t size, std::size_t width);

// Fixed-width texts of `width` code points (UTF-32, host order, at any
// alignment) each, padded with NULs, which are not part of the text, as
// NumPy keeps them.
std::int64_t hash_utf32_texts(const void* data, std::size_t width, std::span<std::int64_t> out);

// Fixed-width byte strings, padded with NULs in the same way.
void hash_byte_strings(const unsigned char* data, std::size_t width, std::span<std::int64_t> out);

// The labels that `offset_count` offsets bound; throws std::length_error for none.
std::size_t spanned_labels(std::size_t offset_count);

// Labels laid end to end, label i in data[offsets[i]:offsets[i + 1]], as
// Arrow keeps texts (already UTF-8) and byte strings; `offsets` holds
// out.size() + 1 int64 at any alignment. Throws std::out_of_range for
// offsets that fall or leave the data.
void hash_spans(std::span<const unsigned char> data, const void* offsets, bool text, std::span<std::int64_t> out);

}  // namespace qelt::flow_ids
