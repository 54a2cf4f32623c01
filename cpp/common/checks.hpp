// Exact-type argument checks and the fractional conversion.
//
// An argument declared int, str, list, tuple or dict must be exactly that
// built-in type: a bool is not an int, a NumPy integer is not an int, an
// OrderedDict is not a dict.  A mismatch raises TypeError with the system's
// one message, naming the argument, the expected type and the type given as
// the interpreter names it (tp_name: "bool", "numpy.int64", "NoneType").
#pragma once

#include <pybind11/pybind11.h>

namespace tw {
namespace py = pybind11;

// Declared kinds of an argument or record field.
enum class Kind {
    Any,       // not examined
    Int,       // exactly int
    Str,       // exactly str
    List,      // exactly list
    Tuple,     // exactly tuple
    Dict,      // exactly dict
    Float,     // anything float() of the C API accepts; stored as a float
    OptInt,    // exactly int, or None
    OptStr,    // exactly str, or None
    OptFloat,  // a float conversion, or None
};

[[noreturn]] inline void raise_incorrect_type(const char* name, const char* expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

inline bool is_exact(Kind kind, py::handle v) {
    PyObject* o = v.ptr();
    switch (kind) {
        case Kind::Int: return PyLong_CheckExact(o);
        case Kind::Str: return PyUnicode_CheckExact(o);
        case Kind::List: return PyList_CheckExact(o);
        case Kind::Tuple: return PyTuple_CheckExact(o);
        case Kind::Dict: return PyDict_CheckExact(o);
        case Kind::OptInt: return o == Py_None || PyLong_CheckExact(o);
        case Kind::OptStr: return o == Py_None || PyUnicode_CheckExact(o);
        default: return true;
    }
}

// The expected-type text of the message for each checked kind.
inline const char* expected_name(Kind kind) {
    switch (kind) {
        case Kind::Int: case Kind::OptInt: return "int";
        case Kind::Str: case Kind::OptStr: return "str";
        case Kind::List: return "list";
        case Kind::Tuple: return "tuple";
        case Kind::Dict: return "dict";
        case Kind::Float: case Kind::OptFloat: return "float";
        default: return "object";
    }
}

inline void check(const char* name, Kind kind, py::handle v) {
    if (!is_exact(kind, v)) raise_incorrect_type(name, expected_name(kind), v);
}

inline void check_int(const char* name, py::handle v) { check(name, Kind::Int, v); }
inline void check_str(const char* name, py::handle v) { check(name, Kind::Str, v); }
inline void check_list(const char* name, py::handle v) { check(name, Kind::List, v); }
inline void check_tuple(const char* name, py::handle v) { check(name, Kind::Tuple, v); }
inline void check_dict(const char* name, py::handle v) { check(name, Kind::Dict, v); }

// The interpreter's real-number rule (PyFloat_AsDouble: __float__, then
// __index__): numbers and booleans convert, text is refused with the
// interpreter's own TypeError.  Returns a new float object.
inline py::object to_float(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(d));
}

inline py::object to_optional_float(py::handle v) {
    if (v.is_none()) return py::none();
    return to_float(v);
}

// An exact int read as a 64-bit value; beyond that range OverflowError.
inline long long as_int64(const char* name, py::handle v) {
    check_int(name, v);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) {
        PyErr_Format(PyExc_OverflowError, "Argument '%.200s' is out of the 64-bit integer range", name);
        throw py::error_already_set();
    }
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace tw
