// Small extension types made at run time from slot tables.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tw {
namespace py = pybind11;

// A garbage-collected type that Python code cannot instantiate; `name` and
// the arrays the slots point to must be static.  Kept for the life of the
// process.
inline PyTypeObject* new_type(const char* name, size_t size, PyType_Slot* slots) {
    PyType_Spec spec = {name, static_cast<int>(size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace tw
