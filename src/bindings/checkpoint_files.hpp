// Checkpoint files: written so that a crash at any moment leaves either the
// previous file or the new one at the path, whole, and read back whole.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qelt::bindings {

// Writes `data` to a new file in the directory of `path`, flushes it to the
// disk, renames it over `path` and flushes the directory. Releases the
// interpreter while it works. Raises OSError naming the step that failed; the
// new file is removed then, and `path` is left as it was.
void write_atomically(const std::filesystem::path& path, std::string_view data);
// The whole file. Raises OSError.
std::string read_whole(const std::filesystem::path& path);

}  // namespace qelt::bindings
