// NumPy access: typed views of array buffers and new result arrays.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {
namespace py = pybind11;

// A C-contiguous array of T; other inputs are converted (copied) by NumPy.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The numpy module, imported once; threads that reach the first import
// meanwhile wait without holding the GIL.
inline py::module_& numpy() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> np;
    return np.call_once_and_store_result([] { return py::module_::import("numpy"); }).get_stored();
}

// A new uninitialised C-contiguous array of n elements of T.
template <class T>
carray<T> new_array(py::ssize_t n) {
    return carray<T>(n);
}

// A new array holding a copy of `values`.
template <class T>
carray<T> array_from(const std::vector<T>& values) {
    carray<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A boolean mask from flags of 0 and 1.
inline carray<bool> mask_from(const std::vector<uint8_t>& flags) {
    carray<bool> out(static_cast<py::ssize_t>(flags.size()));
    std::copy(flags.begin(), flags.end(), out.mutable_data());
    return out;
}

// Whether `values` (an array, a Series, ...) holds NumPy's native int64: its
// buffer can then be read as it is.
inline bool is_int64(py::handle values) {
    if (!py::hasattr(values, "dtype")) return false;
    py::object dtype = values.attr("dtype");
    return py::isinstance(dtype, numpy().attr("dtype")) && py::str(dtype).cast<std::string>() == "int64";
}

}  // namespace tw
