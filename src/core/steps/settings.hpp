// The engine's settings, each declared once: its name, its type and its
// default. The classifier holds them (its values' base), a run's arguments
// carry them to the kernels, checkpoints save them, and the binding's
// constructor takes them, all walking this one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "steps/penalty.hpp"

namespace qelt::steps {

// Plain data, so shared with the kernels' run arguments. Stored unchecked:
// a call refuses a `base_rate_choice` that names no mode, a checkpoint
// refuses to hold one (ensemble/mode.hpp).
struct Settings {
    float conflict_threshold = 0.15f;
    float max_penalty = 0.5f;
    float b = 1.0f;  // the conflict count at which the penalty is half of max_penalty
    float trust_restore_speed = 0.5f;
    std::int32_t base_rate_choice = 0;
};

template <class T>
struct Setting {
    using type = T;
    const char* name;
    T Settings::*member;
};

namespace {

// The settings in the constructor's order, which is also their saved order.
constexpr std::tuple kSettings{
    Setting<float>{"conflict_threshold", &Settings::conflict_threshold},
    Setting<float>{"max_penalty", &Settings::max_penalty},
    Setting<float>{"b", &Settings::b},
    Setting<float>{"trust_restore_speed", &Settings::trust_restore_speed},
    Setting<std::int32_t>{"base_rate_choice", &Settings::base_rate_choice},
};
constexpr std::size_t kSettingCount = std::tuple_size_v<decltype(kSettings)>;

// `visit(name, the setting of each of `values`...)` for every setting in
// order; `values` are Settings or records derived from it, side by side.
template <class Visit, class... Values>
constexpr void setting_fields(Visit&& visit, Values&&... values) {
    const auto one = [&](const auto& setting) { visit(setting.name, (values.*setting.member)...); };
    std::apply([&](const auto&... setting) { (one(setting), ...); }, kSettings);
}

// The settings of the penalty curve.
constexpr PenaltySettings penalty_settings(const Settings& settings) {
    return {settings.max_penalty, settings.b, settings.trust_restore_speed};
}

}  // namespace

}  // namespace qelt::steps
