#include "checkpoint/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::checkpoint {

namespace {

constexpr std::string_view kInfix = ".tmp-";

std::string prefix_of(const std::filesystem::path& path) { return "." + path.filename().string() + std::string(kInfix); }

std::filesystem::path directory_of(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// The files this process is writing, by device and inode.
std::mutex writing_mutex;
std::set<std::pair<dev_t, ino_t>> writing_files;

bool written_here(const struct stat& status) {
    const std::lock_guard lock(writing_mutex);
    return writing_files.count({status.st_dev, status.st_ino}) != 0;
}

// A decimal number as the writer spells it: digits only, no leading zero but in 0.
template <class T>
std::optional<T> canonical_number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The PID in the name of a new file of a save of the path whose names start
// with `prefix`, if the name is exactly one: the prefix, PID, '-', N.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<pid_t> pid = canonical_number<pid_t>(rest.substr(0, dash));
    if (!pid || *pid <= 0 || !canonical_number<std::uint64_t>(rest.substr(dash + 1))) return std::nullopt;
    return pid;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the file `name` of `directory` if its writer, `pid`, is gone.
void remove_if_stale(int directory, const std::string& name, pid_t pid) {
    const bool ours = pid == ::getpid();
    if (!ours && alive(pid)) return;
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    // Not opened at all while this process writes it: where the file system emulates flock
    // with locks of the whole process, closing another descriptor would drop the writer's.
    if (ours && written_here(named)) return;
    // Opened for writing: an emulated exclusive lock needs it.
    const Descriptor file{::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat locked {};
    if (::fstat(file.fd, &locked) != 0 || !same_file(locked, named) || (ours && written_here(locked))) return;
    // Still the file that was locked, a moment ago: only its writer's PID makes that name.
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(locked, named)) return;
    ::unlinkat(directory, name.c_str(), 0);
}

}  // namespace

Writing::Writing(dev_t device, ino_t inode) : device_(device), inode_(inode) {
    const std::lock_guard lock(writing_mutex);
    writing_files.emplace(device_, inode_);
}

Writing::~Writing() {
    const std::lock_guard lock(writing_mutex);
    writing_files.erase({device_, inode_});
}

Temporary create_temporary(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path directory = path.parent_path();
    for (;;) {
        Temporary temporary{directory / (prefix_of(path) + std::to_string(::getpid()) + "-" + std::to_string(counter++)),
                            Descriptor(), nullptr};
        temporary.file.fd = ::open(temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temporary.file.fd < 0) {
            if (errno == EEXIST) continue;
            fail("creating the new file");
        }
        struct stat status {};
        if (::fstat(temporary.file.fd, &status) != 0) {
            const int error = errno;
            ::unlink(temporary.name.c_str());
            errno = error;
            fail("creating the new file");
        }
        temporary.writing = std::make_unique<Writing>(status.st_dev, status.st_ino);
        // A file system that cannot lock leaves the file unlocked: no other process removes it then.
        while (::flock(temporary.file.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Another process may have found it unlocked, between its creation and the lock, and
        // removed it: then another name.
        if (::fstat(temporary.file.fd, &status) == 0 && status.st_nlink == 0) continue;
        return temporary;
    }
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string prefix = prefix_of(path);
    DIR* listing = ::opendir(directory_of(path).c_str());
    if (listing == nullptr) return;
    // Listed first, then removed: what a listing shows of entries removed meanwhile is unspecified.
    std::vector<std::pair<std::string, pid_t>> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (const std::optional<pid_t> pid = writer_of(entry->d_name, prefix)) found.emplace_back(entry->d_name, *pid);
    }
    for (const auto& [name, pid] : found) remove_if_stale(::dirfd(listing), name, pid);
    ::closedir(listing);
}

}  // namespace qelt::checkpoint
