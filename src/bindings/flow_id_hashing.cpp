// Flow labels to stable ids for qelt_learn (hashing/flow_ids.hpp): NumPy's
// and Arrow's buffers passed as they are, Python objects walked here.
#include <nanobind/ndarray.h>

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "hashing/flow_ids.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

std::int64_t hash_utf32_texts(const Array1D<const std::uint32_t>& data, std::size_t width, const FlowIdArray& out) {
    // Comes before the data is touched, since the hashing loop reads it directly through a host
    // pointer.
    require_host_memory(data);
    // The buffer is flat, so the number of labels follows from its length and the width: 12 code
    // points at width 4 are 3 labels, and out is checked against 3.
    flow_ids::require_ids_for(out.shape(0), flow_ids::fixed_width_labels(data.shape(0), width));
    return flow_ids::hash_utf32_texts(data.data(), width, writable_span(out));
}

void hash_byte_strings(const Array1D<const std::uint8_t>& data, std::size_t width, const FlowIdArray& out) {
    require_host_memory(data);
    flow_ids::require_ids_for(out.shape(0), flow_ids::fixed_width_labels(data.shape(0), width));
    flow_ids::hash_byte_strings(data.data(), width, writable_span(out));
}

void hash_spans(const Array1D<const std::uint8_t>& data, const Array1D<const std::int64_t>& offsets, bool text,
                const FlowIdArray& out) {
    require_host_memory(data);
    require_host_memory(offsets);
    // Each label lies between two neighbouring offsets, so there is one offset more than labels:
    // 0, 3, 3, 5 describe three labels, the second of them empty. The offsets are passed on as a
    // bare pointer, so their length counts only here.
    flow_ids::require_ids_for(out.shape(0), flow_ids::spanned_labels(offsets.shape(0)));
    flow_ids::hash_spans({data.data(), data.shape(0)}, offsets.data(), text, writable_span(out));
}

// The id of one Python label; false for a label of another kind, an integer
// beyond int64 or a text with a lone surrogate (no Python error is left set).
bool object_id(PyObject* label, std::int64_t& id) {
    if (PyUnicode_Check(label)) {
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the str object and must not be freed; `size` counts bytes,
        // not characters.
        const char* text = PyUnicode_AsUTF8AndSize(label, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        id = flow_ids::text_id({reinterpret_cast<const unsigned char*>(text), std::size_t(size)});
        return true;
    }
    if (PyBytes_Check(label)) {
        id = flow_ids::bytes_id({reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(label)),
                                 std::size_t(PyBytes_GET_SIZE(label))});
        return true;
    }
    if (PyTuple_Check(label)) {
        // Nested tuples recurse: as deep as Python itself allows, no deeper.
        if (Py_EnterRecursiveCall(" while hashing a flow id") != 0) {
            // A failed enter has not counted a level, so no leave is due. The label is then
            // reported like one of an unsupported kind.
            PyErr_Clear();
            return false;
        }
        std::vector<std::int64_t> elements(std::size_t(PyTuple_GET_SIZE(label)));
        bool converted = true;
        // Stops at the first element without an id. For ("a", 1.5) the second element fails, so
        // the tuple fails too and `id` is not written.
        for (std::size_t j = 0; j < elements.size() && converted; ++j) {
            converted = object_id(PyTuple_GET_ITEM(label, Py_ssize_t(j)), elements[j]);
        }
        // Has to run whether or not the elements converted, to balance the enter above.
        Py_LeaveRecursiveCall();
        if (converted) id = flow_ids::tuple_id(elements);
        return converted;
    }
    // Integers of any kind (Python's, NumPy's, bool) by their value; not floats.
    if (PyIndex_Check(label)) {
        // Returns a new reference, released below as soon as the value has been read from it.
        PyObject* integer = PyNumber_Index(label);
        if (integer == nullptr) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
        Py_DECREF(integer);
        // -1 is both a valid value and the error mark, so it counts as a failure only with an
        // error set. The label -1 passes, while 2**63 sets overflow to 1 and is refused.
        if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // An integer is its own id, without hashing, so True and 1 both give 1.
        id = value;
        return true;
    }
    return false;
}

std::int64_t hash_objects(const nb::list& labels, const FlowIdArray& out) {
    // Ensures that out matches the labels, as the loop below takes its length from out.
    flow_ids::require_ids_for(out.shape(0), nb::len(labels));
    const std::span<std::int64_t> ids = writable_span(out);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!object_id(PyList_GET_ITEM(labels.ptr(), Py_ssize_t(i)), ids[i])) {
            // The ids before this position are already written; this one and the later ones are
            // not. For [5, 1.5, 7] the result is 1, with only ids[0] set, to 5.
            return static_cast<std::int64_t>(i);
        }
    }
    // Cannot be mistaken for a position, since those start at 0.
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
