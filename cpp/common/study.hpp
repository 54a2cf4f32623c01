// Pieces shared by the studies of a count table in feature tiles: the blind
// spot search, the backtest and the time for events to land.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"

namespace tw {
namespace py = pybind11;

// The late-data allowance, already converted to a float: below zero (or
// NaN) it asks for more than all of the data, which no threshold can give.
inline double checked_allowance(py::handle converted) {
    const double allowance = PyFloat_AS_DOUBLE(converted.ptr());
    if (!(allowance >= 0.0)) raise_value_error("late_data_allowance cannot be negative");
    return allowance;
}

// A cutoff whose tiles hold no record at all.
[[noreturn]] inline void raise_no_events(py::handle cutoff) {
    raise_value_error("There are no events to analyse for the feature cutoff at " +
                      py::str(cutoff).cast<std::string>() + " s");
}

// The analysis parameters for tiles of `period`: the parameters themselves
// when their frequency is that period already, else a copy with the
// frequency replaced, made by `parameters_class` (the caller's
// AnalysisParameters, found when it runs).
inline py::object parameters_with_frequency(py::handle parameters_class, py::handle parameters, py::handle period) {
    if (compare(parameters.attr("frequency"), period, Py_EQ)) return py::reinterpret_borrow<py::object>(parameters);
    py::dict fields = parameters.attr("dict")();
    fields["frequency"] = period;
    return owned(PyObject_Call(parameters_class.ptr(), py::tuple().ptr(), fields.ptr()));
}

// The cumulative shares of a delay profile (records by delay, summed over
// the tiles): the running sum of the records by delay over all of them.
inline std::vector<double> cumulative_shares(const std::vector<int64_t>& profile, py::handle cutoff) {
    const size_t n = profile.size();
    std::vector<int64_t> running(n);
    int64_t total = 0;
    for (size_t j = 0; j < n; ++j) {
        if (__builtin_add_overflow(total, profile[j], &total))
            raise_overflow("count total beyond the 64-bit integer range");
        running[j] = total;
    }
    if (total == 0) raise_no_events(cutoff);
    std::vector<double> shares(n);
    for (size_t j = 0; j < n; ++j) shares[j] = static_cast<double>(running[j]) / static_cast<double>(total);
    return shares;
}

// The cumulative shares of a tile count matrix's column totals.
inline std::vector<double> cumulative_shares(py::handle count_matrix, py::handle cutoff) {
    py::object sums = count_matrix.attr("sum")(py::arg("axis") = 0);
    py::object columns = py::object(count_matrix.attr("shape"))[py::int_(1)];
    carray<int64_t> totals = numpy().attr("asarray")(sums).attr("reshape")(columns);
    return cumulative_shares(std::vector<int64_t>(totals.data(), totals.data() + totals.size()), cutoff);
}

// The event indices a study leaves out: those affected by missing jobs
// when `missing_jobs`, the late events when `late_jobs` and late jobs were
// found.  `parts` holds the missing-jobs record's arrays of them (a None
// one holds nothing); `applies` is false when neither flag leaves anything
// out, so the table is used as it is.
struct LeftOut {
    bool applies = false;
    std::vector<py::object> parts;
};

inline LeftOut left_out_events(py::handle info, bool missing_jobs, bool late_jobs) {
    LeftOut out;
    if (missing_jobs) {
        out.applies = true;
        py::object affected = info.attr("affected_event_index");
        if (!affected.is_none()) out.parts.push_back(affected);
    }
    if (late_jobs && !py::object(info.attr("late_job_index")).is_none()) {
        out.applies = true;
        py::object late = info.attr("late_event_index");
        if (!late.is_none()) out.parts.push_back(late);
    }
    return out;
}

// The three columns of a count table (event granule, creation granule,
// records) as 64-bit buffers of n rows.
struct CountColumns {
    const int64_t* event = nullptr;
    const int64_t* creation = nullptr;
    const int64_t* counts = nullptr;
    size_t n = 0;
};

// The rows i of `in` for which keep(i) holds, in order, copied into `store`
// (which the result points into).  Touches no Python object.
template <class Keep>
CountColumns kept_rows(const CountColumns& in, Keep keep, std::vector<int64_t>& store) {
    const size_t n = in.n;
    store.resize(3 * n);
    int64_t *e = store.data(), *c = e + n, *v = c + n;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!keep(i)) continue;
        e[k] = in.event[i];
        c[k] = in.creation[i];
        v[k] = in.counts[i];
        ++k;
    }
    return CountColumns{e, c, v, k};
}

}  // namespace tw
