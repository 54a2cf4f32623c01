// One pass over a count table in place of tile matrices: the pieces that
// the studies of lateness share when they stand in for the tile module's
// matrix path (the blind spot search, the backtest, the time for events to
// land).
//
// A study takes the pass only while the tile module's matrix path is still
// the one its module imported (OwnTiles), only for tilings the tile builder
// accepts (tiling_of) and only for tables whose three columns are 64-bit
// integers (study_rows).  Everything else goes through the matrix path,
// whose result or error is the reference.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/floor.hpp"
#include "common/globals.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/study.hpp"

namespace tw {
namespace py = pybind11;

// The tile module's get_matrix_for_tiles as a module imported it, and the
// steps it reaches through the tile module's namespace.  Kept for the
// process, so an identity test never meets a recycled address.
class OwnTiles {
public:
    // At module init, with the tile module just imported.
    void bind(py::handle tiles_module) {
        matrix_for_tiles_ = py::object(tiles_module.attr("get_matrix_for_tiles")).release().ptr();
        namespace_ = py::object(tiles_module.attr("__dict__")).release().ptr();
        for (size_t i = 0; i < STEPS; ++i) steps_[i] = py::object(tiles_module.attr(names()[i])).release().ptr();
    }

    // Whether the module's global get_matrix_for_tiles, and the tile
    // module's steps under it, are still those objects.
    bool hold(const Globals& module_globals) const {
        if (!module_globals.holds("get_matrix_for_tiles", matrix_for_tiles_)) return false;
        for (size_t i = 0; i < STEPS; ++i)
            if (PyDict_GetItemString(namespace_, names()[i]) != steps_[i]) return false;
        return true;
    }

private:
    static constexpr size_t STEPS = 3;
    static const char* const* names() {
        static const char* const steps[STEPS] = {"get_count_data_for_tiles", "get_count_matrix", "check_tile_info"};
        return steps;
    }
    PyObject* matrix_for_tiles_ = nullptr;
    PyObject* namespace_ = nullptr;
    PyObject* steps_[STEPS] = {nullptr, nullptr, nullptr};
};

// Values of the one-pass studies stay far from the 64-bit limits, so that
// no step of the tile arithmetic they stand in for can leave the range.
constexpr int64_t SAFE = int64_t{1} << 61;
// The phase tables and per-tile tables of the one-pass studies are dense;
// beyond these sizes (a period of millions of granules, delays or spans of
// billions of granules) the matrix path decides.
constexpr int64_t PHASES_MAX = int64_t{1} << 22;
constexpr int64_t CELLS_MIN = int64_t{1} << 22;

// The tiling of the grid: tiles of `phases` granules whose first granules
// are the grid indices equal to `offset` modulo `phases`.
struct Tiling {
    int64_t granularity = 0;
    int64_t phases = 0;  // period / granularity
    int64_t offset = 0;  // (cutoff - reading_at) / granularity, 0 <= offset < phases
};

// An exact int within the 64-bit range, read without raising.
inline bool small_int(py::handle value, int64_t& out) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

// The tiling of a period and cutoff on the grid, when the tile builder would
// accept it and its arithmetic stays in range.
inline bool tiling_of(int64_t granularity, int64_t reading_at, int64_t period, int64_t cutoff, Tiling& out) {
    if (granularity <= 0 || reading_at < 0 || reading_at >= granularity) return false;
    if (period <= 0 || period >= SAFE || period % granularity != 0) return false;
    if (cutoff < 0 || cutoff >= period || (cutoff - reading_at) % granularity != 0) return false;
    out.granularity = granularity;
    out.phases = period / granularity;
    out.offset = (cutoff - reading_at) / granularity;
    return out.phases <= PHASES_MAX;
}

// The rows of the count table a study reads, in table order, after the
// events left out: the table's own column buffers, or the rows kept when
// events are left out.
struct Rows : CountColumns {
    int64_t event_limit = 0;  // events within this bound keep the tile arithmetic in range
    carray<int64_t> columns[3];
    std::vector<int64_t> kept;

    size_t size() const { return n; }
    // The delay of row i in granules; false when the row's values would
    // take the tile arithmetic out of range.
    bool delay(size_t i, int64_t& d) const {
        const int64_t e = event[i];
        return e > -event_limit && e < event_limit && !__builtin_sub_overflow(creation[i], e, &d) && d > -SAFE &&
               d < SAFE;
    }
};

// A column read as 64-bit integers, when it is exactly of that type.
inline bool exact_int64_column(py::handle table, const char* name, carray<int64_t>& out) {
    py::str key(name);
    if (!compare(py::object(table.attr("columns")).attr("__contains__")(key), py::bool_(true), Py_EQ)) return false;
    py::object column = table[key];
    if (!is_int64(column)) return false;
    out = numpy().attr("asarray")(column);
    return true;
}

// Event indices left out by the two flags, by the tile builder's own rule
// (left_out_events), sorted and distinct; false when their values are not
// integers the pass can compare.
inline bool excluded_event_values(py::handle info, bool missing_jobs, bool late_jobs, std::vector<int64_t>& out) {
    for (const py::object& part : left_out_events(info, missing_jobs, late_jobs).parts) {
        py::object values = numpy().attr("asarray")(part);
        const std::string kind = py::str(values.attr("dtype").attr("kind"));
        const int size = values.attr("dtype").attr("itemsize").cast<int>();
        if (!(kind == "i" || (kind == "u" && size < 8)) || values.attr("ndim").cast<int>() != 1) return false;
        carray<int64_t> ints = values.attr("astype")("int64");
        out.insert(out.end(), ints.data(), ints.data() + ints.size());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// Reads the count table for a one-pass study: a `frame_class` instance with
// the three columns as 64-bit integers of one length; false when the matrix
// path must decide.
inline bool study_rows(py::handle frame_class, py::handle count_data, py::handle info, bool missing_jobs,
                       bool late_jobs, int64_t granularity, Rows& rows) {
    if (!py::isinstance(count_data, frame_class)) return false;
    carray<int64_t> event, creation, counts;
    if (!exact_int64_column(count_data, "EVENT_INDEX", event) ||
        !exact_int64_column(count_data, "CREATION_INDEX", creation) ||
        !exact_int64_column(count_data, "COUNTS", counts))
        return false;
    std::vector<int64_t> excluded;
    if (!excluded_event_values(info, missing_jobs, late_jobs, excluded)) return false;
    if (event.size() != creation.size() || event.size() != counts.size()) return false;

    rows.n = static_cast<size_t>(event.size());
    rows.event = event.data();
    rows.creation = creation.data();
    rows.counts = counts.data();
    rows.event_limit = SAFE / granularity;  // reading_at is below the granularity: covered too
    rows.columns[0] = event;
    rows.columns[1] = creation;
    rows.columns[2] = counts;
    if (excluded.empty()) return true;

    py::gil_scoped_release nogil;
    const int64_t* all_events = rows.event;
    static_cast<CountColumns&>(rows) = kept_rows(
        rows, [&](size_t i) { return !std::binary_search(excluded.begin(), excluded.end(), all_events[i]); },
        rows.kept);
    return true;
}

// The place (0 .. phases - 1) of successive event granules in their tiles
// of a tiling.  Rows usually come in ascending order: a step forward of less
// than a period moves the place without a division.
class TilePlace {
public:
    TilePlace(int64_t phases, int64_t offset) : phases_(phases), offset_(offset) {}

    int64_t operator()(int64_t event) {
        const int64_t forward = event - previous_;
        if (started_ && forward >= 0 && forward < phases_) {
            place_ += forward;
            if (place_ >= phases_) place_ -= phases_;
        } else {
            place_ = floor_mod(event - offset_, phases_);
            started_ = true;
        }
        previous_ = event;
        return place_;
    }

private:
    int64_t phases_, offset_;
    int64_t previous_ = 0, place_ = 0;
    bool started_ = false;
};

// The tiles found incomplete at either end of the data: the first row's
// tile unless that row is its tile's first granule, the last row's tile
// unless that row is its tile's last granule.  Tiles of one granule are
// never dropped (the tile builder then uses the table as it is).
struct Ends {
    bool drop_first = false, drop_last = false;
    int64_t first_tile = 0, last_tile = 0;

    Ends(const Rows& rows, int64_t phases, int64_t offset) {
        if (phases == 1 || rows.size() == 0) return;
        const int64_t first = rows.event[0], last = rows.event[rows.n - 1];
        const int64_t s1 = floor_mod(first - offset, phases), s2 = floor_mod(last - offset, phases);
        first_tile = first - s1;
        last_tile = last - s2;
        drop_first = s1 != 0;
        drop_last = s2 != phases - 1;
    }
    bool dropped(int64_t tile) const {
        return (drop_first && tile == first_tile) || (drop_last && tile == last_tile);
    }
};

}  // namespace tw
