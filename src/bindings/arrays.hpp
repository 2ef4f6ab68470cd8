// The NumPy array types of the Python surface, and their hand-over to the core.
#pragma once

#include <nanobind/ndarray.h>

#include <cstdint>
#include <span>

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

}  // namespace qelt::bindings
