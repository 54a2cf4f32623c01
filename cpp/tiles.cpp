// tidewell.feature_job_analysis.tiles: the count table re-bucketed into tiles
// of one feature job period, and the sparse matrix of counts by tile and
// delay.
//
// A tile is the span [k * size + offset, (k + 1) * size + offset) of epoch
// seconds; on the granularity grid it starts at an index j and covers the
// granules j .. j + size / granularity - 1.  The tile index of every row, the
// rows left out, the sort and sum by tile and creation granule and the
// compressed sparse row arrays are computed here over the column buffers;
// pandas builds only the tables handed back, SciPy only wraps the arrays.
//
// get_matrix_for_tiles reaches get_count_data_for_tiles and get_count_matrix
// through the module's globals: while both are still this module's own, it
// goes straight from the columns to the matrix without the table between.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/checks.hpp"
#include "common/errors.hpp"
#include "common/floor.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/imports.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/study.hpp"
#include "common/timestamps.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

// This module's own collaborators, kept alive for the process so that an
// identity test against the current global never meets a recycled address.
PyObject* own_count_data_for_tiles = nullptr;
PyObject* own_count_matrix = nullptr;

constexpr int64_t NS_PER_SECOND = 1000000000;

// Floor division and modulo that report, instead of wrapping, the one
// quotient outside the 64-bit range.  The divisor is not zero.
bool div_floor(int64_t a, int64_t b, int64_t& q) {
    if (b == -1 && a == INT64_MIN) return false;
    q = floor_div(a, b);
    return true;
}
int64_t mod_floor(int64_t a, int64_t b) { return b == -1 ? 0 : floor_mod(a, b); }

// --- The tile geometry ------------------------------------------------------

struct Tiles {
    int64_t granularity;
    int64_t reading_at;
    int64_t size;
    int64_t offset;  // minute * 60 + second of the cutoff
};

// minute * 60 + second of a cutoff map, in the interpreter's arithmetic.
py::object tile_offset(py::handle tile_at) {
    return py::object(tile_at["minute"]) * py::int_(60) + py::object(tile_at["second"]);
}

int64_t offset_int64(py::handle offset) {
    py::object value = owned(PyNumber_Index(offset.ptr()));
    int overflow = 0;
    const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "tile offset is out of the 64-bit integer range");
        throw py::error_already_set();
    }
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// The geometry as 64-bit values: the arguments are already known to be of
// their exact types; a value beyond 64 bits raises OverflowError, a zero
// divisor ZeroDivisionError.
Tiles tiles_of(py::handle granularity, py::handle reading_at, py::handle size, py::handle tile_at) {
    Tiles t{as_int64("granularity", granularity), as_int64("reading_at", reading_at), as_int64("tile_size", size),
            0};
    t.offset = offset_int64(tile_offset(tile_at));
    nonzero_divisor(t.size);
    nonzero_divisor(t.granularity);
    return t;
}

// The grid index of the start of the tile holding epoch second s; false when
// a step leaves the 64-bit range.
bool tile_index(int64_t s, const Tiles& t, int64_t& out) {
    int64_t k = 0;
    int64_t start = 0;
    if (!div_floor(s, t.size, k)) return false;
    if (__builtin_mul_overflow(k, t.size, &start) || __builtin_add_overflow(start, t.offset, &start)) return false;
    if (mod_floor(s, t.size) < t.offset && __builtin_sub_overflow(start, t.size, &start)) return false;
    if (!div_floor(start, t.granularity, out)) return false;
    if (mod_floor(start, t.granularity) < t.reading_at) {
        if (out == INT64_MIN) return false;
        --out;
    }
    return true;
}

// --- Columns ----------------------------------------------------------------

// An integer array of NumPy: its kind letter is "i" or "u".
bool integer_kind(py::handle values) {
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    return kind == "i" || kind == "u";
}

// Unsigned 64-bit integers: read as int64 they could wrap.
bool is_wide_unsigned(py::handle values) {
    return py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "u" &&
           values.attr("dtype").attr("itemsize").cast<int>() == 8;
}

// Unsigned 64-bit values above the signed range would wrap when read as int64.
void check_unsigned_range(py::handle values) {
    if (!is_wide_unsigned(values) || values.attr("size").cast<size_t>() == 0) return;
    if (values.attr("max")().cast<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) raise_overflow();
}

// A column of a count table as 64-bit integers: integer columns are read as
// they are, others through astype("int64") (which refuses missing values).
carray<int64_t> int64_column(py::handle table, const char* name) {
    py::object column = table[py::str(name)];
    py::object values = G["np"].attr("asarray")(column);
    if (integer_kind(values)) {
        check_unsigned_range(values);
        return values;
    }
    return G["np"].attr("asarray")(column.attr("astype")("int64"));
}

void same_length(py::ssize_t a, py::ssize_t b, py::ssize_t c) {
    if (a == b && b == c) return;
    PyErr_SetString(PyExc_ValueError, "count table columns differ in length");
    throw py::error_already_set();
}

// Three columns of equal length, read-only.
using Columns = CountColumns;

// --- Re-bucketing -----------------------------------------------------------

// The tile index of every row, and which rows lie in a tile found
// incomplete at either end of the data: the first row's tile unless that
// row is its tile's first granule, the last row's tile unless that row is
// its tile's last granule.
struct TileRows {
    std::vector<int64_t> tile;
    std::vector<uint8_t> keep;
};

TileRows tile_rows(const int64_t* event, size_t n, const Tiles& t) {
    TileRows out;
    out.tile.resize(n);
    out.keep.assign(n, 1);
    bool in_range = true;
    {
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < n && in_range; ++i) {
            // The granule's start second, then its tile.
            int64_t start = 0;
            in_range = !__builtin_mul_overflow(event[i], t.granularity, &start) &&
                       !__builtin_add_overflow(start, t.reading_at, &start) && tile_index(start, t, out.tile[i]);
        }
        if (in_range && n > 0) {
            // size / granularity is whole once check_tile_info has passed.
            int64_t per_tile = 0;
            int64_t last_granule = 0;
            const bool whole = mod_floor(t.size, t.granularity) == 0 && div_floor(t.size, t.granularity, per_tile) &&
                               !__builtin_sub_overflow(per_tile, 1, &last_granule);
            std::vector<int64_t> dropped;
            if (out.tile[0] != event[0]) dropped.push_back(out.tile[0]);
            int64_t tile_end = 0;
            if (!whole || __builtin_add_overflow(out.tile[n - 1], last_granule, &tile_end) ||
                event[n - 1] != tile_end)
                dropped.push_back(out.tile[n - 1]);
            for (size_t i = 0; i < n; ++i)
                if (std::find(dropped.begin(), dropped.end(), out.tile[i]) != dropped.end()) out.keep[i] = 0;
        }
    }
    if (!in_range) raise_overflow();
    return out;
}

// A count table summed by (tile, creation granule), in that order.
struct Summed {
    std::vector<int64_t> event;
    std::vector<int64_t> creation;
    std::vector<int64_t> counts;
};

Summed sum_by_tile(const Columns& rows, const TileRows& tiles) {
    struct Entry {
        int64_t tile;
        int64_t creation;
        int64_t count;
    };
    Summed out;
    bool in_range = true;
    {
        py::gil_scoped_release nogil;
        std::vector<Entry> entries;
        entries.reserve(rows.n);
        for (size_t i = 0; i < rows.n; ++i)
            if (tiles.keep[i]) entries.push_back({tiles.tile[i], rows.creation[i], rows.counts[i]});
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.tile != b.tile ? a.tile < b.tile : a.creation < b.creation;
        });
        for (const Entry& e : entries) {
            if (!out.event.empty() && out.event.back() == e.tile && out.creation.back() == e.creation) {
                in_range = in_range && !__builtin_add_overflow(out.counts.back(), e.count, &out.counts.back());
                continue;
            }
            out.event.push_back(e.tile);
            out.creation.push_back(e.creation);
            out.counts.push_back(e.count);
        }
    }
    if (!in_range) raise_overflow();
    return out;
}

py::object count_table(const Summed& s) {
    py::dict columns;
    columns["EVENT_INDEX"] = array_from(s.event);
    columns["CREATION_INDEX"] = array_from(s.creation);
    columns["COUNTS"] = array_from(s.counts);
    return G["pd"].attr("DataFrame")(columns);
}

// --- The matrix -------------------------------------------------------------

// (count_matrix, index) of a count table whose EVENT_INDEX holds tile starts.
// A record created before its tile's start counts in column 0; a table with
// no rows gives a matrix with no rows and an empty index.
py::object count_matrix(const Columns& rows) {
    py::object np = G["np"];
    py::object int64 = np.attr("int64");
    py::object csr_matrix = G["csr_matrix"];
    if (rows.n == 0)
        return py::make_tuple(csr_matrix(py::make_tuple(0, 0), py::arg("dtype") = int64),
                              np.attr("array")(py::list(), py::arg("dtype") = int64));

    struct Entry {
        int64_t row;
        int64_t col;
        int64_t count;
    };
    std::vector<Entry> entries(rows.n);
    int64_t lo = 0, hi = 0, height = 0, width = 0;
    bool in_range = true;
    {
        py::gil_scoped_release nogil;
        const auto [min_it, max_it] = std::minmax_element(rows.event, rows.event + rows.n);
        lo = *min_it;
        hi = *max_it;
        in_range = !__builtin_sub_overflow(hi, lo, &height) && !__builtin_add_overflow(height, 1, &height);
        int64_t widest = 0;
        for (size_t i = 0; i < rows.n && in_range; ++i) {
            int64_t col = 0;
            in_range = !__builtin_sub_overflow(rows.creation[i], rows.event[i], &col);
            col = std::max<int64_t>(col, 0);
            widest = std::max(widest, col);
            entries[i] = {rows.event[i] - lo, col, rows.counts[i]};
        }
        in_range = in_range && !__builtin_add_overflow(widest, 1, &width) && height < INT64_MAX;
        if (in_range) {
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                return a.row != b.row ? a.row < b.row : a.col < b.col;
            });
        }
    }
    if (!in_range) raise_overflow();

    // Entries of one cell summed; the pointer array counts them per row.
    std::vector<int64_t> data, indices;
    carray<int64_t> indptr(static_cast<py::ssize_t>(height + 1));
    carray<int64_t> index(static_cast<py::ssize_t>(height));
    {
        int64_t* ptr = indptr.mutable_data();
        int64_t* idx = index.mutable_data();
        py::gil_scoped_release nogil;
        std::fill(ptr, ptr + height + 1, 0);
        for (const Entry& e : entries) {
            if (!data.empty() && indices.back() == e.col && ptr[e.row + 1] > 0) {
                in_range = in_range && !__builtin_add_overflow(data.back(), e.count, &data.back());
                continue;
            }
            data.push_back(e.count);
            indices.push_back(e.col);
            ++ptr[e.row + 1];
        }
        for (int64_t r = 0; r < height; ++r) ptr[r + 1] += ptr[r];
        for (int64_t r = 0; r < height; ++r) idx[r] = lo + r;
    }
    if (!in_range) raise_overflow();
    py::object matrix = csr_matrix(py::make_tuple(array_from(data), array_from(indices), indptr),
                                   py::arg("shape") = py::make_tuple(height, width), py::arg("dtype") = int64);
    return py::make_tuple(matrix, index);
}

// --- Module functions -------------------------------------------------------

py::object check_tile_info(Bound& a) {
    check_int("granularity", a[0]);
    check_int("reading_at", a[1]);
    check_int("tile_size", a[2]);
    py::object zero = py::int_(0);
    if (op::mod(a[2], a[0]).not_equal(zero)) {
        PyErr_SetString(PyExc_ValueError, "tile_size should be a multiple of granularity");
        throw py::error_already_set();
    }
    py::object from_reading_at = tile_offset(a[3]) - a[1];
    if (op::mod(from_reading_at, a[0]).not_equal(zero)) {
        PyErr_SetString(PyExc_ValueError,
                        "tile_at second setting should be a function of reading_freq and reading_at tile_at['m'] "
                        "* 60 + tile_at['s'] = reading_at + X * granularity");
        throw py::error_already_set();
    }
    return py::none();
}

py::object larger_tile_index(Bound& a) {
    py::object date = a[0];
    check_int("granularity", a[1]);
    check_int("reading_at", a[2]);
    check_int("tile_size", a[3]);
    check_dict("tile_at", a[4]);
    const Tiles t = tiles_of(a[1], a[2], a[3], a[4]);

    // UTC nanoseconds of any datetime resolution, naive or zoned; a series
    // or an index is read by its values, anything else as an array.
    const carray<int64_t> ns = epoch_nanoseconds(py::hasattr(date, "values") ? date : G["np"].attr("asarray")(date));
    const int64_t* in = ns.data();
    const size_t n = static_cast<size_t>(ns.size());
    carray<int64_t> out(std::vector<py::ssize_t>(ns.shape(), ns.shape() + ns.ndim()));
    int64_t* index = out.mutable_data();
    bool in_range = true;
    {
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < n && in_range; ++i) in_range = tile_index(floor_div(in[i], NS_PER_SECOND), t, index[i]);
    }
    if (!in_range) raise_overflow();
    if (py::isinstance(date, G["pd"].attr("Series")))
        return G["pd"].attr("Series")(out, py::arg("index") = date.attr("index"), py::arg("name") = date.attr("name"));
    return out;
}

// The tile description read and checked, as get_count_data_for_tiles does
// before it looks at any row.  Returns whether the tiles are the granules.
struct Request {
    py::object size;
    py::object at;
    bool identity;
};

Request tile_request(py::handle granularity, py::handle reading_at, py::handle tile_info) {
    check_int("granularity", granularity);
    check_int("reading_at", reading_at);
    check_dict("tile_info", tile_info);
    Request r{tile_info["size"], tile_info["at"], false};
    G["check_tile_info"](granularity, reading_at, r.size, r.at);
    r.identity = r.size.equal(granularity);
    return r;
}

py::object get_count_data_for_tiles(Bound& a) {
    py::object count_data = a[0];
    const Request request = tile_request(a[1], a[2], a[3]);
    if (request.identity) return count_data;
    const Tiles t = tiles_of(a[1], a[2], request.size, request.at);

    carray<int64_t> event = int64_column(count_data, "EVENT_INDEX");
    const TileRows tiles = tile_rows(event.data(), static_cast<size_t>(event.size()), t);
    py::object creation = count_data[py::str("CREATION_INDEX")];
    py::object counts = count_data[py::str("COUNTS")];
    if (is_int64(creation) && is_int64(counts)) {
        carray<int64_t> c = G["np"].attr("asarray")(creation);
        carray<int64_t> v = G["np"].attr("asarray")(counts);
        same_length(event.size(), c.size(), v.size());
        const Columns rows{event.data(), c.data(), v.data(), tiles.tile.size()};
        return count_table(sum_by_tile(rows, tiles));
    }

    // Other column types are summed by pandas, which keeps their own type.
    carray<bool> keep = mask_from(tiles.keep);
    std::vector<int64_t> kept_tiles;
    for (size_t i = 0; i < tiles.tile.size(); ++i)
        if (tiles.keep[i]) kept_tiles.push_back(tiles.tile[i]);
    py::dict columns;
    columns["EVENT_INDEX"] = array_from(kept_tiles);
    columns["CREATION_INDEX"] = creation.attr("array")[keep];
    columns["COUNTS"] = counts.attr("array")[keep];
    py::list keys;
    keys.append("EVENT_INDEX");
    keys.append("CREATION_INDEX");
    py::dict aggregation;
    aggregation["COUNTS"] = "sum";
    return G["pd"].attr("DataFrame")(columns).attr("groupby")(keys).attr("agg")(aggregation).attr("reset_index")();
}

py::object get_count_matrix(Bound& a) {
    py::object count_data = a[0];
    carray<int64_t> event = int64_column(count_data, "EVENT_INDEX");
    carray<int64_t> creation = int64_column(count_data, "CREATION_INDEX");
    carray<int64_t> counts = int64_column(count_data, "COUNTS");
    same_length(event.size(), creation.size(), counts.size());
    return count_matrix({event.data(), creation.data(), counts.data(), static_cast<size_t>(event.size())});
}

// Which rows of the count table are kept when the event indices `excluded`
// are left out (all rows of those event granules).
std::vector<uint8_t> keep_rows(py::handle count_data, py::handle excluded) {
    py::object np = G["np"];
    py::object column = count_data[py::str("EVENT_INDEX")];
    py::object event_values = np.attr("asarray")(column);
    py::object values = np.attr("asarray")(excluded);
    const size_t n = event_values.attr("size").cast<size_t>();
    std::vector<uint8_t> keep(n, 1);
    if (!integer_kind(values) || !integer_kind(event_values)) {
        // Values of other kinds are compared as pandas compares them.
        carray<bool> in = np.attr("asarray")(column.attr("isin")(excluded));
        for (size_t i = 0; i < n; ++i) keep[i] = !in.data()[i];
        return keep;
    }
    std::unordered_set<int64_t> left_out;
    if (is_wide_unsigned(values)) {
        // Values above the signed range match no row.
        carray<uint64_t> u = values;
        for (py::ssize_t i = 0; i < u.size(); ++i)
            if (u.data()[i] <= static_cast<uint64_t>(INT64_MAX)) left_out.insert(static_cast<int64_t>(u.data()[i]));
    } else {
        carray<int64_t> v = values;
        left_out.insert(v.data(), v.data() + v.size());
    }
    if (is_wide_unsigned(event_values)) {
        carray<uint64_t> e = event_values;
        for (size_t i = 0; i < n; ++i)
            keep[i] = e.data()[i] > static_cast<uint64_t>(INT64_MAX) || !left_out.count(static_cast<int64_t>(e.data()[i]));
        return keep;
    }
    carray<int64_t> event = event_values;
    const int64_t* e = event.data();
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < n; ++i) keep[i] = !left_out.count(e[i]);
    return keep;
}

// The event indices left out by the two flags, or None when the table is
// used as it is.  A missing event list leaves nothing out.
py::object excluded_events(py::handle info, bool missing_jobs, bool late_jobs) {
    const LeftOut left_out = left_out_events(info, missing_jobs, late_jobs);
    if (!left_out.applies) return py::none();
    py::object np = G["np"];
    if (left_out.parts.empty())
        return np.attr("array")(py::list(), py::arg("dtype") = py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
    if (left_out.parts.size() == 1) return left_out.parts[0];
    py::list parts;
    for (const py::object& part : left_out.parts) parts.append(part);
    return np.attr("hstack")(parts);
}

// Whether the direct path sums the table as get_count_data_for_tiles would:
// a data frame with the three columns, the two summed ones of 64-bit integers.
bool direct_columns(py::handle count_data) {
    if (!py::isinstance(count_data, G["pd"].attr("DataFrame"))) return false;
    py::object columns = count_data.attr("columns");
    for (const char* name : {"EVENT_INDEX", "CREATION_INDEX", "COUNTS"})
        if (!columns.contains(py::str(name))) return false;
    return is_int64(count_data[py::str("CREATION_INDEX")]) && is_int64(count_data[py::str("COUNTS")]);
}

py::object get_matrix_for_tiles(Bound& a) {
    py::handle parameters = a[0];
    py::handle info = a[1];
    check_dict("cutoff", a[2]);
    py::object count_data = a[3];
    py::dict tile_info;
    tile_info["size"] = parameters.attr("frequency");
    tile_info["at"] = a[2];
    const bool missing_jobs = truth(a[4]);
    const bool late_jobs = truth(a[5]);
    py::object excluded = excluded_events(info, missing_jobs, late_jobs);
    const bool leave_out = !excluded.is_none();
    std::vector<uint8_t> keep;
    if (leave_out) keep = keep_rows(count_data, excluded);

    const bool direct = G.holds("get_count_data_for_tiles", own_count_data_for_tiles) &&
                        G.holds("get_count_matrix", own_count_matrix) && direct_columns(count_data);
    py::object granularity = parameters.attr("granularity");
    py::object reading_at = parameters.attr("reading_at");
    if (!direct) {
        py::object rows = count_data;
        if (leave_out) {
            rows = count_data[mask_from(keep)].attr("copy")();
        }
        py::object table = G["get_count_data_for_tiles"](rows, granularity, reading_at, tile_info);
        return G["get_count_matrix"](table);
    }

    // Straight from the columns to the matrix, as the two steps above would.
    const Request request = tile_request(granularity, reading_at, tile_info);
    carray<int64_t> event = int64_column(count_data, "EVENT_INDEX");
    carray<int64_t> creation = G["np"].attr("asarray")(count_data[py::str("CREATION_INDEX")]);
    carray<int64_t> counts = G["np"].attr("asarray")(count_data[py::str("COUNTS")]);
    same_length(event.size(), creation.size(), counts.size());
    Columns rows{event.data(), creation.data(), counts.data(), static_cast<size_t>(event.size())};
    std::vector<int64_t> store;
    if (leave_out) rows = kept_rows(rows, [&keep](size_t i) { return keep[i] != 0; }, store);
    if (request.identity) return count_matrix(rows);
    const TileRows tiles = tile_rows(rows.event, rows.n, tiles_of(granularity, reading_at, request.size, request.at));
    const Summed summed = sum_by_tile(rows, tiles);
    return count_matrix({summed.event.data(), summed.creation.data(), summed.counts.data(), summed.event.size()});
}

}  // namespace

PYBIND11_MODULE(tiles, m) {
    G.bind(m);

    import_from(m, "typing", {"Any", "Dict", "Optional", "Tuple"});
    m.attr("np") = numpy();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("csr_matrix") = py::module_::import("scipy.sparse").attr("csr_matrix");
    import_from(m, "tidewell.feature_job_analysis.schema", {"AnalysisParameters", "MissingJobsInfo"});

    annotate(def(m, "check_tile_info", nullptr, {arg("granularity"), arg("reading_at"), arg("tile_size"), arg("tile_at")},
                 check_tile_info),
             {{"granularity", "int"},
              {"reading_at", "int"},
              {"tile_size", "int"},
              {"tile_at", "Dict[str, int]"},
              {"return", "None"}});
    annotate(def(m, "larger_tile_index", nullptr,
                 {arg("date"), arg("granularity"), arg("reading_at"), arg("tile_size"), arg("tile_at")},
                 larger_tile_index),
             {{"date", "pd.Series"},
              {"granularity", "int"},
              {"reading_at", "int"},
              {"tile_size", "int"},
              {"tile_at", "Dict[str, int]"},
              {"return", "pd.Series"}});
    own_count_data_for_tiles =
        def(m, "get_count_data_for_tiles", nullptr,
            {arg("count_data"), arg("granularity"), arg("reading_at"), arg("tile_info")}, get_count_data_for_tiles)
            .release()
            .ptr();
    annotate(own_count_data_for_tiles, {{"count_data", "pd.DataFrame"},
                                        {"granularity", "int"},
                                        {"reading_at", "int"},
                                        {"tile_info", "Dict[str, Any]"},
                                        {"return", "pd.DataFrame"}});
    own_count_matrix = def(m, "get_count_matrix", nullptr, {arg("count_data")}, get_count_matrix).release().ptr();
    annotate(own_count_matrix, {{"count_data", "pd.DataFrame"}, {"return", "Tuple[csr_matrix, np.ndarray]"}});
    annotate(def(m, "get_matrix_for_tiles", nullptr,
                 {arg("analysis_parameters"), arg("missing_jobs_info"), arg("cutoff"), arg("count_data"),
                  arg("exclude_event_affected_by_missing_jobs", py::bool_(false)),
                  arg("exclude_event_affected_by_late_jobs", py::bool_(false))},
                 get_matrix_for_tiles),
             {{"analysis_parameters", "AnalysisParameters"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"cutoff", "Dict[str, int]"},
              {"count_data", "pd.DataFrame"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"return", "Tuple[csr_matrix, np.ndarray]"}});
}
