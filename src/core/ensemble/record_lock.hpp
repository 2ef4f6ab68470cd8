// A mutex that a record carries for the calls that read or change it from
// several threads, but never copies: a copied or moved record gets a lock of
// its own, unlocked.
#pragma once

#include <mutex>

namespace qelt {

struct RecordLock {
    mutable std::mutex mutex;

    RecordLock() = default;
    RecordLock(const RecordLock&) noexcept {}
    RecordLock& operator=(const RecordLock&) noexcept { return *this; }
};

}  // namespace qelt
