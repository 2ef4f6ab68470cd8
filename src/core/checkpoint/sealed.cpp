/*
 * Wraps a payload in a header and a trailing checksum, and takes it out again after checking both.
 * The reader tests size, magic, kind and payload length before it computes the checksum, and
 * judges version and layout only once the checksum has matched. Each failed test throws through
 * refuse, so a caller that gets a result holds a payload that passed them all.
 */
#include "checkpoint/sealed.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "checkpoint/bytes.hpp"
#include "hashing/xxh64.hpp"

namespace qelt::checkpoint {

namespace {

constexpr std::string_view kMagic = "qelt_cpp";
// The sum of the header's fields: 8 magic, 4 kind, 4 version, 4 layout and 8 payload length.
constexpr std::size_t kHeaderBytes = 28;
constexpr std::size_t kChecksumBytes = 8;

std::uint64_t checksum(std::span<const unsigned char> bytes) { return xxh64(bytes.data(), bytes.size(), 0); }

// Bytes of the header as text: printable ASCII as it is, the rest as \xNN.
std::string shown(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        // Quotes and backslashes are escaped too, since the result is put between quotes in a
        // message. A newline byte, 0x0a, becomes \x0a.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            text += static_cast<char>(byte);
        } else {
            text += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
        }
    }
    return text;
}

std::string layout_name(std::uint32_t layout) {
    switch (static_cast<Layout>(layout)) {
        case Layout::self_contained: return "self-contained";
        case Layout::models_beside: return "a pickle's, models beside";
        case Layout::models_and_arrays_beside: return "a copy's, models and arrays beside";
    }
    // A number read from a header may match no enumerator; it is then shown as digits.
    return std::to_string(layout);
}

}  // namespace

std::string seal(const Envelope& envelope, std::string_view payload) {
    if (envelope.kind.size() != 4) throw std::logic_error("a checkpoint's kind is four letters");
    ByteWriter out;
    out.put_raw(kMagic.data(), kMagic.size());
    out.put_raw(envelope.kind.data(), envelope.kind.size());
    out.put(envelope.version);
    out.put(static_cast<std::uint32_t>(envelope.layout));
    out.put(static_cast<std::uint64_t>(payload.size()));
    out.put_raw(payload.data(), payload.size());
    const std::string& bytes = out.bytes();
    // The checksum is computed before put appends it, so it covers exactly the header and payload.
    out.put(checksum({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    return std::move(out.bytes());
}

Opened open_sealed(std::span<const unsigned char> bytes, std::string_view kind, std::initializer_list<Layout> layouts,
                   std::uint32_t oldest, std::uint32_t newest) {
    // Refusing anything under 36 bytes keeps the fixed-size slices below in range and the
    // subtraction for the payload size from wrapping.
    if (bytes.size() < kHeaderBytes + kChecksumBytes) {
        refuse("it holds " + std::to_string(bytes.size()) + " bytes, fewer than the " +
               std::to_string(kHeaderBytes + kChecksumBytes) + " of an empty checkpoint");
    }
    ByteReader header(bytes.first(kHeaderBytes));
    const std::span<const unsigned char> magic = header.take(kMagic.size(), "the magic");
    if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagic) {
        refuse("it does not start with \"qelt_cpp\": not a checkpoint of qelt_cpp");
    }
    const std::span<const unsigned char> found = header.take(4, "the kind");
    if (std::string_view(reinterpret_cast<const char*>(found.data()), found.size()) != kind) {
        refuse("it holds a \"" + shown(found) + "\" checkpoint, not a \"" + std::string(kind) + "\" one");
    }
    const auto version = header.get<std::uint32_t>("the version");
    const auto found_layout = header.get<std::uint32_t>("the layout");
    const auto length = header.get<std::uint64_t>("the payload length");
    // A checkpoint of 100 bytes holds a payload of 64, and its header must say exactly that.
    const std::size_t held = bytes.size() - kHeaderBytes - kChecksumBytes;
    if (length != held) {
        refuse("its header gives a payload of " + std::to_string(length) + " bytes, it holds " + std::to_string(held) +
               " (truncated or extended)");
    }
    const std::span<const unsigned char> sealed = bytes.first(kHeaderBytes + held);
    if (ByteReader(bytes.last(kChecksumBytes)).get<std::uint64_t>("the checksum") != checksum(sealed)) {
        refuse("the checksum does not match its bytes: the checkpoint is damaged");
    }
    // Tested after the checksum, so that a damaged version field is reported as damage and not as
    // an unsupported format.
    if (version < oldest || version > newest) {
        refuse("format version " + std::to_string(version) + " cannot be read: this qelt_cpp reads version " +
               (oldest == newest ? std::to_string(newest) : std::to_string(oldest) + " to " + std::to_string(newest)));
    }
    if (std::find(layouts.begin(), layouts.end(), static_cast<Layout>(found_layout)) == layouts.end()) {
        // The message names only the first of the accepted layouts, so the list must not be empty.
        refuse("its layout is " + layout_name(found_layout) + ", not " +
               layout_name(static_cast<std::uint32_t>(*layouts.begin())));
    }
    // The payload is a view into the caller's bytes, which must outlive it.
    return {version, static_cast<Layout>(found_layout), bytes.subspan(kHeaderBytes, held)};
}

}  // namespace qelt::checkpoint
