/*
 * Turns a base rate choice into its printable name, and by throwing on other values also serves
 * check_run_inputs as its mode check.
 */
#include "ensemble/mode.hpp"

#include <stdexcept>
#include <string>

namespace qelt {

const char* mode_name(std::int32_t base_rate_choice) {
    switch (base_rate_choice) {
        case kPriorMode:
            return "prior";
        case kTrustMode:
            return "trust";
        default:
            throw std::runtime_error("Unrecognized operation mode \"" +
                                     std::to_string(base_rate_choice) + "\"");
    }
}

}  // namespace qelt
