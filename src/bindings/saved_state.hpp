// The tuple codec of saved states: a record's state is the tuple of the
// fields that its saved-field list names (ensemble/classifier_snapshot.hpp
// tells how those lists are written), in that order, each converted by its
// type; a state of its own starts with the record's format version. An
// Opinion pickles as such a tuple; the models and classifiers pickle checked
// bytes now (checked_states.hpp), and this codec reads the tuples of their
// formats before those (earlier_formats.hpp) and writes the latest of them
// for tests and tools (qelt_cpp._saved_state). Floats are kept
// as their float32 bit patterns, vectors of numbers as little-endian bytes,
// records inside records as tuples (None for a missing one), models as their
// Python objects and arrays as the Python arrays that hold them. What needs a
// bound object (a model's Python object, the array behind a view) comes from
// a context that the caller gives.
//
// Reading checks every field before anything is built from it (pickling.hpp's
// StateReader) and stops at the fields that the state's version has: the
// others keep the values the record starts with.
//
// Each side is one visitor of the lists and one conversion per type; the
// checked bytes are another pair of visitors over the same lists
// (checkpoint/field_codec.hpp), with no list of their own.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ensemble/array_ref.hpp"
#include "ensemble/model.hpp"
#include "ensemble/saved_fields.hpp"
#include "pickling.hpp"

namespace qelt::bindings {

// What a field of type T must be, for the message that refuses it.
template <class T>
constexpr const char* expected_field() {
    if constexpr (std::is_same_v<T, bool>) return "a bool";
    if constexpr (std::is_same_v<T, std::int32_t>) return "a 32-bit int";
    if constexpr (std::is_same_v<T, std::int64_t>) return "a 64-bit int";
    if constexpr (std::is_same_v<T, std::size_t>) return "a count";
    if constexpr (std::is_same_v<T, std::string>) return "a str";
    return "an int";
}

// Writes records as tuples; `Context` gives `model(BSL_SM*)` and
// `array(const ArrayRef<const T>&)` where its records hold those.
template <class Context>
class StateWriter {
public:
    explicit StateWriter(Context& context) : context_(context) {}

    // A state of its own: the version, then the fields, in the record's
    // latest tuple format.
    template <saved::Record R>
    nanobind::tuple state(const R& record) {
        version_ = last_tuple_format<R>();
        nanobind::list fields;
        fields.append(version_);
        append_fields(fields, record);
        return nanobind::tuple(fields);
    }

    template <class T>
    nanobind::object value(const T& value) {
        namespace nb = nanobind;
        if constexpr (std::is_same_v<T, float>) {
            return nb::cast(float_bits(value));
        } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
            return nb::cast(value);
        } else if constexpr (std::is_same_v<T, BSL_SM*>) {
            return context_.model(value);
        } else if constexpr (saved::IsArray<T>::value) {
            return context_.array(value);
        } else if constexpr (saved::IsShared<T>::value) {
            return value ? nb::object(this->value(*value)) : nb::none();
        } else if constexpr (saved::Record<T>) {
            nb::list fields;
            append_fields(fields, value);
            return nb::tuple(fields);
        } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, BSL_SM*>>) {
            nb::dict named;
            for (const auto& [name, model] : value) named[nb::str(name.data(), name.size())] = context_.model(model);
            return named;
        } else {
            static_assert(saved::IsVector<T>::value, "a field of a type the codec does not know");
            using Element = typename saved::IsVector<T>::Element;
            if constexpr (std::is_same_v<Element, float>) {
                return floats_state(value);
            } else if constexpr (std::is_integral_v<Element>) {
                return integers_state<Element>(value);
            } else {
                nb::list items;
                for (const Element& item : value) items.append(this->value(item));
                return items;
            }
        }
    }

private:
    template <class R>
    void append_fields(nanobind::list& fields, const R& record) {
        R::saved_fields(record, [&](const char*, const auto& field, Since since = {}) {
            if (since.version <= version_) fields.append(value(field));
        });
    }

    Context& context_;
    std::uint32_t version_ = 0;
};

// Reads records from tuples; `Context` gives `read_array(reader, value,
// name, ArrayRef<const T>&)` where its records hold arrays.
template <class Context>
class FieldReader {
public:
    FieldReader(StateReader& reader, Context& context) : reader_(reader), context_(context) {}

    // The fields of a state of its own, after its version (StateReader has
    // checked how many there are).
    template <saved::Record R>
    void state(R& record) {
        R::saved_fields(record, [&](const char* name, auto& field, Since since = {}) {
            if (since.version <= reader_.version()) value(reader_.next_object(), name, field);
        });
        loaded(record);
    }

    template <class T>
    void value(nanobind::handle value, const char* name, T& into) {
        namespace nb = nanobind;
        if constexpr (std::is_same_v<T, float>) {
            into = float_from_bits(reader_.value_at<std::uint32_t>(value, name, kFloatBitsExpected));
        } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
            into = reader_.value_at<T>(value, name, expected_field<T>());
        } else if constexpr (std::is_same_v<T, BSL_SM*>) {
            into = reader_.model_at(value, name);
        } else if constexpr (saved::IsArray<T>::value) {
            context_.read_array(reader_, value, name, into);
        } else if constexpr (saved::IsShared<T>::value) {
            using R = typename saved::IsShared<T>::Record;
            if (value.is_none()) {
                into = nullptr;
                return;
            }
            auto record = std::make_shared<R>();
            nested(value, name, *record, "None or a tuple");
            into = std::move(record);
        } else if constexpr (saved::Record<T>) {
            nested(value, name, into, "a tuple");
        } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, BSL_SM*>>) {
            if (!nb::isinstance<nb::dict>(value)) reader_.refuse(name, value, "a dict");
            for (const auto [key, model] : nb::borrow<nb::dict>(value)) {
                std::string key_name;
                if (!nb::try_cast(key, key_name, /*convert=*/false)) {
                    reader_.refuse_value(std::string("the keys of ") + name + " must be str", /*type_error=*/true);
                }
                into.emplace(std::move(key_name), reader_.model_at(model, name));
            }
        } else {
            static_assert(saved::IsVector<T>::value, "a field of a type the codec does not know");
            using Element = typename saved::IsVector<T>::Element;
            if constexpr (std::is_same_v<Element, float>) {
                into = reader_.floats_at(value, name);
            } else if constexpr (std::is_integral_v<Element>) {
                into = reader_.integers_at<Element>(value, name);
            } else {
                if (!nb::isinstance<nb::list>(value)) reader_.refuse(name, value, "a list");
                into.clear();
                for (nb::handle item : nb::borrow<nb::list>(value)) this->value(item, name, into.emplace_back());
            }
        }
    }

private:
    static constexpr const char* kFloatBitsExpected = "a float32 bit pattern (an int from 0 to 2**32 - 1)";

    // A record inside a record: as many fields as the state's version gives it.
    template <class R>
    void nested(nanobind::handle value, const char* name, R& record, const char* expected) {
        namespace nb = nanobind;
        if (!nb::isinstance<nb::tuple>(value)) reader_.refuse(name, value, expected);
        const std::size_t fields = saved_field_count<R>(reader_.version());
        if (nb::len(value) != fields) {
            reader_.refuse_value(std::string(name) + " has " + std::to_string(nb::len(value)) + " fields, not " +
                                 std::to_string(fields));
        }
        std::size_t at = 0;
        R::saved_fields(record, [&](const char* field_name, auto& field, Since since = {}) {
            if (since.version <= reader_.version()) this->value(value[at++], field_name, field);
        });
        loaded(record);
    }

    template <class R>
    static void loaded(R& record) {
        if constexpr (requires { record.loaded(); }) record.loaded();
    }

    StateReader& reader_;
    Context& context_;
};

}  // namespace qelt::bindings
