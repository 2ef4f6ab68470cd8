// The models' penalties as the latest call left them: what a caller that
// follows the penalties event by event reads instead of recording them.
#include <stdexcept>
#include <string>

#include "ensemble/classifier.hpp"
#include "ensemble/guarded.hpp"

namespace qelt {

void QELT::current_penalties(std::span<float> out) {
    const std::lock_guard lock(registry_mutex);
    if (out.size() != models.size()) {
        throw std::invalid_argument("the output holds " + std::to_string(out.size()) + " penalties, for " +
                                    std::to_string(models.size()) + " registered models");
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
        BSL_SM& model = *models[i];
        out[i] = locked(model, [&] { return model.state.penalty; });
    }
}

}  // namespace qelt
