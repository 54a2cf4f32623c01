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

// `a <op> b` as the interpreter evaluates the operator (no identity
// shortcut), then its truth; op is Py_LT, Py_EQ, ...
inline bool compare(py::handle a, py::handle b, int op) {
    return truth(owned(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// len(v), its failure raised.
inline size_t length(py::handle v) {
    const Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
}

// The interpreter's number operators on Python objects (the names of the
// operator module), each failure raised: Python integers never wrap, and
// floats, NumPy scalars and pandas objects follow their own rules.
namespace op {
inline py::object add(py::handle a, py::handle b) { return owned(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return owned(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return owned(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return owned(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object floordiv(py::handle a, py::handle b) { return owned(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline py::object mod(py::handle a, py::handle b) { return owned(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object divmod(py::handle a, py::handle b) { return owned(PyNumber_Divmod(a.ptr(), b.ptr())); }
inline py::object invert(py::handle a) { return owned(PyNumber_Invert(a.ptr())); }
inline py::object and_(py::handle a, py::handle b) { return owned(PyNumber_And(a.ptr(), b.ptr())); }
// int(a) and float(a).
inline py::object to_int(py::handle a) { return owned(PyNumber_Long(a.ptr())); }
inline py::object to_float(py::handle a) { return owned(PyNumber_Float(a.ptr())); }
}  // namespace op

}  // namespace tw
