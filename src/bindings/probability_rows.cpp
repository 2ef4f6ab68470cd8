// One pass over the class-1 probabilities that the scikit-learn layer is given:
// each value converted to single precision into the layer's own array and
// checked there, so that the engine only ever reads finite values within [0, 1]
// from memory that no caller shares.
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "ensemble/unaligned.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

using AnyRow = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using AnyRows = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;
using OwnedRows = nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A flat index is never negative, so -1 cannot be mistaken for one. Python callers receive this
// value as it is, which makes it part of the interface.
constexpr std::int64_t kAllValid = -1;

// Converts `count` values `stride` elements apart into `out`; the index of the
// first value that is not finite within [0, 1] once rounded, or kAllValid.
template <class T>
std::int64_t convert_row(const void* values, std::int64_t stride, std::size_t count, float* out) {
    // Bitwise, not short-circuit, so that the contiguous loop vectorises.
    unsigned valid = 1;
    // Strides count elements, not bytes, and may be negative or zero. Both branches compute the
    // same thing; the first exists for the speed of a loop without a stride.
    if (stride == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            // The value is rounded before it is checked, so the test applies to what is stored: a
            // double of 1.00000001 becomes 1.0f and passes. The unaligned load is there because an
            // array's data need not be aligned for T.
            const float value = static_cast<float>(load_unaligned<T>(values, static_cast<std::int64_t>(i)));
            out[i] = value;
            valid &= static_cast<unsigned>(value >= 0.0f) & static_cast<unsigned>(value <= 1.0f);  // 0 for NaN
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const float value = static_cast<float>(load_unaligned<T>(values, static_cast<std::int64_t>(i) * stride));
            out[i] = value;
            valid &= static_cast<unsigned>(value >= 0.0f) & static_cast<unsigned>(value <= 1.0f);
        }
    }
    // The loops above only record that some value failed, not which one, so a second pass is paid
    // for only on failure. It searches the converted values in out, the same ones that were
    // judged, and the whole row has been written by then.
    if (valid != 0) return kAllValid;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(out[i] >= 0.0f && out[i] <= 1.0f)) return static_cast<std::int64_t>(i);
    }
    return kAllValid;
}

// The return value says whether dtype is T, not whether the values are valid. Validity goes into
// first_bad, which stays untouched when the type does not match.
template <class T>
bool convert_if(nb::dlpack::dtype dtype, const void* data, std::int64_t stride, std::size_t count,
                float* out, std::int64_t& first_bad) {
    if (dtype != nb::dtype<T>()) return false;
    first_bad = convert_row<T>(data, stride, count, out);
    return true;
}

// Picks the conversion at run time from the array's dtype. The chain of || stops at the first
// match, so a row is converted at most once; types outside the list, such as bool or float16,
// match nothing and raise TypeError, even for an empty row.
std::int64_t convert_any(nb::dlpack::dtype dtype, const void* data, std::int64_t stride,
                         std::size_t count, float* out) {
    std::int64_t first_bad = kAllValid;
    const bool converted =
        convert_if<float>(dtype, data, stride, count, out, first_bad) ||
        convert_if<double>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::int8_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::int16_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::int32_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::int64_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::uint8_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::uint16_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::uint32_t>(dtype, data, stride, count, out, first_bad) ||
        convert_if<std::uint64_t>(dtype, data, stride, count, out, first_bad);
    if (!converted) {
        throw nb::type_error("_owned_probabilities: rows must be of a float32, float64 or integer dtype");
    }
    return first_bad;
}

// The converters write through a raw pointer with no bounds check, so this has to pass before
// anything is written to out.
void require_shape(std::size_t rows, std::size_t samples, const OwnedRows& out) {
    if (out.shape(0) != rows || out.shape(1) != samples) {
        throw nb::value_error(("_owned_probabilities: out has shape (" + std::to_string(out.shape(0)) + ", " +
                               std::to_string(out.shape(1)) + "), the rows (" + std::to_string(rows) +
                               ", " + std::to_string(samples) + ")")
                                  .c_str());
    }
}

// The first bad value as its flat index in `out`, or kAllValid.
std::int64_t first_bad_index(std::size_t row, std::size_t samples, std::int64_t sample) {
    // With 5 samples per row, a bad value at sample 3 of row 2 gives 2 * 5 + 3 = 13. The marker
    // for a valid row is passed on without the offset.
    return sample == kAllValid ? kAllValid : static_cast<std::int64_t>(row * samples) + sample;
}

std::int64_t owned_from_matrix(const AnyRows& rows, OwnedRows& out) {
    require_shape(rows.shape(0), rows.shape(1), out);
    const std::size_t samples = rows.shape(1);
    const auto* bytes = static_cast<const std::uint8_t*>(rows.data());
    const std::size_t item = rows.itemsize();
    for (std::size_t row = 0; row < rows.shape(0); ++row) {
        // stride(0) counts elements, hence the factor item to reach bytes. The arithmetic is
        // signed so that reversed arrays work: for float64 rows with a row stride of -5, row 2
        // starts 2 * -5 * 8 = -80 bytes from the data pointer.
        const void* start = bytes + static_cast<std::int64_t>(row) * rows.stride(0) * static_cast<std::int64_t>(item);
        const std::int64_t bad = convert_any(rows.dtype(), start, rows.stride(1), samples, out.data() + row * samples);
        if (bad != kAllValid) return first_bad_index(row, samples, bad);
    }
    return kAllValid;
}

std::int64_t owned_from_rows(nb::sequence rows, OwnedRows& out) {
    const std::size_t count = nb::len(rows);
    const std::size_t samples = out.shape(1);
    // samples comes from out itself, so this call can only fail on the number of rows. The length
    // of each row is checked in the loop.
    require_shape(count, samples, out);
    for (std::size_t row = 0; row < count; ++row) {
        // Without conversion, a row that is not already an array, such as a list, is refused
        // rather than copied into a temporary one.
        const AnyRow values = nb::cast<AnyRow>(rows[row], /*convert=*/false);
        // samples equals out.shape(1), so a row of another length makes this call throw, with the
        // row's own length in the message. Rows before it have already been written.
        if (values.shape(0) != samples) require_shape(count, values.shape(0), out);
        const std::int64_t bad = convert_any(values.dtype(), values.data(), values.stride(0), samples,
                                             out.data() + row * samples);
        if (bad != kAllValid) return first_bad_index(row, samples, bad);
    }
    return kAllValid;
}

using Probabilities = nb::ndarray<nb::numpy, const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Columns = nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// (1 - p, p) in double precision, a row per sample, written in one pass.
void fill_columns(const Probabilities& p, Columns& out) {
    if (out.shape(0) != p.shape(0) || out.shape(1) != 2) {
        throw nb::value_error("_probability_columns: out must have shape (len(p), 2)");
    }
    const float* values = p.data();
    double* pairs = out.data();
    // p is widened to double before the subtraction, so 1 - p is not rounded to single precision.
    // A value of 0.25 is written as the pair 0.75, 0.25, class 0 first.
    for (std::size_t i = 0; i < p.shape(0); ++i) {
        const double value = values[i];
        pairs[2 * i] = 1.0 - value;
        pairs[2 * i + 1] = value;
    }
}

}  // namespace

// Overloads are tried in the order they are registered, so a 2-D array reaches the matrix version
// and other sequences fall through to the next one. noconvert on out is essential: a converted
// copy would receive the results and the caller's array would stay unchanged.
void bind_probability_rows(nb::module_& m) {
    m.def("_owned_probabilities", &owned_from_matrix, "rows"_a.noconvert(), "out"_a.noconvert(),
          "For qelt_learn: copies rows (a 2-D array of a float32, float64 or integer dtype, any "
          "strides) into out, a C-contiguous float32 array of the same shape, rounding each "
          "value to single precision, in one pass. Returns the flat index in out of the first "
          "value that is not finite within [0, 1] once rounded (row by row), or -1 when all are; "
          "the rows after that one are not copied.");
    m.def("_owned_probabilities", &owned_from_rows, "rows"_a.noconvert(), "out"_a.noconvert(),
          "The same for a sequence of 1-D arrays, one per row of out.");
    m.def("_probability_columns", &fill_columns, "p"_a.noconvert(), "out"_a.noconvert(),
          "For qelt_learn: writes 1 - p and p, in double precision, into the two columns of out, "
          "a C-contiguous float64 array of shape (len(p), 2), in one pass over p, a "
          "C-contiguous float32 array.");
}

}  // namespace qelt::bindings
