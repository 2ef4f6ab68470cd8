// The core's envelope (checkpoint/sealed.hpp) for qelt_learn, whose stream
// bytes are sealed as every checkpoint is, under the same checksum.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "checkpoint/sealed.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

// The span views the Python object's own buffer, so data must outlive it. The length travels with
// the pointer, so zero bytes inside count like any others.
std::span<const unsigned char> bytes_of(const nb::bytes& data) {
    return {reinterpret_cast<const unsigned char*>(data.c_str()), data.size()};
}

}  // namespace

// What _seal returns, _open_sealed takes back, provided it is given the same kind and a range that
// includes the version. The layout is fixed as self-contained on both sides, so Python has no
// argument for it.
void bind_sealed_bytes(nb::module_& m) {
    m.def(
        "_seal",
        [](const std::string& kind, std::uint32_t version, const nb::bytes& payload) {
            // The payload goes in with its explicit length, since a string_view made from the
            // pointer alone would end at the first zero byte.
            const std::string sealed =
                checkpoint::seal({kind, version, checkpoint::Layout::self_contained},
                                 std::string_view(payload.c_str(), payload.size()));
            return nb::bytes(sealed.data(), sealed.size());
        },
        "kind"_a, "version"_a, "payload"_a,
        "For qelt_learn: payload sealed as a self-contained checkpoint of kind (four ASCII "
        "letters) and format version: the header, the payload and the XXH64 checksum of both.");
    m.def(
        "_open_sealed",
        [](const nb::bytes& data, const std::string& kind, std::uint32_t oldest, std::uint32_t newest) {
            const checkpoint::Opened opened =
                checkpoint::open_sealed(bytes_of(data), kind, {checkpoint::Layout::self_contained}, oldest, newest);
            const auto* payload = reinterpret_cast<const char*>(opened.payload.data());
            // The payload is copied into a new bytes object, and the pair reaches Python as a
            // tuple (version, payload).
            return std::pair(opened.version, nb::bytes(payload, opened.payload.size()));
        },
        "data"_a, "kind"_a, "oldest"_a, "newest"_a,
        "For qelt_learn: the format version and the payload of data, a self-contained checkpoint "
        "of kind sealed by _seal, of a version from oldest to newest. Raises ValueError, naming "
        "what is wrong, for anything else: another magic or kind, a length other than the "
        "header's, a checksum that does not match, a version or layout it does not read.");
}

}  // namespace qelt::bindings
