// Checkpoint files: written so that a crash at any moment leaves either the
// previous file or the new one at the path, whole, and read back whole. Both
// first remove the new files that saves of the path which crashed left
// behind (checkpoint/temporaries.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qelt::checkpoint {

// Writes `data` to a new file in the directory of `path`, flushes it to the
// disk, renames it over `path` and flushes the directory. Throws
// std::system_error naming the step that failed; before the rename, the new
// file is removed then and `path` is left as it was.
void write_atomically(const std::filesystem::path& path, std::string_view data);
// The whole file. Throws std::system_error naming the step that failed.
std::string read_whole(const std::filesystem::path& path);

}  // namespace qelt::checkpoint
