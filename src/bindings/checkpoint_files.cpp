/*
 * Runs the core's checkpoint file writes and reads with the interpreter lock released, turns their
 * std::system_error into a Python OSError, and offers both to Python as module functions on bytes.
 */
#include "checkpoint_files.hpp"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include <system_error>

#include "bindings.hpp"
#include "checkpoint/files.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qelt::bindings {

namespace {

[[noreturn]] void raise_os_error(const std::system_error& error, const std::filesystem::path& path) {
    // Calling OSError with an error number lets Python pick the subclass, FileNotFoundError for
    // ENOENT for example. The error is therefore set with the type of the object made, not with
    // OSError.
    const nb::object raised =
        nb::handle(PyExc_OSError)(error.code().value(), std::string(error.what()), nb::str(path.c_str()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw nb::python_error();
}

}  // namespace

void write_atomically(const std::filesystem::path& path, std::string_view data) {
    try {
        // The guard lives inside the try block, so unwinding takes the lock back before the
        // handler runs, which creates Python objects and needs it.
        const nb::gil_scoped_release free_interpreter;
        checkpoint::write_atomically(path, data);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

std::string read_whole(const std::filesystem::path& path) {
    try {
        const nb::gil_scoped_release free_interpreter;
        return checkpoint::read_whole(path);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

void bind_checkpoint_files(nb::module_& m) {
    m.def(
        "_write_atomically",
        [](const std::filesystem::path& path, nb::bytes data) {
            // The view needs no copy while the lock is released: `data` holds a reference to the
            // bytes object, which is immutable.
            write_atomically(path, std::string_view(data.c_str(), data.size()));
        },
        "path"_a, "data"_a,
        "For qelt_learn: writes data to path as QELT_cpp.save does, so that a crash leaves the "
        "previous file or the new one whole, and removes what saves of path that crashed left.");
    m.def(
        "_read_whole",
        [](const std::filesystem::path& path) {
            const std::string data = read_whole(path);
            return nb::bytes(data.data(), data.size());
        },
        "path"_a,
        "For qelt_learn: the bytes of the file at path, read as QELT_cpp.load reads them, after "
        "removing what saves of path that crashed left.");
}

}  // namespace qelt::bindings
