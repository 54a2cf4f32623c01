// Raising one of the interpreter's exceptions from C++, with its message.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tw {
namespace py = pybind11;

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }

// A result beyond the 64-bit range, refused rather than wrapped.
[[noreturn]] inline void raise_overflow(const char* what = "integer overflow") { raise(PyExc_OverflowError, what); }

}  // namespace tw
