// The Python surface while other threads predict. A prediction call runs
// without the interpreter lock and holds, for the whole call, its
// classifier's registry_mutex and the lock of every model it uses. Whatever
// such a call reads or writes is reached here under the same lock. Waiting
// for it holds the interpreter lock, which is safe: the call never needs the
// interpreter before it lets go, and nothing here runs Python code while it
// holds one of those locks (a replaced array is let go only afterwards).
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "bound_records.hpp"

namespace qelt::bindings {

inline std::mutex& lock_of(QELT& classifier) { return classifier.registry_mutex; }
inline std::mutex& lock_of(BSL_SM& model) { return model.lock.mutex; }

// Runs `access` on the record under its lock.
template <class Record, class Access>
auto locked(Record& record, Access access) {
    const std::lock_guard lock(lock_of(record));
    return access();
}

// The getter of a field that calls write.
template <class Record, auto Field>
auto locked_getter() {
    return [](Record& self) { return locked(self, [&] { return self.*Field; }); };
}

// The setter of a field that calls read: a call in progress keeps the value
// it started with.
template <class Record, auto Field>
auto locked_setter() {
    using Value = std::remove_cvref_t<decltype(std::declval<Record&>().*Field)>;
    return [](Record& self, const Value& value) { locked(self, [&] { self.*Field = value; }); };
}

template <class Record, auto Field>
auto plain_getter() {
    return [](const Record& self) { return self.*Field; };
}

}  // namespace qelt::bindings
