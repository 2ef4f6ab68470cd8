// Checkpoint files for Python: the core's (checkpoint/files.hpp), run with the
// interpreter released, their failures raised as OSError.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qelt::bindings {

// Raises OSError naming the step that failed and the path.
void write_atomically(const std::filesystem::path& path, std::string_view data);
std::string read_whole(const std::filesystem::path& path);

}  // namespace qelt::bindings
