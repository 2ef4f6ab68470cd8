// The new file of a save, beside the path it will be renamed over, and what
// saves that crashed left of them. Each is named `.NAME.tmp-PID-N` (NAME the
// path's file name, PID the writer's process, N a count within it), and its
// writer locks it (flock) from its creation until it bears its final name:
// the system drops the lock of a process that dies, and the lock also holds
// for writers whose PID means nothing here (in another PID namespace, on
// another host of a network file system).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "checkpoint/descriptor.hpp"

namespace qelt::checkpoint {

// The file's identity while this process writes it: remove_stale_temporaries
// leaves the files of this process's PID that it names.
class Writing {
public:
    Writing(dev_t device, ino_t inode);
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing();

private:
    dev_t device_;
    ino_t inode_;
};

struct Temporary {
    std::filesystem::path name;
    Descriptor file;  // open for writing, and locked where the file system locks
    std::unique_ptr<Writing> writing;
};

// A new, empty file in the directory of `path` (a rename does not cross file
// systems) under a name that no other writer takes. Throws std::system_error.
Temporary create_temporary(const std::filesystem::path& path);

// Removes the new files of saves of `path` whose writer is gone: files of
// exactly that pattern, for that path, that no process holds locked, and
// whose PID names no live process or is this process's while it is not
// writing them (a writer of an earlier release took no lock, and a process
// may have the PID of one that crashed, after a restart of its container). A
// live writer's file stays; so does one whose PID another live process has
// taken since, until that process ends, and whatever cannot be checked or
// removed.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace qelt::checkpoint
