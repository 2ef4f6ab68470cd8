// QELT_cpp's constructors, from the engine's declared settings: the one that
// takes every setting in their declared order, with their defaults, and the
// text that names those defaults.
#pragma once

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstdint>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bound_records.hpp"
#include "reprs.hpp"
#include "steps/settings.hpp"

namespace qelt::bindings {

namespace {

template <std::size_t I>
constexpr const auto& setting_at = std::get<I>(steps::kSettings);
template <std::size_t I>
using setting_type = typename std::remove_cvref_t<decltype(setting_at<I>)>::type;

// A float default as Python writes it: the shortest decimal that names the
// stored float (0.15, not the 0.15000000596... it widens to).
inline double python_default(float value) {
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    double shortest = 0.0;
    std::from_chars(text, end, shortest);
    return shortest;
}
inline std::int32_t python_default(std::int32_t value) { return value; }

inline std::string default_text(float value) { return float_repr(value); }
inline std::string default_text(std::int32_t value) { return std::to_string(value); }

template <class Class, std::size_t... I>
void def_settings_constructor(Class& classifier, const char* doc, std::index_sequence<I...>) {
    const steps::Settings defaults;
    classifier.def(
        "__init__",
        [](BoundClassifier* self, setting_type<I>... value) {
            steps::Settings settings;
            ((settings.*setting_at<I>.member = value), ...);
            new (self) BoundClassifier(settings);
        },
        (nanobind::arg(setting_at<I>.name) = python_default(defaults.*setting_at<I>.member))..., doc);
}

}  // namespace

// "name default, ..., name default and name default" for every setting.
inline std::string settings_defaults_text() {
    const steps::Settings defaults;
    std::string text;
    std::size_t index = 0;
    steps::setting_fields(
        [&](const char* name, const auto& value) {
            if (index > 0) text += index + 1 == steps::kSettingCount ? " and " : ", ";
            text += std::string(name) + " " + default_text(value);
            ++index;
        },
        defaults);
    return text;
}

// The constructor that takes every setting, each defaulting to its declared default.
template <class Class>
void def_settings_constructor(Class& classifier, const char* doc) {
    def_settings_constructor(classifier, doc, std::make_index_sequence<steps::kSettingCount>{});
}

}  // namespace qelt::bindings
