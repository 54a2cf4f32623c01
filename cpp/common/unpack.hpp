// Unpacking a result into a fixed number of names, as `a, b = value` does,
// with the interpreter's own messages.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tw {
namespace py = pybind11;

inline std::vector<py::object> unpack(py::handle value, size_t count) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only an object that offers no iteration at all is "non-iterable";
        // an __iter__ that fails keeps its own error.
        PyTypeObject* type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(count);
    while (out.size() < count) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, out.size());
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace tw
