// Reading arrays whose memory need not be aligned for their dtype: NumPy
// arrays made over a buffer (unpickled with protocol 5, received by a Dask
// worker, sliced out of Arrow data) are valid but may start at any byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace qelt {

// The element at `index` of an array of T starting at `base`.
template <class T>
T load_unaligned(const void* base, std::int64_t index) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + index * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return value;
}

}  // namespace qelt
