// `from <module> import <names>` into a module's namespace, at its init.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace tw {
namespace py = pybind11;

inline void import_from(py::module_& m, const std::string& module, std::initializer_list<const char*> names) {
    py::module_ from = py::module_::import(module.c_str());
    for (const char* name : names) m.attr(name) = from.attr(name);
}

}  // namespace tw
