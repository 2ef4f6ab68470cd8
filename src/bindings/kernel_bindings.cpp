/*
 * Publishes a private test helper that lists, by name, the kernels that supported_targets reports
 * for the running CPU.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "kernels/targets.hpp"

namespace nb = nanobind;

namespace qelt::bindings {

void bind_kernel_targets(nb::module_& m) {
    m.def(
        "_kernels",
        [] {
            // Built anew on each call, so a caller that edits its list does not affect the next
            // one.
            std::vector<std::string> names;
            for (const kernels::Target target : kernels::supported_targets()) {
                names.emplace_back(kernels::target_name(target));
            }
            return names;
        },
        "For tests: the run kernels this CPU supports, from the plain per-sample steps "
        "(\"stepwise\") to the widest vectors.");
}

}  // namespace qelt::bindings
