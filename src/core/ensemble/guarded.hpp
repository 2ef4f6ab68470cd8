// Which lock guards which state while other threads predict. A prediction
// call holds, for the whole call, its classifier's registry_mutex and the
// lock of every model it uses; whatever such a call reads or writes is
// reached from outside it under the same lock, so that a call in progress
// keeps the values it started with and nothing reads a record half written.
#pragma once

#include <mutex>

#include "ensemble/classifier.hpp"
#include "ensemble/model.hpp"

namespace qelt {

inline std::mutex& lock_of(QELT& classifier) { return classifier.registry_mutex; }
inline std::mutex& lock_of(BSL_SM& model) { return model.lock.mutex; }

// Runs `access` on the record under its lock.
template <class Record, class Access>
auto locked(Record& record, Access access) {
    const std::lock_guard lock(lock_of(record));
    return access();
}

}  // namespace qelt
