// XXH64, the 64-bit xxHash: stable flow ids for labels (flow_ids.hpp) and
// the checksums of checkpoints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelt {

// Bit for bit as xxHash's reference code computes it, on every machine.
std::uint64_t xxh64(const unsigned char* data, std::size_t length, std::uint64_t seed);

}  // namespace qelt
