// The instruction sets the run kernels are built for, and the choice among
// them: made once per call from what the CPU supports, never per sample, and
// never fixed at build time, so one build runs on every x86-64.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kernels/run_kernel.hpp"

namespace qelt::kernels {

// `stepwise` is the plain per-sample steps on the model records, without
// vectors; it also runs every traced or recorded call.
enum class Target { automatic, stepwise, sse2, avx2, avx512 };

const char* target_name(Target target);
// The target of that name, `automatic` included, when this CPU runs it.
std::optional<Target> supported_target(std::string_view name);
Target widest_target();
// What this CPU runs, from the plainest to the widest.
std::vector<Target> supported_targets();
// `automatic` becomes the fastest supported target for that many models.
Target resolve(Target target, std::size_t model_count);
// Whether `target` runs a call of `model_count` models with a vectorised kernel.
bool runs(Target target, std::size_t model_count);
void (*kernel_of(Target target))(RunArgs&);

}  // namespace qelt::kernels
