// Results of the C API as pybind11 objects.
#pragma once

#include <pybind11/pybind11.h>

namespace tw {
namespace py = pybind11;

// A new reference returned by the C API, owned; nullptr means the call
// failed and its exception is pending.
inline py::object owned(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The interpreter's truth test, its failure raised.
inline bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace tw
