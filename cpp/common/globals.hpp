// Call-time lookup of a module's global names.
//
// A collaborator is fetched from the module's namespace each time it is
// needed, never captured at load: a caller who replaces the module attribute
// (a test, a monkeypatch) is honoured on the next call.
#pragma once

#include <pybind11/pybind11.h>

namespace tw {
namespace py = pybind11;

class Globals {
public:
    // Called once from the module's init; the namespace lives as long as the
    // process (the reference is kept on purpose).
    void bind(py::module_& m) { dict_ = py::object(m.attr("__dict__")).release().ptr(); }

    // The current value of a global; NameError, as the interpreter words it,
    // when it has been deleted.
    py::object operator[](const char* name) const {
        PyObject* v = PyDict_GetItemString(dict_, name);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }

    // Whether the global still holds the given object (for native fast paths
    // that stand in for a module's own function).
    bool holds(const char* name, py::handle original) const {
        return PyDict_GetItemString(dict_, name) == original.ptr();
    }

    void set(const char* name, py::handle value) const {
        if (PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw py::error_already_set();
    }

private:
    PyObject* dict_ = nullptr;
};

}  // namespace tw
