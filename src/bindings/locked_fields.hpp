// The Python surface while other threads predict: fields reached under the
// lock that guards them (ensemble/guarded.hpp), as a prediction call, which
// runs without the interpreter lock, holds it. Waiting for it holds the
// interpreter lock, which is safe: the call never needs the interpreter
// before it lets go, and nothing here runs Python code while it holds one of
// those locks (a replaced array is let go only afterwards).
#pragma once

#include <type_traits>
#include <utility>

#include "bound_records.hpp"
#include "ensemble/guarded.hpp"

namespace qelt::bindings {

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
