// NumPy access: typed views of array buffers and new result arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace tw {
namespace py = pybind11;

// A C-contiguous array of T; other inputs are converted (copied) by NumPy.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The numpy module, imported once.
inline py::module_& numpy() {
    static py::module_* np = new py::module_(py::module_::import("numpy"));
    return *np;
}

// A new uninitialised C-contiguous array of n elements of T.
template <class T>
carray<T> new_array(py::ssize_t n) {
    return carray<T>(n);
}

}  // namespace tw
