// Reading a text file through the interpreter's own file object.
#pragma once

#include <pybind11/pybind11.h>

namespace tw {
namespace py = pybind11;

// Opens `path` as text with `encoding` (the platform's line-end handling),
// hands the file object to `use`, and closes the file once `use` is done,
// as a `with` block would: when `use` fails, the file is closed and that
// failure is the one raised.
template <class Use>
py::object with_text_file(py::handle path, const char* encoding, Use&& use) {
    py::object open = py::module_::import("builtins").attr("open");
    py::object file_obj = open(path, py::arg("encoding") = encoding);
    py::object out;
    try {
        out = use(file_obj);
    } catch (py::error_already_set&) {
        py::error_scope keep;
        PyObject* closed = PyObject_CallMethod(file_obj.ptr(), "close", nullptr);
        if (closed) Py_DECREF(closed);
        else PyErr_Clear();
        throw;
    }
    file_obj.attr("close")();
    return out;
}

}  // namespace tw
