/*
 * Packs floats and integers into little-endian bytes, and reads a saved state tuple back field by
 * field with checks. Building a StateReader settles the version and usually the number of fields;
 * take then hands out the fields in order, and the _at methods convert whichever handle they are
 * given. A field that does not fit ends in refuse or refuse_value, which throw with the class name
 * and the field in the message. The two copy functions at the end make an empty object of the same
 * Python class and fill it through its own __setstate__.
 */
#include "pickling.hpp"

#include <bit>
#include <type_traits>

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

// The characters are copied into the std::string before the temporary nb::str that owns them goes
// away.
std::string type_name_of(nb::handle value) {
    return nb::str(value.type().attr("__qualname__")).c_str();
}

}  // namespace

// Copies the pattern with no arithmetic: 1.0f gives 0x3f800000, and -0.0f gives 0x80000000
// although it compares equal to 0.0f.
std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

float float_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

nb::bytes floats_state(std::span<const float> values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = float_bits(values[i]);
        for (std::size_t k = 0; k < sizeof bits; ++k) {
            // Shifts pick the bytes by value, so the layout does not depend on the host's byte
            // order: 1.0f is stored as 00 00 80 3f.
            bytes[i * sizeof bits + k] = static_cast<char>((bits >> (8 * k)) & 0xffu);
        }
    }
    return nb::bytes(bytes.data(), bytes.size());
}

template <class T>
nb::bytes integers_state(std::span<const T> values) {
    using Unsigned = std::make_unsigned_t<T>;
    std::string bytes(values.size() * sizeof(T), '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The unsigned type of the same width keeps the sign out of the shifts: an int32 of -2
        // becomes 0xfffffffe and is stored as fe ff ff ff.
        const auto bits = static_cast<Unsigned>(values[i]);
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            bytes[i * sizeof(T) + k] = static_cast<char>((bits >> (8 * k)) & 0xffu);
        }
    }
    return nb::bytes(bytes.data(), bytes.size());
}
// The header only declares the template, so other files can link against just these element types;
// a new one needs its own line here and, for reading, one below integers_at.
template nb::bytes integers_state(std::span<const std::int64_t>);
template nb::bytes integers_state(std::span<const std::int32_t>);
template nb::bytes integers_state(std::span<const std::uint8_t>);

template <class T>
std::vector<T> StateReader::integers_at(nb::handle value, const char* field) const {
    using Unsigned = std::make_unsigned_t<T>;
    if (!nb::isinstance<nb::bytes>(value)) refuse(field, value, "bytes of integers");
    const auto bytes = nb::borrow<nb::bytes>(value);
    // A partial last element is refused before the division below could drop it: 12 bytes of int64
    // leave a remainder of 4.
    if (bytes.size() % sizeof(T) != 0) {
        refuse_value(std::string(field) + " holds " + std::to_string(bytes.size()) + " bytes, not a whole number of " +
                     std::to_string(8 * sizeof(T)) + "-bit integers");
    }
    // Read as unsigned char because a plain char of 0x80 or more may be negative, and widening it
    // would set all the higher bits.
    const auto* data = static_cast<const unsigned char*>(bytes.data());
    std::vector<T> values(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
        Unsigned bits = 0;
        for (std::size_t k = 0; k < sizeof(T); ++k) bits |= static_cast<Unsigned>(data[i * sizeof(T) + k]) << (8 * k);
        values[i] = static_cast<T>(bits);
    }
    return values;
}
template std::vector<std::int64_t> StateReader::integers_at(nb::handle, const char*) const;
template std::vector<std::int32_t> StateReader::integers_at(nb::handle, const char*) const;
template std::vector<std::uint8_t> StateReader::integers_at(nb::handle, const char*) const;

std::uint32_t state_version(nb::handle state, const char* class_name, std::uint32_t newest) {
    // The length is tested here so that state[0] below exists.
    if (!nb::isinstance<nb::tuple>(state) || nb::len(state) == 0) {
        throw nb::type_error((std::string(class_name) + " state must be a tuple that starts with its format "
                              "version, not " + type_name_of(state))
                                 .c_str());
    }
    std::int64_t found = 0;
    const nb::handle version = state[0];
    // The test for found < 1 comes before the cast to unsigned, which would turn a negative
    // version into a huge one. An int too large for int64 fails try_cast and gets the same
    // message.
    if (!nb::try_cast(version, found, /*convert=*/false) || found < 1 || static_cast<std::uint64_t>(found) > newest) {
        throw nb::value_error((std::string(class_name) + " state of format version " + nb::str(nb::repr(version)).c_str() +
                               " cannot be read: this qelt_cpp reads version " + (newest > 1 ? "1 to " : "") +
                               std::to_string(newest))
                                  .c_str());
    }
    return static_cast<std::uint32_t>(found);
}

StateReader::StateReader(nb::handle state, const char* class_name, std::vector<std::size_t> field_counts)
    : class_name_(class_name) {
    // Must run first: it proves that state is a tuple, which the borrow below relies on, and that
    // version_ is at least 1, so that version_ - 1 is a valid index. With field_counts {5, 7},
    // versions 1 and 2 are accepted, and version 2 needs a tuple of 8 items.
    version_ = state_version(state, class_name, static_cast<std::uint32_t>(field_counts.size()));
    state_ = nb::borrow<nb::tuple>(state);
    // A count of 0 turns the length check off for that version.
    if (field_counts[version_ - 1] != 0) check_fields(version_, field_counts[version_ - 1]);
}

void StateReader::check_fields(std::uint32_t version, std::size_t field_count) const {
    if (version_ != version) {
        throw nb::value_error((class_name_ + " state of format version " + std::to_string(version_) +
                               " cannot be read: this qelt_cpp reads version " + std::to_string(version))
                                  .c_str());
    }
    // The tuple's length includes the version, hence the + 1 here and the - 1 in the message.
    if (nb::len(state_) != field_count + 1) {
        throw nb::value_error((class_name_ + " state of format version " + std::to_string(version) +
                               " has " + std::to_string(nb::len(state_) - 1) + " fields, not " +
                               std::to_string(field_count))
                                  .c_str());
    }
}

// Moves on by one field at each call and does no check of its own, so callers must take no more
// fields than the state has. The handle is borrowed: state_ keeps the object alive.
nb::handle StateReader::take() { return state_[index_++]; }

void StateReader::refuse(const char* field, nb::handle value, const char* expected) const {
    std::string shown;
    // repr runs the object's own Python code, which may raise; the message then falls back to the
    // type's name, so that the caller still gets the TypeError about the field.
    try {
        shown = nb::str(nb::repr(value)).c_str();
    } catch (const nb::python_error&) {  // an object that cannot even show itself
        shown = "a " + type_name_of(value) + " object";
    }
    throw nb::type_error(
        (class_name_ + " state: " + field + " must be " + expected + ", not " + shown).c_str());
}

std::vector<float> StateReader::floats_at(nb::handle value, const char* field) const {
    if (!nb::isinstance<nb::bytes>(value)) refuse(field, value, "bytes of float32 values");
    const auto bytes = nb::borrow<nb::bytes>(value);
    if (bytes.size() % sizeof(float) != 0) {
        refuse_value(std::string(field) + " holds " + std::to_string(bytes.size()) +
                     " bytes, not a whole number of float32 values");
    }
    const auto* data = static_cast<const unsigned char*>(bytes.data());
    std::vector<float> values(bytes.size() / sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < sizeof bits; ++k) {
            bits |= static_cast<std::uint32_t>(data[i * sizeof bits + k]) << (8 * k);
        }
        // No check of the value itself: NaN payloads and infinities come back as they were saved.
        values[i] = float_from_bits(bits);
    }
    return values;
}

void StateReader::refuse_value(const std::string& problem, bool type_error) const {
    const std::string message = class_name_ + " state: " + problem;
    if (type_error) throw nb::type_error(message.c_str());
    throw nb::value_error(message.c_str());
}

BoundModel* StateReader::model_at(nb::handle value, const char* field) const {
    BoundModel* model = nullptr;
    // None is tested by itself because nanobind casts it to a null pointer without failing. The
    // pointer returned does not own the model, so the Python object must outlive its use.
    if (value.is_none() || !nb::try_cast(value, model, /*convert=*/false) || model == nullptr) {
        refuse(field, value, "a BSL_SM_cpp object");
    }
    return model;
}

nb::object copy_from_state(nb::handle self, nb::handle state) {
    const nb::handle cls = self.type();
    // __new__ is called without __init__, so a subclass whose __init__ needs arguments can be
    // copied too.
    nb::object copy = cls.attr("__new__")(cls);
    copy.attr("__setstate__")(state);
    return copy;
}

nb::object deep_copy(nb::handle self, nb::dict memo) {
    const nb::handle cls = self.type();
    nb::object copy = cls.attr("__new__")(cls);
    // Registered before the state is copied, as the copy module does, so that
    // anything in the state that refers back to self refers to the copy.
    memo[nb::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = copy;
    // The same memo goes on to deepcopy, so an object that was already copied elsewhere in the
    // same deep copy is reused, not duplicated.
    const nb::object state =
        nb::module_::import_("copy").attr("deepcopy")(self.attr("__getstate__")(), memo);
    copy.attr("__setstate__")(state);
    return copy;
}

}  // namespace qelt::bindings
