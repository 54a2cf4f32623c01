// Timestamps as 64-bit nanoseconds since the epoch, whatever resolution and
// zone they arrive with.
//
// Engines hand timestamp columns over at the resolution of their column
// type: datetime64[s], [ms], [us] or [ns], naive (UTC wall time) or zoned.
// Whatever reads a timestamp column through its 64-bit integer view reads it
// here, so that it sees UTC nanoseconds in every case.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/numpy.hpp"

namespace tw {
namespace py = pybind11;

namespace detail {

// How many nanoseconds one unit of a NumPy datetime resolution spans, as
// nanoseconds = value * multiplier / divisor; false for the calendar units
// (years, months), whose length varies.
inline bool unit_scale(const std::string& unit, int64_t& multiplier, int64_t& divisor) {
    struct Unit {
        const char* name;
        int64_t multiplier, divisor;
    };
    static constexpr Unit UNITS[] = {
        {"W", 604800000000000, 1}, {"D", 86400000000000, 1}, {"h", 3600000000000, 1}, {"m", 60000000000, 1},
        {"s", 1000000000, 1},      {"ms", 1000000, 1},       {"us", 1000, 1},         {"ns", 1, 1},
        {"ps", 1, 1000},           {"fs", 1, 1000000},       {"as", 1, 1000000000},   {"generic", 1, 1},
    };
    for (const Unit& u : UNITS)
        if (unit == u.name) {
            multiplier = u.multiplier;
            divisor = u.divisor;
            return true;
        }
    return false;
}

}  // namespace detail

// The UTC nanoseconds since the epoch of `values`: a Series or an index (its
// values: a zoned column gives its UTC instants), a NumPy array or a list;
// anything else is asked for its own int64 view.
// Datetime values of any fixed resolution are scaled to nanoseconds, finer
// ones floored; NaT stays NaT.  A time beyond the 64-bit nanosecond range
// raises OverflowError instead of wrapping.  Any other array keeps its
// 64-bit elements as they are (the int64 view), as integer nanoseconds.  An
// array in the other byte order is read by its values, as a native one.
inline carray<int64_t> epoch_nanoseconds(py::handle values) {
    py::object source = py::reinterpret_borrow<py::object>(values);
    if (PyList_Check(values.ptr()))
        source = numpy().attr("array")(values);
    else if (!py::isinstance<py::array>(values) && py::hasattr(values, "values"))
        source = values.attr("values");
    if (!py::isinstance<py::array>(source)) return source.attr("view")("int64");
    py::array array = py::reinterpret_borrow<py::array>(source);
    // An array stored in the other byte order is read by its values: its
    // int64 view would see the bytes swapped.
    if (!array.dtype().attr("isnative").cast<bool>())
        array = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
    if (array.dtype().kind() != 'M') return array.attr("view")("int64");

    py::tuple unit = numpy().attr("datetime_data")(array.dtype());
    const std::string name = unit[0].cast<std::string>();
    const int64_t count = unit[1].cast<int64_t>();
    int64_t multiplier = 0, divisor = 1;
    if (!detail::unit_scale(name, multiplier, divisor))
        raise_value_error("Timestamps in units of '" + name + "' cannot be read as nanoseconds");
    carray<int64_t> raw = array.attr("view")("int64");
    if (multiplier == 1 && divisor == 1 && count == 1) return raw;

    constexpr int64_t NAT = std::numeric_limits<int64_t>::min();
    const __int128 factor = static_cast<__int128>(multiplier) * count;
    const py::ssize_t n = raw.size();
    carray<int64_t> out(std::vector<py::ssize_t>(raw.shape(), raw.shape() + raw.ndim()));
    const int64_t* in = raw.data();
    int64_t* ns = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (in[i] == NAT) {
            ns[i] = NAT;
            continue;
        }
        __int128 scaled = 0;
        const bool overflowed = __builtin_mul_overflow(static_cast<__int128>(in[i]), factor, &scaled);
        if (divisor != 1) {  // floor division
            const __int128 q = scaled / divisor;
            scaled = q - ((scaled % divisor != 0) && (scaled < 0));
        }
        if (overflowed || scaled <= NAT || scaled > std::numeric_limits<int64_t>::max())
            raise_overflow("Timestamp out of the range of 64-bit nanoseconds");
        ns[i] = static_cast<int64_t>(scaled);
    }
    return out;
}

}  // namespace tw
