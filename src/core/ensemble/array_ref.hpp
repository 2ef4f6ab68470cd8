// A non-owning view of a caller's one-dimensional, contiguous array. The
// caller (the Python binding) keeps the array alive while the view is set.
#pragma once

#include <cstddef>

namespace qelt {

template <class T>
struct ArrayRef {
    T* data = nullptr;
    std::size_t size = 0;
    bool attached = false;  // false: no array at all, unlike an attached empty array

    ArrayRef() = default;
    ArrayRef(T* data_, std::size_t size_) : data(data_), size(size_), attached(true) {}
};

}  // namespace qelt
