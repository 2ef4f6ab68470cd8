// Stable 64-bit ids for flow labels that are not integers. A label hashes to
// the same id in every process, run and machine (unlike Python's salted
// hash()), so that flow states kept by one process and rows shuffled to
// another agree. The hash is XXH64 over the label's bytes: a text over its
// UTF-8 encoding with seed 0, a byte string over its bytes with seed 1, a
// tuple over the little-endian ids of its elements with seed 2. Integers keep
// their value. Each function writes one id per label into `out` and, where a
// label can be refused, returns the position of the first one it could not
// convert (or -1), leaving the wording of the refusal to the Python caller.
#include <nanobind/ndarray.h>

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "hashing/xxh64.hpp"
#include "unaligned.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

constexpr std::uint64_t TEXT_SEED = 0;
constexpr std::uint64_t BYTES_SEED = 1;
constexpr std::uint64_t TUPLE_SEED = 2;

inline std::int64_t as_id(std::uint64_t hash) { return static_cast<std::int64_t>(hash); }

std::span<std::int64_t> output_for(const FlowIdArray& out, std::size_t count) {
    if (out.shape(0) != count) {
        throw std::length_error("out must hold one id per label: " + std::to_string(count) +
                                ", got " + std::to_string(out.shape(0)));
    }
    return writable_span(out);
}

// Writes the UTF-8 encoding of a code point at `out` and returns the end of
// it; nullptr for a code point that has none (a surrogate or a value beyond
// U+10FFFF).
unsigned char* put_utf8(unsigned char* out, std::uint32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | c >> 6);
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c < 0xE000) return nullptr;
        *out++ = static_cast<unsigned char>(0xE0 | c >> 12);
        *out++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        *out++ = static_cast<unsigned char>(0xF0 | c >> 18);
        *out++ = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        return nullptr;
    }
    return out;
}

// NumPy's fixed-width texts: `width` code points per label, padded with NULs,
// which are not part of the text.
std::int64_t hash_utf32_texts(const Array1D<const std::uint32_t>& data, std::size_t width,
                              const FlowIdArray& out) {
    require_host_memory(data);
    if (width == 0 || data.shape(0) % width != 0) {
        throw std::length_error("data must hold whole labels of the given width");
    }
    const std::span<std::int64_t> ids = output_for(out, data.shape(0) / width);
    std::vector<unsigned char> text(4 * width);  // the longest UTF-8 form of a label
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t* label = data.data() + i * width;
        const auto code_point = [&](std::size_t j) { return load_unaligned<std::uint32_t>(label, std::int64_t(j)); };
        std::size_t length = width;
        while (length > 0 && code_point(length - 1) == 0) --length;
        unsigned char* end = text.data();
        for (std::size_t j = 0; j < length && end != nullptr; ++j) end = put_utf8(end, code_point(j));
        if (end == nullptr) return static_cast<std::int64_t>(i);
        ids[i] = as_id(xxh64(text.data(), std::size_t(end - text.data()), TEXT_SEED));
    }
    return -1;
}

// NumPy's fixed-width byte strings, padded with NULs in the same way.
void hash_byte_strings(const Array1D<const std::uint8_t>& data, std::size_t width,
                       const FlowIdArray& out) {
    require_host_memory(data);
    if (width == 0 || data.shape(0) % width != 0) {
        throw std::length_error("data must hold whole labels of the given width");
    }
    const std::span<std::int64_t> ids = output_for(out, data.shape(0) / width);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const unsigned char* label = data.data() + i * width;
        std::size_t length = width;
        while (length > 0 && label[length - 1] == 0) --length;
        ids[i] = as_id(xxh64(label, length, BYTES_SEED));
    }
}

// Labels laid end to end, label i in data[offsets[i]:offsets[i + 1]], as Arrow
// keeps texts (already UTF-8) and byte strings.
void hash_spans(const Array1D<const std::uint8_t>& data, const Array1D<const std::int64_t>& offsets, bool text,
                const FlowIdArray& out) {
    require_host_memory(data);
    require_host_memory(offsets);
    if (offsets.shape(0) == 0) throw std::length_error("offsets must hold at least one entry");
    const std::span<std::int64_t> ids = output_for(out, offsets.shape(0) - 1);
    const auto bound = [&](std::size_t i) { return load_unaligned<std::int64_t>(offsets.data(), std::int64_t(i)); };
    const auto size = static_cast<std::int64_t>(data.shape(0));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::int64_t start = bound(i);
        const std::int64_t end = bound(i + 1);
        if (start < 0 || start > end || end > size) throw std::out_of_range("offsets must rise within the data");
        ids[i] = as_id(xxh64(data.data() + start, std::size_t(end - start), text ? TEXT_SEED : BYTES_SEED));
    }
}

// The id of one Python label; false for a label of another kind, an integer
// beyond int64 or a text with a lone surrogate (no Python error is left set).
bool object_id(PyObject* label, std::int64_t& id) {
    if (PyUnicode_Check(label)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(label, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        id = as_id(xxh64(reinterpret_cast<const unsigned char*>(text), std::size_t(size),
                         TEXT_SEED));
        return true;
    }
    if (PyBytes_Check(label)) {
        id = as_id(xxh64(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(label)),
                         std::size_t(PyBytes_GET_SIZE(label)), BYTES_SEED));
        return true;
    }
    if (PyTuple_Check(label)) {
        // Nested tuples recurse: as deep as Python itself allows, no deeper.
        if (Py_EnterRecursiveCall(" while hashing a flow id") != 0) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(label);
        std::vector<unsigned char> words(8 * std::size_t(count));
        bool converted = true;
        for (Py_ssize_t j = 0; j < count && converted; ++j) {
            std::int64_t element = 0;
            converted = object_id(PyTuple_GET_ITEM(label, j), element);
            const auto bits = static_cast<std::uint64_t>(element);
            for (int b = 0; b < 8; ++b) words[8 * std::size_t(j) + b] = (bits >> (8 * b)) & 0xFF;
        }
        Py_LeaveRecursiveCall();
        if (converted) id = as_id(xxh64(words.data(), words.size(), TUPLE_SEED));
        return converted;
    }
    // Integers of any kind (Python's, NumPy's, bool) by their value; not floats.
    if (PyIndex_Check(label)) {
        PyObject* integer = PyNumber_Index(label);
        if (integer == nullptr) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
        Py_DECREF(integer);
        if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        id = value;
        return true;
    }
    return false;
}

std::int64_t hash_objects(const nb::list& labels, const FlowIdArray& out) {
    const std::span<std::int64_t> ids = output_for(out, nb::len(labels));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!object_id(PyList_GET_ITEM(labels.ptr(), Py_ssize_t(i)), ids[i])) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

}  // namespace

void bind_flow_id_hashing(nb::module_& m) {
    m.def("_hash_utf32_texts", &hash_utf32_texts, "data"_a, "width"_a, "out"_a,
          "For qelt_learn: the stable id of each NumPy fixed-width text (`width` code points "
          "each), written into out; returns the position of the first text that has no UTF-8 "
          "form, or -1.");
    m.def("_hash_byte_strings", &hash_byte_strings, "data"_a, "width"_a, "out"_a,
          "For qelt_learn: the stable id of each NumPy fixed-width byte string (`width` bytes "
          "each), written into out.");
    m.def("_hash_spans", &hash_spans, "data"_a, "offsets"_a, "text"_a, "out"_a,
          "For qelt_learn: the stable id of each label data[offsets[i]:offsets[i + 1]], UTF-8 "
          "texts or byte strings, written into out.");
    m.def("_hash_objects", &hash_objects, "labels"_a, "out"_a,
          "For qelt_learn: the stable id of each label (an integer, str, bytes or a tuple of "
          "them), written into out; returns the position of the first other label, or -1.");
}

}  // namespace qelt::bindings
