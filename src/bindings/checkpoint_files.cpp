/*
 * Writes a file by filling a temporary one beside it, flushing it and renaming it over the target,
 * and reads a file whole. The inner functions work without the interpreter lock and report failure
 * as std::system_error made from errno; the two outer ones catch it once the lock is back and
 * raise OSError.
 */
#include "checkpoint_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "bindings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

// Takes errno as it stands, so it has to follow the failed call directly.
[[noreturn]] void fail(const std::string& step) { throw std::system_error(errno, std::generic_category(), step); }

// Closes the descriptor it holds on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    void close(const std::string& step) {
        // The field is cleared first, so that the destructor does not close the same number again
        // when this close fails.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) fail(step);
    }
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("writing the new file");
        }
        // One write may take only a part: of 10 bytes with 4 written, the loop goes on with the
        // last 6.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void fsync_directory(const std::filesystem::path& directory) {
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) fail("opening the directory to flush it");
    // Some file systems cannot flush a directory; the rename stands then as the system keeps it.
    if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail("flushing the directory");
    dir.close("closing the directory");
}

// A name in the same directory (a rename does not cross file systems) that no
// other writer, in this process or another, takes.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    // Atomic, since writers run without the interpreter lock. With the process id in the name,
    // "m.bin" gives ".m.bin.tmp-812-0", then ".m.bin.tmp-812-1".
    static std::atomic<unsigned> counter{0};
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++));
}

[[noreturn]] void raise_os_error(const std::system_error& error, const std::filesystem::path& path) {
    // Called with an errno, OSError makes its fitting subclass, such as FileNotFoundError for
    // ENOENT; the type raised is therefore the object's own.
    const nb::object raised =
        nb::handle(PyExc_OSError)(error.code().value(), std::string(error.what()), nb::str(path.c_str()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw nb::python_error();
}

void write_through(const std::filesystem::path& path, std::string_view data) {
    // A path that ends in a slash, such as "runs/", has no file name.
    if (path.filename().empty()) {
        errno = EISDIR;
        fail("naming the file");
    }
    std::filesystem::path temporary;
    Descriptor file;
    do {
        temporary = temporary_beside(path);
        // O_EXCL refuses a name that exists, such as one left by a crash, and the loop takes the
        // next.
        file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (file.fd < 0 && errno == EEXIST);
    if (file.fd < 0) fail("creating the new file");
    try {
        write_all(file.fd, data);
        // Flushed before the rename, or a crash could leave the final name on data that never
        // reached the disk.
        if (::fsync(file.fd) != 0) fail("flushing the new file");
        file.close("closing the new file");
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("renaming the new file over the old one");
    } catch (const std::system_error&) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throw;
    }
    // A bare file name has an empty parent path, which stands for the current directory.
    fsync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

std::string read_through(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail("opening the file");
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) fail("reading the file's size");
    std::string data(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t read = ::read(file.fd, data.data() + done, data.size() - done);
        if (read < 0) {
            if (errno == EINTR) continue;
            fail("reading the file");
        }
        if (read == 0) break;  // shorter than it was a moment ago: what it holds now
        done += static_cast<std::size_t>(read);
    }
    data.resize(done);
    return data;
}

}  // namespace

void write_atomically(const std::filesystem::path& path, std::string_view data) {
    try {
        // Ends with the try block, so the handler below holds the lock again when it makes Python
        // objects.
        const nb::gil_scoped_release free_interpreter;
        write_through(path, data);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

std::string read_whole(const std::filesystem::path& path) {
    try {
        const nb::gil_scoped_release free_interpreter;
        return read_through(path);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

void bind_checkpoint_files(nb::module_& m) {
    m.def(
        "_write_atomically",
        [](const std::filesystem::path& path, nb::bytes data) {
            write_atomically(path, std::string_view(data.c_str(), data.size()));
        },
        "path"_a, "data"_a,
        "For qelt_learn: writes data to path as QELT_cpp.save does, so that a crash leaves the "
        "previous file or the new one whole.");
}

}  // namespace qelt::bindings
