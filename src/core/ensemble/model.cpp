#include "ensemble/model.hpp"

#include <bit>
#include <cstdint>
#include <utility>

#include "opinion/operators.hpp"
#include "steps/conflict.hpp"
#include "steps/penalty.hpp"

namespace qelt {

BSL_SM::BSL_SM(BSL_SM&& other) noexcept { *this = std::move(other); }

BSL_SM& BSL_SM::operator=(BSL_SM&& other) noexcept {
    if (this == &other) return *this;
    // Take the array and the name out first, so that copying the rest moves
    // nothing that allocates.
    const ArrayRef<const float> taken_cache = std::exchange(other.prediction_cache, {});
    std::string taken_name = std::move(other.name);
    other.name.clear();
    *this = std::as_const(other);
    prediction_cache = taken_cache;
    name = std::move(taken_name);
    return *this;
}

void BSL_SM::trust_from_mcc(float mcc, std::int32_t w) {
    // Widened so that a weight near the int32 limit cannot overflow.
    const float evidence = static_cast<float>(static_cast<std::int64_t>(w) + 100);
    const float k = 100.0f / evidence;
    set_initial_trust_opinion(k * mcc, (1.0f - mcc) * k, 1.0f - k);
}

void BSL_SM::load_information_opinion(std::int64_t index) {
    const float prediction = prediction_cache.data[index];
    information_opinion.b = prediction;
    information_opinion.d = steps::dogmatic_disbelief(prediction);
}

bool BSL_SM::has_clean_penalty_state() const {
    std::uint32_t bits = 0;
    steps::penalty_fields([&](const char*, float field) { bits |= std::bit_cast<std::uint32_t>(field); }, state);
    return bits == 0;
}

void BSL_SM::set_initial_trust_opinion(float b, float d, float u) {
    trust.set_parameters(b, d, u, 0.0f);
    modify_trust(trust, state.penalty, modified_trust);
}

}  // namespace qelt
