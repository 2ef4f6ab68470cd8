// Saved states of the bound classes, for pickling and copying: a tuple per
// class that starts with its format version (saved_state.hpp). Floats are
// kept as their bit patterns, so that every value a record may hold (NaN
// payloads, -0, an Opinion's values that no validation would let through)
// comes back bit for bit; the fields of a model or classifier that have a
// range are checked against it as they load (BSL_SM::check, QELT::check).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bound_records.hpp"
#include "ensemble/saved_fields.hpp"

namespace qelt::bindings {

std::uint32_t float_bits(float value);
float float_from_bits(std::uint32_t bits);

// Floats as little-endian float32 bytes.
nanobind::bytes floats_state(std::span<const float> values);
// Integers as little-endian bytes (int64, int32 or uint8).
template <class T>
nanobind::bytes integers_state(std::span<const T> values);

// The latest format of a record's state as a tuple: the one before its
// checked bytes, for a record that has those (checked_states.hpp).
template <class R>
constexpr std::uint32_t last_tuple_format() {
    if constexpr (requires { R::kCheckedFormat; }) {
        return R::kCheckedFormat - 1;
    } else {
        return R::kSavedFormat;
    }
}

// The format version that a state (a tuple) starts with: TypeError for no
// tuple or an empty one, ValueError unless it is a version from 1 to `newest`.
std::uint32_t state_version(nanobind::handle state, const char* class_name, std::uint32_t newest);

// Reads a saved state field by field, checking each one before anything is
// built from it: a damaged or foreign state raises TypeError for a field of
// the wrong type and ValueError for anything else that does not fit (format
// version, number of fields, lengths), naming the field. saved_state.hpp's
// codec drives it from the records' saved-field lists.
class StateReader {
public:
    // A state of any version from 1 to field_counts.size(), version v holding
    // field_counts[v - 1] fields after the version.
    StateReader(nanobind::handle state, const char* class_name, std::vector<std::size_t> field_counts);
    // The state of a record of type R, of any of its tuple formats.
    template <class R>
    static StateReader of(nanobind::handle state, const char* class_name) {
        std::vector<std::size_t> field_counts;
        for (std::uint32_t version = 1; version <= last_tuple_format<R>(); ++version) {
            field_counts.push_back(saved_field_count<R>(version));
        }
        return StateReader(state, class_name, std::move(field_counts));
    }

    std::uint32_t version() const { return version_; }

    nanobind::handle next_object() { return take(); }
    // A model object that is ready to use (not one whose state failed to load).
    BoundModel* model_at(nanobind::handle value, const char* field) const;
    std::vector<float> floats_at(nanobind::handle value, const char* field) const;
    template <class T>
    std::vector<T> integers_at(nanobind::handle value, const char* field) const;
    // `expected` says what the field must be, for the message that refuses it.
    template <class T>
    T value_at(nanobind::handle value, const char* field, const char* expected) const {
        T result;
        if (!nanobind::try_cast(value, result, /*convert=*/false)) refuse(field, value, expected);
        return result;
    }
    // None, or an array as the property setter would take it.
    template <class T>
    std::optional<Array1D<T>> array_at(nanobind::handle value, const char* field) const {
        if (value.is_none()) return std::nullopt;
        Array1D<T> array;
        if (!nanobind::try_cast(value, array)) refuse(field, value, "None or a one-dimensional array");
        require_host_memory(array);
        return array;
    }
    [[noreturn]] void refuse(const char* field, nanobind::handle value, const char* expected) const;
    // ValueError, or TypeError with `type_error`.
    [[noreturn]] void refuse_value(const std::string& problem, bool type_error = false) const;

private:
    nanobind::handle take();
    void check_fields(std::uint32_t version, std::size_t field_count) const;

    nanobind::tuple state_;
    std::string class_name_;
    std::size_t index_ = 1;  // after the version
    std::uint32_t version_ = 0;
};

// copy.copy and copy.deepcopy through the saved state, keeping the Python
// class of `self` (subclasses included).
nanobind::object copy_from_state(nanobind::handle self, nanobind::handle state);
nanobind::object deep_copy(nanobind::handle self, nanobind::dict memo);

}  // namespace qelt::bindings
