// The NumPy array types of the Python surface, and their hand-over to the core.
#pragma once

#include <nanobind/ndarray.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ensemble/array_ref.hpp"

namespace qelt::bindings {

template <class T>
using Array1D = nanobind::ndarray<T, nanobind::numpy, nanobind::ndim<1>, nanobind::c_contig>;

using FloatArray = Array1D<float>;
using LabelArray = Array1D<std::uint8_t>;
using FlowIdArray = Array1D<std::int64_t>;
using TruthArray = Array1D<bool>;

// The core reads and writes the data directly, so it must be host memory.
// Checked here rather than in the declared type, which would show in the
// rendered signatures.
template <class T>
void require_host_memory(const Array1D<T>& array) {
    if (array.device_type() != nanobind::device::cpu::value) {
        throw nanobind::type_error("the array's data must be in host memory");
    }
}

template <class T>
std::span<T> writable_span(const Array1D<T>& array) {
    require_host_memory(array);
    return {array.data(), array.shape(0)};
}

template <class Core, class T>
ArrayRef<const Core> read_view(const Array1D<T>& array) {
    static_assert(sizeof(Core) == sizeof(T));
    require_host_memory(array);
    return {reinterpret_cast<const Core*>(array.data()), array.shape(0)};
}

// A NumPy array that owns `values` (made a NumPy array once, so that a
// property that holds it gives that very object on every read).
template <class Element, class T>
Array1D<Element> owned_array(std::vector<T>&& values) {
    static_assert(sizeof(Element) == sizeof(T));
    auto* held = new std::vector<T>(std::move(values));
    const nanobind::capsule owner(held, [](void* values) noexcept { delete static_cast<std::vector<T>*>(values); });
    const std::size_t shape[1] = {held->size()};
    const nanobind::object array =
        nanobind::ndarray<nanobind::numpy, Element, nanobind::ndim<1>>(reinterpret_cast<Element*>(held->data()), 1,
                                                                       shape, owner)
            .cast();
    return nanobind::cast<Array1D<Element>>(array);
}

// What an argument is, for a message that refuses it: its type and, for a
// NumPy array, its dtype, shape and the flags that matter here.
std::string describe_argument(nanobind::handle given);

// An output array is the caller's own array, never a converted copy: results
// written into a copy would be lost without a word. The names word the
// message that refuses anything else.
template <class T>
Array1D<T> output_array(nanobind::handle given, const char* function, const char* parameter,
                        const char* dtype) {
    Array1D<T> array;
    if (!nanobind::try_cast(given, array, /*convert=*/false)) {
        throw nanobind::type_error((std::string(function) + "(): " + parameter +
                                    " must be a writable, one-dimensional, C-contiguous " + dtype +
                                    " NumPy array, which receives the results in place (no "
                                    "other array is converted); got " +
                                    describe_argument(given))
                                       .c_str());
    }
    return array;
}

}  // namespace qelt::bindings
