// tidewell.feature_job_analysis.util: times and durations on the granularity
// grid.  Grid index i stands for the epoch second i * granularity + reading_at.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "common/checks.hpp"
#include "common/floor.hpp"
#include "common/function.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/timestamps.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;

// Maps each timestamp to the grid index of the latest grid point at or before it, when 0 <
// reading_at < granularity. Example with granularity 60 and reading_at 15: second 130 gives 130 //
// 60 = 2, but 130 mod 60 = 10 is below 15, so the index drops to 1, the point 75. Second 140 keeps
// index 2, the point 135.
py::object convert_dates_to_index(Bound& a) {
    py::object dates = a[0];
    int64_t granularity = as_int64("granularity", a[1]);
    int64_t reading_at = as_int64("reading_at", a[2]);
    // Nanoseconds since the epoch: datetime values at their own resolution,
    // integers as they are.
    carray<int64_t> ns = epoch_nanoseconds(dates);
    // Checked before the loop, because the loop runs with the GIL released and cannot raise a
    // Python error.
    nonzero_divisor(granularity);

    // Output has the same shape as the input, so multi-dimensional arrays keep their layout.
    carray<int64_t> index(std::vector<py::ssize_t>(ns.shape(), ns.shape() + ns.ndim()));
    const int64_t* in = ns.data();
    int64_t* out = index.mutable_data();
    const py::ssize_t n = ns.size();
    {
        // The loop touches only the raw int64 buffers, so it makes no Python calls while the GIL
        // is released.
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            // Floor division keeps times before the epoch on the right side: -1 ns becomes second
            // -1, not 0.
            const int64_t seconds = floor_div(in[i], NS_PER_SECOND);
            int64_t idx = floor_div(seconds, granularity);
            if (reading_at > 0 && floor_mod(seconds, granularity) < reading_at) --idx;
            out[i] = idx;
        }
    }
    return index;
}

// Builds the message returned beside a rounded value. setting and buffer only name things in the
// text.
std::string grid_note(const std::string& what, int64_t original, int64_t rounded, int64_t granularity,
                      const char* setting, const char* buffer) {
    return "Note: " + what + " " + std::to_string(original) + "s was rounded to " + std::to_string(rounded) +
           "s to match with the analysis granularity: " + std::to_string(granularity) + "s. The recommended " +
           setting + " that is used as a basis can be adjusted via the " + buffer +
           " parameter in create_new_analysis.";
}

// Moves the value down to the nearest second whose remainder mod granularity equals reading_at,
// wrapping into [0, frequency) if that goes negative. With granularity 60 and reading_at 15: 140
// (offset 20) becomes 135, and 130 (offset 10) becomes 130 - (10 + 45) = 75. With frequency 3600,
// 5 becomes -45 + 3600 = 3555.
py::object round_job_time_modulo_frequency(Bound& a) {
    const int64_t original = as_int64("job_time_modulo_frequency", a[0]);
    const int64_t frequency = as_int64("frequency", a[1]);
    const int64_t granularity = as_int64("granularity", a[2]);
    const int64_t reading_at = as_int64("reading_at", a[3]);
    const int64_t offset = checked_floor_mod(original, granularity);

    int64_t value = original;
    if (offset > reading_at) {
        value = sub(value, sub(offset, reading_at));
    } else if (offset < reading_at) {
        value = sub(value, add(offset, sub(granularity, reading_at)));
        if (value < 0) value = add(value, frequency);
    }
    // An offset already equal to reading_at leaves the value unchanged, so no note is returned.
    if (offset == reading_at) return py::make_tuple(py::int_(value), py::none());
    // input_type, "job_time" by default, only labels the note, for example
    // "job_time_modulo_frequency".
    const std::string what = py::str(a[4]).cast<std::string>() + "_modulo_frequency";
    return py::make_tuple(py::int_(value), py::str(grid_note(what, original, value, granularity,
                                                             "job_time_modulo_frequency", "job_time_buffer")));
}

// Rounds blind_spot up to the next multiple of granularity, so 130 with granularity 60 becomes (2
// + 1) * 60 = 180. Exact multiples are kept.
py::object round_blind_spot(Bound& a) {
    const int64_t original = as_int64("blind_spot", a[0]);
    const int64_t granularity = as_int64("granularity", a[1]);
    as_int64("job_time_modulo_frequency", a[2]);

    int64_t rounded = original;
    if (checked_floor_mod(original, granularity) != 0)
        rounded = mul(add(checked_floor_div(original, granularity), 1), granularity);
    // Returns None instead of a note when no rounding happened.
    if (rounded == original) return py::make_tuple(py::int_(rounded), py::none());
    return py::make_tuple(py::int_(rounded), py::str(grid_note("blind_spot", original, rounded, granularity,
                                                               "blind_spot", "blind_spot_buffer")));
}

// Splits a cutoff in seconds into a dict, so 150 gives minute 2 and second 30.
py::object get_cutoff_in_minutes_and_seconds(Bound& a) {
    py::handle cutoff = a[0];
    check_int("cutoff_in_s", cutoff);
    // minute: the float quotient truncated toward zero; second: floor modulo.
    py::int_ sixty(60);
    // Both operations are Python's own, so cutoff may be any Python int that check_int accepts.
    py::object minute = op::to_int(op::truediv(cutoff, sixty));
    py::object second = op::mod(cutoff, sixty);
    py::dict out;
    out["minute"] = minute;
    out["second"] = second;
    return out;
}

}  // namespace

// Each function is registered with its argument names and with string type annotations.
PYBIND11_MODULE(util, m) {
    m.doc() = "Utility functions for feature job analysis";

    // Gives the module the names Any, npt and the others that the annotation strings below
    // mention.
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Literal", "Optional", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    m.attr("np") = numpy();
    m.attr("npt") = py::module_::import("numpy.typing");

    annotate(def(m, "convert_dates_to_index", nullptr, {arg("date_series"), arg("granularity"), arg("reading_at")},
                 convert_dates_to_index),
             {{"date_series", "Union[npt.NDArray[Any], List[int]]"},
              {"granularity", "int"},
              {"reading_at", "int"},
              {"return", "npt.NDArray[Any]"}});
    annotate(def(m, "round_job_time_modulo_frequency", nullptr,
                 {arg("job_time_modulo_frequency"), arg("frequency"), arg("granularity"), arg("reading_at"),
                  arg("input_type", py::str("job_time"))},
                 round_job_time_modulo_frequency),
             {{"job_time_modulo_frequency", "int"},
              {"frequency", "int"},
              {"granularity", "int"},
              {"reading_at", "int"},
              {"input_type", "Literal['job_time', 'feature_cutoffs']"},
              {"return", "Tuple[int, Optional[str]]"}});
    annotate(def(m, "round_blind_spot", nullptr,
                 {arg("blind_spot"), arg("granularity"), arg("job_time_modulo_frequency")}, round_blind_spot),
             {{"blind_spot", "int"},
              {"granularity", "int"},
              {"job_time_modulo_frequency", "int"},
              {"return", "Tuple[int, Optional[str]]"}});
    annotate(def(m, "get_cutoff_in_minutes_and_seconds", nullptr, {arg("cutoff_in_s")},
                 get_cutoff_in_minutes_and_seconds),
             {{"cutoff_in_s", "int"}, {"return", "Dict[str, int]"}});
}
