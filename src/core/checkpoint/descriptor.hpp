// What the file operations of checkpoints share: a descriptor closed on every
// way out, and the error of a step that failed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qelt::checkpoint {

// std::system_error with errno, naming the step.
[[noreturn]] inline void fail(const std::string& step) { throw std::system_error(errno, std::generic_category(), step); }

struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    void close(const std::string& step) {
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) fail(step);
    }
};

}  // namespace qelt::checkpoint
