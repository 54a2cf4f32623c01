// Floor division and floor modulo, as Python and NumPy mean them.
//
// C++ '/' and '%' truncate toward zero; every grid computation of the system
// wants the result rounded toward negative infinity and a remainder with the
// divisor's sign.  A zero divisor raises ZeroDivisionError.
#pragma once

#include <cmath>
#include <cstdint>
#include <pybind11/pybind11.h>

namespace tw {
namespace py = pybind11;

[[noreturn]] inline void raise_zero_division(const char* what) {
    PyErr_SetString(PyExc_ZeroDivisionError, what);
    throw py::error_already_set();
}

// The kernels below assume a non-zero divisor; callers check once, up front,
// with nonzero_divisor() (which needs the GIL), then loop without it.
inline void nonzero_divisor(int64_t d) {
    if (d == 0) raise_zero_division("integer division or modulo by zero");
}

constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr int64_t floor_mod(int64_t a, int64_t b) {
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// NumPy's float remainder: fmod, then add the divisor when the signs differ
// and the remainder is non-zero.
inline double floor_mod(double a, double b) {
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0.0) != (b < 0.0))) r += b;
    return r;
}

inline double floor_div(double a, double b) { return std::floor(a / b); }

// Checked forms for scalar arguments coming straight from the caller.
inline int64_t checked_floor_div(int64_t a, int64_t b) {
    nonzero_divisor(b);
    if (a == INT64_MIN && b == -1) {
        PyErr_SetString(PyExc_OverflowError, "integer overflow");
        throw py::error_already_set();
    }
    return floor_div(a, b);
}

inline int64_t checked_floor_mod(int64_t a, int64_t b) {
    if (b == 0) raise_zero_division("integer modulo by zero");
    if (b == -1) return 0;
    return floor_mod(a, b);
}

// 64-bit add/sub/mul that raise OverflowError instead of wrapping.
inline int64_t checked(bool overflowed, int64_t value) {
    if (overflowed) {
        PyErr_SetString(PyExc_OverflowError, "integer overflow");
        throw py::error_already_set();
    }
    return value;
}
inline int64_t add(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflowed = __builtin_add_overflow(a, b, &r);
    return checked(overflowed, r);
}
inline int64_t sub(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflowed = __builtin_sub_overflow(a, b, &r);
    return checked(overflowed, r);
}
inline int64_t mul(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflowed = __builtin_mul_overflow(a, b, &r);
    return checked(overflowed, r);
}

}  // namespace tw
