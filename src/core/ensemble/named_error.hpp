// Errors whose message quotes a model name.
#pragma once

#include <string>

namespace qelt {

// Names come from Python strings and may hold NUL characters, so the whole
// message is kept beside what(), which ends at the first NUL.
template <class Base>
class NamedError : public Base {
public:
    explicit NamedError(const std::string& message) : Base(message), message_(message) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace qelt
