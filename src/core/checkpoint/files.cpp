#include "checkpoint/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "checkpoint/descriptor.hpp"
#include "checkpoint/temporaries.hpp"

namespace qelt::checkpoint {

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("writing the new file");
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void fsync_directory(const std::filesystem::path& directory) {
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) fail("opening the directory to flush it");
    // Some file systems cannot flush a directory; the rename stands then as the system keeps it.
    if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail("flushing the directory");
    dir.close("closing the directory");
}

}  // namespace

void write_atomically(const std::filesystem::path& path, std::string_view data) {
    if (path.filename().empty()) {
        errno = EISDIR;
        fail("naming the file");
    }
    remove_stale_temporaries(path);
    Temporary temporary = create_temporary(path);
    try {
        write_all(temporary.file.fd, data);
        if (::fsync(temporary.file.fd) != 0) fail("flushing the new file");
        // Renamed while it is open, so that its lock holds until it has its final name. Its
        // data are on the disk already: closing it cannot lose them.
        if (::rename(temporary.name.c_str(), path.c_str()) != 0) fail("renaming the new file over the old one");
    } catch (const std::system_error&) {
        const int saved = errno;
        ::unlink(temporary.name.c_str());
        errno = saved;
        throw;
    }
    temporary.file.close("closing the new file");
    fsync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

std::string read_whole(const std::filesystem::path& path) {
    remove_stale_temporaries(path);
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

}  // namespace qelt::checkpoint
