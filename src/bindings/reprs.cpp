/*
 * Builds the texts that Python shows for opinions, models and classifiers, with float_repr
 * formatting each number and quoted each name. Nothing here takes a lock: the binding of a model's
 * __repr__ calls model_repr while holding the model's lock. quoted calls the Python C API, so its
 * callers must hold the interpreter lock.
 */
#include "reprs.hpp"

#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "ensemble/mode.hpp"
#include "steps/settings.hpp"

namespace qelt::bindings {

namespace {

// Names hold any text; quoted as Python quotes a str. Names are stored from
// Python strs, so they decode; a damaged one still shows, escaped.
std::string quoted(const std::string& name) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                          "backslashreplace");
    PyObject* shown = text != nullptr ? PyObject_Repr(text) : nullptr;
    Py_XDECREF(text);
    // This pointer belongs to shown, so the text is copied into result before shown is released.
    const char* utf8 = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
    std::string result = utf8 != nullptr ? utf8 : "<unprintable name>";
    Py_XDECREF(shown);
    // A failed step leaves a Python exception set, which must be cleared because a normal string
    // is returned.
    if (utf8 == nullptr) PyErr_Clear();
    return result;
}

}  // namespace

std::string float_repr(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
    const double magnitude = std::fabs(static_cast<double>(value));
    // Without a precision, to_chars writes the shortest digits that read back as the same float.
    // 250000 gives 250000.0 and 1e6 gives 1e+06. The float nearest to 1e-4 lies just below the
    // double 1e-4, so it is shown as 1e-04. Limiting fixed notation to this range also keeps the
    // text well within the buffer.
    const bool positional = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e6);
    char text[64];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, value,
                      positional ? std::chars_format::fixed : std::chars_format::scientific);
    std::string result(text, written.ptr);
    if (positional && result.find('.') == std::string::npos) result += ".0";
    return result;
}

std::string opinion_repr(const Opinion& opinion) {
    return "Opinion(b=" + float_repr(opinion.b) + ", d=" + float_repr(opinion.d) +
           ", u=" + float_repr(opinion.u) + ", a=" + float_repr(opinion.a) + ")";
}

std::string model_repr(const BoundModel& model) {
    std::string text = "<BSL_SM_cpp " + quoted(model.name) + ": trust " +
                       opinion_repr(model.trust) + ", ";
    if (model.has_clean_penalty_state()) {
        text += "no penalty";
    } else {
        text += "conflict count " + float_repr(model.state.count) + ", penalty " +
                float_repr(model.state.penalty) + " (bonus " + float_repr(model.state.bonus) + ")";
    }
    return text + ">";
}

std::string classifier_repr(const BoundClassifier& classifier) {
    std::string text = "<QELT_cpp ";
    // A base_rate_choice that mode_name rejects with runtime_error is shown as its raw number, so
    // that the repr still works.
    try {
        text += std::string("\"") + mode_name(classifier.base_rate_choice) + "\" mode";
    } catch (const std::runtime_error&) {
        text += "base_rate_choice=" + std::to_string(classifier.base_rate_choice) + " (no mode)";
    }
    // The float settings; the mode is shown above.
    steps::setting_fields(
        [&]<class T>(const char* name, const T& value) {
            // The visitor receives settings of several types, and the type test at compile time
            // keeps only the floats.
            if constexpr (std::is_same_v<T, float>) text += std::string(", ") + name + "=" + float_repr(value);
        },
        classifier);
    if (classifier.multi_flow) text += ", multi_flow";
    if (classifier.compare_to_true_labels) text += ", compare_to_true_labels";
    if (classifier.enable_debugging) text += ", enable_debugging";
    if (classifier.record_diagnostics) text += ", record_diagnostics";
    const std::size_t count = classifier.models.size();
    text += ", " + std::to_string(count) + (count == 1 ? " model" : " models");
    // Long registries are cut: a repr is read at a glance.
    constexpr std::size_t kShownNames = 8;
    // With 9 models, the first 8 names are listed and followed by an ellipsis, while the count
    // before them still says 9.
    for (std::size_t i = 0; i < count && i < kShownNames; ++i) {
        text += (i == 0 ? ": " : ", ") + quoted(classifier.models[i]->name);
    }
    if (count > kShownNames) text += ", ...";
    return text + ">";
}

}  // namespace qelt::bindings
