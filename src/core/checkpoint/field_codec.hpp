// The checked byte encoding of the saved records: one writer and one reader
// over the records' saved-field lists (ensemble/classifier_snapshot.hpp), as
// the bindings' tuple codec is another, with no list of its own.
//
// Each field by its type: numbers little-endian (floats as their bit
// patterns, counts as uint64), bools as one byte 0 or 1, texts and vectors
// as a uint64 count and their elements, a record that may be missing as a
// byte 0 or 1 and its fields, a record inside a record as its fields. The
// name map is written in the order of its names, so that equal states give
// equal bytes. Models are written as indices into the checkpoint's table of
// models, and arrays as a `Context` says (their values, or a digest of an
// array kept beside the checkpoint).
//
// Reading checks what a field can be checked against: every count against
// the bytes that remain before anything is allocated for it, bools, model
// indices, names (UTF-8, no name twice in the map); the records' own checks
// follow once a whole checkpoint is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkpoint/bytes.hpp"
#include "text/utf8.hpp"
#include "ensemble/model.hpp"
#include "ensemble/saved_fields.hpp"

namespace qelt::checkpoint {

using NameMap = std::unordered_map<std::string, BSL_SM*>;

// Vectors of these are written and read in one piece.
template <class T>
constexpr bool kBulk = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::size_t>;

// The fewest bytes that an element of a vector of T takes.
template <class T>
constexpr std::size_t least_bytes() {
    if constexpr (std::is_arithmetic_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, BSL_SM*>) {
        return sizeof(std::uint32_t);  // its index
    } else {
        static_assert(saved::IsVector<T>::value, "vectors of numbers, model indices and vectors of numbers only");
        return sizeof(std::uint64_t);  // its count
    }
}

// `Context` gives `std::uint32_t model_index(const BSL_SM*)` and
// `write_array(ByteWriter&, const ArrayRef<const T>&)` where the records
// written hold those.
template <class Context>
class FieldWriter {
public:
    FieldWriter(ByteWriter& out, Context& context) : out_(out), context_(context) {}

    template <saved::Record R>
    void record(const R& record) {
        R::saved_fields(record, [&](const char*, const auto& field, Since = {}) { value(field); });
    }

    template <class T>
    void value(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            out_.put<std::uint8_t>(value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::size_t>) {
            out_.put<std::uint64_t>(value);
        } else if constexpr (std::is_arithmetic_v<T>) {
            out_.put(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            out_.put<std::uint64_t>(value.size());
            out_.put_raw(value.data(), value.size());
        } else if constexpr (std::is_same_v<T, BSL_SM*>) {
            out_.put(context_.model_index(value));
        } else if constexpr (saved::IsArray<T>::value) {
            context_.write_array(out_, value);
        } else if constexpr (saved::IsShared<T>::value) {
            out_.put<std::uint8_t>(value ? 1 : 0);
            if (value) record(*value);
        } else if constexpr (saved::Record<T>) {
            record(value);
        } else if constexpr (std::is_same_v<T, NameMap>) {
            std::vector<const NameMap::value_type*> entries;
            for (const auto& entry : value) entries.push_back(&entry);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
            out_.put<std::uint64_t>(entries.size());
            for (const auto* entry : entries) this->value(entry->first), this->value(entry->second);
        } else {
            static_assert(saved::IsVector<T>::value, "a field of a type the codec does not know");
            out_.put<std::uint64_t>(value.size());
            if constexpr (kBulk<typename saved::IsVector<T>::Element>) {
                out_.put_all(std::span(value));
            } else {
                for (const auto& element : value) this->value(element);
            }
        }
    }

private:
    ByteWriter& out_;
    Context& context_;
};

// `Context` gives `BSL_SM* model_at(std::uint32_t index, const char* field)`
// and `read_array(ByteReader&, ArrayRef<const T>&, const char* field)` where
// the records read hold those; each refuses what does not fit.
template <class Context>
class FieldReader {
public:
    // Reads the fields that format `version` has: the others keep the values
    // their record starts with.
    FieldReader(ByteReader& in, Context& context, std::uint32_t version)
        : in_(in), context_(context), version_(version) {}

    template <saved::Record R>
    void record(R& record) {
        R::saved_fields(record, [&](const char* name, auto& field, Since since = {}) {
            if (since.version <= version_) value(field, name);
        });
        if constexpr (requires { record.loaded(); }) record.loaded();
    }

    template <class T>
    void value(T& into, const char* name) {
        if constexpr (std::is_same_v<T, bool>) {
            into = flag(name);
        } else if constexpr (std::is_same_v<T, std::size_t>) {
            into = static_cast<std::size_t>(in_.get<std::uint64_t>(name));
        } else if constexpr (std::is_arithmetic_v<T>) {
            into = in_.get<T>(name);
        } else if constexpr (std::is_same_v<T, std::string>) {
            const std::span<const unsigned char> text = in_.take(in_.count(name, 1), name);
            if (!is_utf8(text)) refuse(std::string(name) + " holds a name that is not UTF-8");
            into.assign(reinterpret_cast<const char*>(text.data()), text.size());
        } else if constexpr (std::is_same_v<T, BSL_SM*>) {
            into = context_.model_at(in_.get<std::uint32_t>(name), name);
        } else if constexpr (saved::IsArray<T>::value) {
            context_.read_array(in_, into, name);
        } else if constexpr (saved::IsShared<T>::value) {
            if (!flag(name)) {
                into = nullptr;
                return;
            }
            auto read = std::make_shared<typename saved::IsShared<T>::Record>();
            record(*read);
            into = std::move(read);
        } else if constexpr (saved::Record<T>) {
            record(into);
        } else if constexpr (std::is_same_v<T, NameMap>) {
            // Each entry is a name (its count at least) and a model index.
            const std::size_t count = in_.count(name, sizeof(std::uint64_t) + sizeof(std::uint32_t));
            into.clear();
            for (std::size_t i = 0; i < count; ++i) {
                std::string key;
                value(key, name);
                BSL_SM* model = nullptr;
                value(model, name);
                if (!into.emplace(std::move(key), model).second) refuse(std::string(name) + " holds a name twice");
            }
        } else {
            static_assert(saved::IsVector<T>::value, "a field of a type the codec does not know");
            using Element = typename saved::IsVector<T>::Element;
            const std::size_t count = in_.count(name, least_bytes<Element>());
            into.clear();
            if constexpr (kBulk<Element>) {
                // As many values as the bytes that remain hold: no more allocated than they.
                into.resize(count);
                in_.get_all(std::span(into), name);
            } else {
                // Each row is allocated once it is read, so that a count that the rows
                // do not bear out allocates no more than they.
                for (std::size_t i = 0; i < count; ++i) value(into.emplace_back(), name);
            }
        }
    }

    std::uint32_t version() const { return version_; }

private:
    bool flag(const char* name) {
        const auto byte = in_.get<std::uint8_t>(name);
        if (byte > 1) refuse(std::string(name) + " holds " + std::to_string(byte) + ", not a bool (0 or 1)");
        return byte == 1;
    }

    ByteReader& in_;
    Context& context_;
    std::uint32_t version_;
};

}  // namespace qelt::checkpoint
