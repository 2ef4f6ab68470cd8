/*
 * Puts into words what a caller passed, for the message that refuses it: the type's name first,
 * then, for a NumPy array, its dtype, shape and unmet flags, as in "numpy.ndarray of dtype float64
 * and shape (4,), read-only".
 */
#include "arrays.hpp"

#include <Python.h>

#include <string_view>

namespace nb = nanobind;

namespace qelt::bindings {

namespace {

std::string text_of(nb::handle value) { return nb::str(value).c_str(); }

}  // namespace

std::string describe_argument(nb::handle given) {
    if (given.is_none()) return "None";
    const nb::handle type = given.type();
    std::string text = text_of(type.attr("__qualname__"));
    const std::string module_name = text_of(type.attr("__module__"));
    // Built-in types go by their bare name: a list gives "list", not "builtins.list".
    if (module_name != "builtins") text = module_name + "." + text;
    // A NumPy array can only be given once NumPy is loaded: no import here.
    PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (numpy == nullptr) {
        // Null can come with or without an error set; one left pending would surface in a later
        // Python call.
        PyErr_Clear();
        return text;
    }
    if (!nb::isinstance(given, nb::steal(numpy).attr("ndarray"))) return text;
    text += " of dtype " + text_of(given.attr("dtype")) + " and shape " +
            text_of(given.attr("shape"));
    const nb::object flags = given.attr("flags");
    if (!nb::cast<bool>(flags.attr("c_contiguous"))) text += ", not C-contiguous";
    if (!nb::cast<bool>(flags.attr("writeable"))) text += ", read-only";
    return text;
}

}  // namespace qelt::bindings
