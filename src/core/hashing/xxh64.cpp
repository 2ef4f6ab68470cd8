/*
 * Hashes a byte range to 64 bits in one call. Inputs of 32 bytes or more run through four parallel
 * accumulators that are then merged, shorter ones start from the seed alone; the length, the
 * leftover bytes and a final mix follow on both paths. Arithmetic wraps modulo 2^64 by design, and
 * any changed constant, rotation or order changes the hashes.
 */
#include "hashing/xxh64.hpp"

namespace qelt {

namespace {

constexpr std::uint64_t PRIME1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t PRIME2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t PRIME3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t PRIME4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t PRIME5 = 0x27D4EB2F165667C5ULL;

// `r` must lie between 1 and 63, as 0 would shift by the full 64 bits.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian reads, whatever the host's byte order, so hashes agree across machines.
inline std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t read32(const unsigned char* p) {
    // Widened before shifting: a byte promoted to int could overflow at << 24.
    return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
           std::uint64_t(p[3]) << 24;
}

inline std::uint64_t mix_round(std::uint64_t acc, std::uint64_t input) {
    acc += input * PRIME2;
    return rotl(acc, 31) * PRIME1;
}

inline std::uint64_t merge_round(std::uint64_t acc, std::uint64_t value) {
    acc ^= mix_round(0, value);
    return acc * PRIME1 + PRIME4;
}

}  // namespace

std::uint64_t xxh64(const unsigned char* p, std::size_t length, std::uint64_t seed) {
    const unsigned char* const end = p + length;
    std::uint64_t h;
    if (length >= 32) {
        std::uint64_t v1 = seed + PRIME1 + PRIME2, v2 = seed + PRIME2, v3 = seed,
                      v4 = seed - PRIME1;
        for (; end - p >= 32; p += 32) {
            v1 = mix_round(v1, read64(p));
            v2 = mix_round(v2, read64(p + 8));
            v3 = mix_round(v3, read64(p + 16));
            v4 = mix_round(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge_round(merge_round(merge_round(merge_round(h, v1), v2), v3), v4);
    } else {
        h = seed + PRIME5;
    }
    h += length;
    // The tail goes in steps of 8, 4 and 1 bytes: of 45 bytes, the stripe loop takes 32, and 13
    // remain as 8 + 4 + 1.
    for (; end - p >= 8; p += 8) h = rotl(h ^ mix_round(0, read64(p)), 27) * PRIME1 + PRIME4;
    if (end - p >= 4) {
        h = rotl(h ^ (read32(p) * PRIME1), 23) * PRIME2 + PRIME3;
        p += 4;
    }
    for (; p < end; ++p) h = rotl(h ^ (*p * PRIME5), 11) * PRIME1;
    // Folds high bits into low ones between multiplications, which carry only upwards.
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    h *= PRIME3;
    h ^= h >> 32;
    return h;
}

}  // namespace qelt
