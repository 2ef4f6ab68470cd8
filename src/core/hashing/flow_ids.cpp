/*
 * Reduces each label to a run of bytes and hashes that run in id_of under a seed for its kind. The
 * bulk loops go through text_id and bytes_id, so a label gets the same id in bulk as on its own.
 * They take the label count from out.size() alone, so the counting functions and require_ids_for
 * must run first.
 */
#include "hashing/flow_ids.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "ensemble/unaligned.hpp"
#include "hashing/xxh64.hpp"
#include "text/utf8.hpp"

namespace qelt::flow_ids {

namespace {

// Separate seeds keep equal bytes of different kinds apart: text "ab" and byte string "ab" get
// different ids. Changing a seed breaks the match with ids already saved.
constexpr std::uint64_t kTextSeed = 0;
constexpr std::uint64_t kBytesSeed = 1;
constexpr std::uint64_t kTupleSeed = 2;

std::int64_t id_of(std::span<const unsigned char> bytes, std::uint64_t seed) {
    return static_cast<std::int64_t>(xxh64(bytes.data(), bytes.size(), seed));
}

}  // namespace

void require_ids_for(std::size_t out_size, std::size_t labels) {
    if (out_size != labels) {
        throw std::length_error("out must hold one id per label: " + std::to_string(labels) + ", got " +
                                std::to_string(out_size));
    }
}

std::size_t fixed_width_labels(std::size_t size, std::size_t width) {
    // Zero is tested first because the remainder by 0 is undefined. With width 4, 12 elements give
    // 3 labels and 10 are refused.
    if (width == 0 || size % width != 0) throw std::length_error("data must hold whole labels of the given width");
    return size / width;
}

std::size_t spanned_labels(std::size_t offset_count) {
    // Without this check, 0 - 1 would wrap to a huge count.
    if (offset_count == 0) throw std::length_error("offsets must hold at least one entry");
    return offset_count - 1;
}

std::int64_t text_id(std::span<const unsigned char> utf8) { return id_of(utf8, kTextSeed); }

std::int64_t bytes_id(std::span<const unsigned char> bytes) { return id_of(bytes, kBytesSeed); }

std::int64_t tuple_id(std::span<const std::int64_t> elements) {
    std::vector<unsigned char> words(8 * elements.size());
    for (std::size_t j = 0; j < elements.size(); ++j) {
        const auto bits = static_cast<std::uint64_t>(elements[j]);
        // Shifting puts the low byte first on any host: 258 becomes 2, 1, then six zeros.
        for (int b = 0; b < 8; ++b) words[8 * j + b] = (bits >> (8 * b)) & 0xFF;
    }
    return id_of(words, kTupleSeed);
}

std::int64_t hash_utf32_texts(const void* data, std::size_t width, std::span<std::int64_t> out) {
    std::vector<unsigned char> text(4 * width);  // the longest UTF-8 form of a label
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto code_point = [&](std::size_t j) {
            return load_unaligned<std::uint32_t>(data, static_cast<std::int64_t>(i * width + j));
        };
        // Only trailing NULs go; one between other characters stays and is hashed.
        std::size_t length = width;
        while (length > 0 && code_point(length - 1) == 0) --length;
        unsigned char* end = text.data();
        // A null end marks a refused code point and stops the loop before it is written through.
        // Ids of earlier labels are already in `out`.
        for (std::size_t j = 0; j < length && end != nullptr; ++j) end = put_utf8(end, code_point(j));
        if (end == nullptr) return static_cast<std::int64_t>(i);
        out[i] = text_id(std::span(text.data(), end));
    }
    return -1;
}

void hash_byte_strings(const unsigned char* data, std::size_t width, std::span<std::int64_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::span<const unsigned char> label(data + i * width, width);
        while (!label.empty() && label.back() == 0) label = label.first(label.size() - 1);
        out[i] = bytes_id(label);
    }
}

void hash_spans(std::span<const unsigned char> data, const void* offsets, bool text, std::span<std::int64_t> out) {
    const auto bound = [&](std::size_t i) { return load_unaligned<std::int64_t>(offsets, static_cast<std::int64_t>(i)); };
    const auto size = static_cast<std::int64_t>(data.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t start = bound(i);
        const std::int64_t end = bound(i + 1);
        // These tests make the casts and subspan below valid. Offsets 0, 3, 3, 7 over 7 bytes give
        // lengths 3, 0 and 4.
        if (start < 0 || start > end || end > size) throw std::out_of_range("offsets must rise within the data");
        const auto label = data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        out[i] = text ? text_id(label) : bytes_id(label);
    }
}

}  // namespace qelt::flow_ids
