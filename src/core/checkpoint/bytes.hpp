// The bytes of a checkpoint: little-endian values written into one buffer,
// and read back with every length checked against the bytes that remain
// before anything is taken or allocated for it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace qelt::checkpoint {

// Every refusal of a checkpoint: std::invalid_argument, naming what is wrong.
[[noreturn]] inline void refuse(const std::string& problem) { throw std::invalid_argument(problem); }

// The unsigned integer that holds a value's bits: floats as their bit patterns.
template <class T>
struct Bits {
    using type = std::make_unsigned_t<T>;
};
template <>
struct Bits<float> {
    using type = std::uint32_t;
};
template <>
struct Bits<double> {
    using type = std::uint64_t;
};
template <class T>
using BitsOf = typename Bits<T>::type;

class ByteWriter {
public:
    template <class T>
    void put(T value) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "bools are written as bytes");
        const auto bits = std::bit_cast<BitsOf<T>>(value);
        for (std::size_t k = 0; k < sizeof(T); ++k) bytes_.push_back(static_cast<char>((bits >> (8 * k)) & 0xffu));
    }
    // Numbers in one copy where the machine's byte order is the checkpoint's.
    template <class T>
    void put_all(std::span<const T> values) {
        if constexpr (std::endian::native == std::endian::little) {
            if (!values.empty()) put_raw(values.data(), values.size_bytes());
        } else {
            for (const T value : values) put(value);
        }
    }
    void put_raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }
    std::size_t size() const { return bytes_.size(); }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }

    template <class T>
    T get(const char* field) {
        static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
        const std::span<const unsigned char> raw = take(sizeof(T), field);
        BitsOf<T> bits = 0;
        for (std::size_t k = 0; k < sizeof(T); ++k) bits |= static_cast<BitsOf<T>>(raw[k]) << (8 * k);
        return std::bit_cast<T>(bits);
    }

    template <class T>
    void get_all(std::span<T> into, const char* field) {
        const std::span<const unsigned char> raw = take(into.size_bytes(), field);
        if constexpr (std::endian::native == std::endian::little) {
            if (!raw.empty()) std::memcpy(into.data(), raw.data(), raw.size());
        } else {
            ByteReader values(raw);
            for (T& value : into) value = values.get<T>(field);
        }
    }

    // The next `size` bytes, refused when fewer remain.
    std::span<const unsigned char> take(std::size_t size, const char* field) {
        if (size > remaining()) {
            refuse(std::string(field) + " needs " + std::to_string(size) + " bytes, only " +
                   std::to_string(remaining()) + " remain");
        }
        const std::span<const unsigned char> taken = bytes_.subspan(at_, size);
        at_ += size;
        return taken;
    }

    // A count of elements that take at least `element_bytes` bytes each,
    // refused unless that many could follow in what remains: a count read
    // here can be allocated for.
    std::size_t count(const char* field, std::size_t element_bytes) {
        const std::uint64_t count = get<std::uint64_t>(field);
        if (count > remaining() / element_bytes) {
            refuse(std::string(field) + " claims " + std::to_string(count) + " elements, more than the " +
                   std::to_string(remaining()) + " bytes that remain can hold");
        }
        return static_cast<std::size_t>(count);
    }

    void expect_end(const char* what) const {
        if (remaining() != 0) refuse(std::to_string(remaining()) + " bytes follow " + what);
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t at_ = 0;
};

}  // namespace qelt::checkpoint
