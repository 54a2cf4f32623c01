// tidewell.feature_job_analysis.core: the analysis pipeline.  Data
// preparation (the two warehouse queries, the statistics, the analysis
// parameters, the jobs affected by missing jobs), the blind spot search, the
// recommended feature job setting, the backtest and the analysis plots.
//
// Collaborators are found by their module-global names when they run, so a
// caller who replaces one is honoured.
//
// The blind spot search judges every candidate blind spot of a period.  Each
// candidate has its own feature cutoff, hence its own tiles; building a tile
// matrix per candidate re-buckets the whole count table every time.  While
// get_matrix_for_tiles is still the tile module's own, the search instead
// makes one pass over the count table (native_search below) and reads every
// candidate's cumulative counts from the summary of that pass; the shares
// are the same integers divided the same way, so they equal the matrix path
// to the last bit.  The backtest builds its one tiling in a single pass too.
// Anything the pass does not cover (other column types, values whose tile
// arithmetic would leave 64 bits) takes the matrix path, whose result or
// error is the reference.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "common/awaitable.hpp"
#include "common/checks.hpp"
#include "common/errors.hpp"
#include "common/floor.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/imports.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/study.hpp"
#include "common/tilepass.hpp"
#include "common/unpack.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

constexpr const char* MODULE_NAME = "tidewell.feature_job_analysis.core";

// The tile module's matrix path as this module imported it: the one-pass
// studies stand in for it only while it is still what the names hold.
OwnTiles own_tiles;


// A rounding step's warning joins the list when it is a non-empty text.
void collect_warning(py::list& warnings, const py::object& warning) {
    if (!warning.is_none() && truth(warning)) warnings.append(warning);
}

// ---------------------------------------------------------------- parameters

py::object get_analysis_parameters(Bound& a) {
    py::object exclude_late_job = a[0], min_period = a[1], buffer_setting = a[2];
    py::object job_time_buffer_setting = a[3], stats = a[4], event_dataset = a[5];
    check_int("min_featurejob_period", min_period);
    check_int("blind_spot_buffer_setting", buffer_setting);
    check_dict("stats_on_wh_jobs", stats);

    // The warehouse job period w, and the smallest multiple of it that is not
    // below the minimum feature job period.
    py::object w = py::object(stats["job_frequency"])["best_estimate"];
    py::object longest = compare(min_period, w, Py_GT) ? min_period : w;
    py::object frequency = w * G["ceil"](op::truediv(longest, w));

    py::object window = stats["job_time_modulo_frequency"];
    py::object anchor = truth(exclude_late_job) ? window["ends_wo_late"] : window["ends"];

    constexpr std::pair<int64_t, int64_t> GRID[] = {{60, 1},    {120, 2},   {300, 5},    {600, 10},  {1200, 20},
                                                    {1800, 30}, {18000, 60}, {43200, 300}, {86400, 600}};
    int64_t step = 1800;
    for (const auto& [up_to, grid_step] : GRID)
        if (compare(frequency, py::int_(up_to), Py_LE)) {
            step = grid_step;
            break;
        }
    // The grid must divide the period, or no tile of one period would fit
    // it: a period the table's step does not divide (86399 s, 21601 s, as a
    // noisy table can give) gets the greatest common divisor of the two.
    int64_t remainder = 0;
    if (small_int(op::mod(frequency, py::int_(step)), remainder) && remainder != 0) step = std::gcd(step, remainder);
    py::object granularity = py::int_(step);

    py::object job_time_buffer =
        compare(job_time_buffer_setting, py::str("auto"), Py_EQ) ? granularity : job_time_buffer_setting;
    // The integer ceiling of the window end plus the buffer within the
    // period; a ceiling that reaches the period itself is the period's start.
    py::object job_time = G["ceil"](op::mod(anchor + job_time_buffer, w));
    job_time = op::mod(job_time, w);
    py::object reading_at = op::mod(job_time, granularity);
    py::object blind_spot_buffer = op::floordiv(buffer_setting, granularity) * granularity;

    // Read in this order (the arguments of one C++ call have none).
    py::object table_name = event_dataset.attr("event_table_name");
    py::object creation_column = event_dataset.attr("creation_date_column");
    py::object timestamp_column = event_dataset.attr("event_timestamp_column");
    return G["AnalysisParameters"](
        py::arg("event_table_name") = table_name, py::arg("creation_date_column") = creation_column,
        py::arg("event_timestamp_column") = timestamp_column,
        py::arg("blind_spot_buffer") = blind_spot_buffer, py::arg("job_time_buffer") = job_time_buffer,
        py::arg("frequency") = frequency, py::arg("granularity") = granularity, py::arg("reading_at") = reading_at,
        py::arg("job_time_modulo_frequency") = job_time);
}

// ------------------------------------------------------------- missing jobs

// ("CREATION_INDEX" - "EVENT_INDEX") * granularity, in whole seconds.  For
// 64-bit columns the arithmetic is checked; other column types are left to
// pandas, which keeps their type.
py::object record_age(py::handle count_data, py::handle granularity) {
    py::object creation = count_data[py::str("CREATION_INDEX")];
    py::object event = count_data[py::str("EVENT_INDEX")];
    if (!is_int64(creation) || !is_int64(event)) return (creation - event) * granularity;
    const int64_t g = as_int64("granularity", granularity);
    carray<int64_t> c = numpy().attr("asarray")(creation);
    carray<int64_t> e = numpy().attr("asarray")(event);
    const py::ssize_t n = c.size();
    carray<int64_t> age = new_array<int64_t>(n);
    bool in_range = true;
    {
        const int64_t *cp = c.data(), *ep = e.data();
        int64_t* out = age.mutable_data();
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n && in_range; ++i)
            in_range = !__builtin_sub_overflow(cp[i], ep[i], &out[i]) && !__builtin_mul_overflow(out[i], g, &out[i]);
    }
    if (!in_range) raise_overflow("record age beyond the 64-bit integer range");
    return age;
}

// The largest record age of the rows outside `after`: for 64-bit ages one
// pass over the buffers (the maximum as NumPy gives it), else, and when no
// row is outside, as pandas gives it (NaN for no row).
py::object largest_age_outside(py::handle ages, py::handle after) {
    if (is_int64(ages)) {
        carray<int64_t> values = numpy().attr("asarray")(ages);
        carray<bool> inside = numpy().attr("asarray")(after, "bool");
        if (values.size() == inside.size()) {
            const int64_t* v = values.data();
            const bool* in = inside.data();
            const py::ssize_t n = values.size();
            int64_t largest = std::numeric_limits<int64_t>::min();
            bool found = false;
            {
                py::gil_scoped_release nogil;
                for (py::ssize_t i = 0; i < n; ++i) {
                    if (in[i]) continue;
                    largest = std::max(largest, v[i]);
                    found = true;
                }
            }
            if (found) return numpy().attr("int64")(largest);
        }
    }
    return ages[op::invert(after)].attr("max")();
}

py::object find_jobs_affected_by_missing(Bound& a) {
    py::object stats = a[0], parameters = a[1], count_data = a[2];
    check_dict("stats_on_wh_jobs", stats);
    py::object granularity = parameters.attr("granularity");
    py::object reading_at = parameters.attr("reading_at");
    py::str creation_index("CREATION_INDEX"), event_index("EVENT_INDEX"), age("record_age");

    py::object late_jobs = stats["late_jobs"];
    py::object late_job_index = py::none(), late_event_index = py::none();
    if (length(late_jobs) > 0) {
        late_job_index = G["convert_dates_to_index"](late_jobs, granularity, reading_at);
        py::object created_late = py::object(count_data[creation_index]).attr("isin")(late_job_index);
        late_event_index = py::object(count_data[event_index])[created_late];
    }
    py::object jobs_after = stats["jobs_after_missing_jobs"];
    py::object after_index = G["convert_dates_to_index"](jobs_after, granularity, reading_at);

    count_data[age] = record_age(count_data, granularity);
    py::object ages = count_data[age];
    py::object creation = count_data[creation_index];
    py::object after = creation.attr("isin")(after_index);
    py::object normal_age_max = largest_age_outside(ages, after);
    py::object older = owned(PyObject_RichCompare(ages.ptr(), (normal_age_max * py::int_(1)).ptr(), Py_GT));
    py::object affected_rows = op::and_(after, older);
    py::object affected_jobs_index = creation[affected_rows].attr("unique")();

    // The jobs after missing jobs whose granule is affected, as plain integers.
    carray<bool> is_affected = G["np"].attr("isin")(after_index, affected_jobs_index);
    const bool* flags = is_affected.data();
    const size_t flag_count = static_cast<size_t>(is_affected.size());
    py::list affected_jobs;
    size_t position = 0;
    for (py::handle job : jobs_after) {
        if (position >= flag_count) {
            PyErr_Format(PyExc_IndexError, "index %zu is out of bounds for axis 0 with size %zu", position, flag_count);
            throw py::error_already_set();
        }
        if (flags[position]) affected_jobs.append(op::to_int(job));
        ++position;
    }
    stats["affected_jobs"] = affected_jobs;

    py::object affected_event_index = py::none();
    if (length(affected_jobs_index) != 0)
        affected_event_index = py::object(count_data[event_index])[creation.attr("isin")(affected_jobs_index)];

    return G["MissingJobsInfo"](
        py::arg("late_job_index") = late_job_index, py::arg("late_event_index") = late_event_index,
        py::arg("jobs_after_missing_jobs_index") = after_index, py::arg("affected_jobs_index") = affected_jobs_index,
        py::arg("affected_event_index") = affected_event_index, py::arg("normal_age_max") = normal_age_max);
}

// -------------------------------------------------------------------- plots

py::object generate_plots(Bound& a) {
    py::object count_data = a[0], per_creation_date = a[1], info = a[2], result = a[3];
    py::object stats = result.attr("stats_on_wh_jobs");
    py::object intervals = G["generate_wh_intervals_histogram"](py::arg("count_per_creation_date") = per_creation_date,
                                                                  py::arg("stats_on_wh_jobs") = stats);
    py::object without_missing = py::none();
    if (compare(stats["missing_jobs_count"], py::int_(0), Py_GT))
        without_missing = G["generate_wh_intervals_histogram"](py::arg("count_per_creation_date") = per_creation_date,
                                                               py::arg("stats_on_wh_jobs") = stats,
                                                               py::arg("exclude_missing_jobs") = true);
    py::object job_time = G["generate_wh_job_time_modulo_frequency"](
        py::arg("count_per_creation_date") = per_creation_date, py::arg("stats_on_wh_jobs") = stats);
    py::object record_ages = py::none();
    if (length(info.attr("affected_jobs_index")) != 0 || length(info.attr("jobs_after_missing_jobs_index")) != 0)
        record_ages = G["generate_affected_jobs_record_age"](py::arg("count_data") = count_data,
                                                             py::arg("missing_jobs_info") = info);
    return G["AnalysisPlots"](py::arg("wh_intervals_hist") = intervals,
                              py::arg("wh_intervals_exclude_missing_jobs_hist") = without_missing,
                              py::arg("wh_job_time_modulo_frequency_hist") = job_time,
                              py::arg("affected_jobs_record_age") = record_ages);
}

// ---------------------------------------------------------- data preparation

// The coroutine's state (see common/awaitable.hpp): the seven arguments,
// then what the steps hand on.
enum PrepareSlot { EXCLUDE_LATE_JOB, MIN_PERIOD, BLIND_SPOT_BUFFER, JOB_TIME_BUFFER, DATASET, ANALYSIS_DATE,
                   ANALYSIS_START, PER_CREATION_DATE, STATS, PARAMETERS, PREPARE_SLOTS };

Next query_counts_per_creation_date(State& s, py::object) {
    return await_(s[DATASET].attr("get_count_per_creation_date")(py::arg("analysis_date") = s[ANALYSIS_DATE],
                                                                 py::arg("analysis_start") = s[ANALYSIS_START]));
}

// Creation dates in UTC without zone, the warehouse job statistics and the
// parameters; then the counts on the grid those parameters define.
Next derive_parameters(State& s, py::object per_creation_date) {
    s[PER_CREATION_DATE] = per_creation_date;
    py::str creation_date("CREATION_DATE");
    // UTC wall time at nanosecond resolution, whatever zone and resolution
    // the engine's column type gave.
    py::object utc = G["pd"].attr("to_datetime")(per_creation_date[creation_date], py::arg("utc") = true);
    per_creation_date[creation_date] = utc.attr("dt").attr("tz_localize")(py::none()).attr("dt").attr("as_unit")("ns");
    std::vector<py::object> stats = unpack(G["get_stats_on_wh_jobs"](per_creation_date), 2);
    per_creation_date[py::str("job_time_modulo_frequency")] = stats[1];
    s[STATS] = stats[0];
    py::object parameters = G["get_analysis_parameters"](
        py::arg("exclude_late_job") = s[EXCLUDE_LATE_JOB], py::arg("min_featurejob_period") = s[MIN_PERIOD],
        py::arg("blind_spot_buffer_setting") = s[BLIND_SPOT_BUFFER],
        py::arg("job_time_buffer_setting") = s[JOB_TIME_BUFFER], py::arg("stats_on_wh_jobs") = stats[0],
        py::arg("event_dataset") = s[DATASET]);
    s[PARAMETERS] = parameters;
    py::object granularity = parameters.attr("granularity");
    py::object reading_at = parameters.attr("reading_at");
    return await_(s[DATASET].attr("get_count_data")(
        py::arg("analysis_date") = s[ANALYSIS_DATE], py::arg("analysis_start") = s[ANALYSIS_START],
        py::arg("granularity_seconds") = granularity, py::arg("reading_at") = reading_at));
}

Next gather_analysis_data(State& s, py::object count_data) {
    py::object missing_jobs_info = G["find_jobs_affected_by_missing"](
        py::arg("stats_on_wh_jobs") = s[STATS], py::arg("analysis_parameters") = s[PARAMETERS],
        py::arg("count_data") = count_data);
    py::object data = G["AnalysisData"](py::arg("count_data") = count_data,
                                        py::arg("count_per_creation_date") = s[PER_CREATION_DATE],
                                        py::arg("missing_jobs_info") = missing_jobs_info);
    return result(py::make_tuple(s[PARAMETERS], data, s[STATS]));
}

py::object prepare_data(Bound& a) {
    check_int("min_featurejob_period", a[1]);
    check_int("blind_spot_buffer_setting", a[2]);
    std::vector<py::object> slots(a.size());
    for (size_t i = 0; i < a.size(); ++i) slots[i] = a[i];
    slots.resize(PREPARE_SLOTS);
    return coroutine("prepare_data", std::move(slots),
                     {query_counts_per_creation_date, derive_parameters, gather_analysis_data});
}

// ------------------------------------------------------- recommended setting

py::object get_recommended_job_settings(Bound& a) {
    py::object frequency = a[0], job_time = a[1], optimal = a[2], buffer = a[3];
    check_int("frequency", frequency);
    check_int("job_time_modulo_frequency", job_time);
    check_int("optimal_blind_spot", optimal);
    check_int("blind_spot_buffer", buffer);
    py::object blind_spot = optimal + buffer;
    py::object cutoff = job_time - op::mod(blind_spot, frequency);
    if (compare(cutoff, py::int_(0), Py_LT)) cutoff = cutoff + frequency;
    return G["FeatureJobSetting"](py::arg("period") = frequency, py::arg("offset") = job_time,
                                  py::arg("blind_spot") = blind_spot,
                                  py::arg("feature_cutoff_modulo_frequency") = cutoff);
}

// --------------------------------------------------------- the tile studies

// Whether the tile module's matrix path is the one this module imported,
// all the way down.
bool tiles_are_own() { return own_tiles.hold(G); }

enum class Outcome { Done, NoEvents, Overflow, Matrix, TooWide };

// A record created this many granules after its tile started makes a tile
// matrix whose column totals alone exceed any memory (512 GiB): refused
// before anything of that size is asked for.
constexpr int64_t COLUMNS_MAX = int64_t{1} << 36;

constexpr int64_t NONE = std::numeric_limits<int64_t>::min();

struct Candidates {
    std::vector<int64_t> blind_spot;
    std::vector<double> late;
    int64_t failed_cutoff = 0;  // the cutoff that found no events
};

// The rows within one period of the first or the last row, for every
// candidate blind spot at once.
//
// A candidate q (1 <= q <= p) puts its tile starts at the grid indices equal
// to o = (jo - q) mod p.  Such a row may fall into the first or the last
// tile, which the candidate drops when incomplete; and the row lies
// s = (e - o) mod p granules into its tile, in column max(d + s, 0).  Both
// change with q at a few points only:
// - s - q = (e - jo) mod p - (p if q >= p - (e - jo) mod p), so the row's
//   column less q, kappa, takes two values, switching once ("wrap");
// - the first tile starts s1 = (first - o) mod p = (q + C1) mod p granules
//   before the first row and is dropped unless s1 = 0; it holds the rows
//   with -s1 <= e - first < p - s1.  So a row is dropped with it for a range
//   of s1, which is a range of q, cyclic in 1 .. p: at most two runs.  The
//   last tile likewise, with s2 = (last - o) mod p, dropped unless
//   s2 = p - 1.
// Each row thus changes state at most nine times over all candidates.  The
// changes, sorted by candidate, update the records of the kept rows by read
// (a row in column K_m = p + q - 1 + m p or before counts at read m onwards,
// that is from m = kappa / p on), their total and the largest column among
// them, so each candidate costs only its own reads: the sweep costs rows +
// candidates, whatever the grid.
class EdgeSweep {
public:
    // `edge` lists the rows (ascending); p > 1; jo is the job time's granule
    // within the period; reads beyond `read_cap` are never looked at.
    EdgeSweep(const Rows& rows, const std::vector<size_t>& edge, int64_t p, int64_t jo, int64_t read_cap)
        : p_(p), rows_(edge.size()) {
        const int64_t first = rows.event[0], last = rows.event[rows.n - 1];
        const int64_t c1 = floor_mod(first - jo, p), c2 = floor_mod(last - jo, p);
        offsets_.assign(static_cast<size_t>(p) + 2, 0);  // first the changes per candidate q, at q + 1
        std::vector<std::pair<int64_t, uint64_t>> changes;  // (candidate, row << 2 | kind)
        changes.reserve(rows_.size() * 5);
        auto change = [&](int64_t q, size_t row, uint64_t kind) {
            changes.emplace_back(q, (static_cast<uint64_t>(row) << 2) | kind);
            ++offsets_[static_cast<size_t>(q) + 1];
        };
        // The candidates at which s = (q + c) mod p runs over [a, b].
        auto drop = [&](size_t row, int64_t a, int64_t b, int64_t c) {
            if (a > b) return;
            const int64_t from = floor_mod(a - c - 1, p) + 1, to = from + (b - a);
            change(from, row, DROP);
            if (to < p) change(to + 1, row, KEEP);
            if (to > p) {  // wraps: also 1 .. to - p
                change(1, row, DROP);
                change(to - p + 1, row, KEEP);
            }
        };
        int64_t m_max = 0;
        for (size_t k = 0; k < rows_.size(); ++k) {
            const size_t i = edge[k];
            const int64_t e = rows.event[i], d = rows.creation[i] - e;  // in range: checked by the pass
            const int64_t u = floor_mod(e - jo, p);
            EdgeRow& row = rows_[k];
            row.kappa = d + u;
            row.count = rows.counts[i];
            m_max = std::max(m_max, read_of(row.kappa));
            change(p - u, k, WRAP);
            const int64_t after_first = e - first, after_last = e - last;
            drop(k, std::max<int64_t>(1, -after_first), std::min(p - 1, p - 1 - after_first), c1);
            drop(k, std::max<int64_t>(0, -after_last), std::min(p - 2, p - 1 - after_last), c2);
        }
        // By candidate, in the order made (a counting sort).
        for (size_t q = 1; q < offsets_.size(); ++q) offsets_[q] += offsets_[q - 1];
        changes_.resize(changes.size());
        std::vector<size_t> next(offsets_.begin(), offsets_.end());
        for (const auto& [q, code] : changes) changes_[next[static_cast<size_t>(q)]++] = code;

        records_.assign(static_cast<size_t>(std::min(m_max, read_cap)) + 1, 0);
        width_ = 1;
        while (width_ < rows_.size()) width_ *= 2;
        tree_.assign(2 * width_, NONE);
        for (size_t k = 0; k < rows_.size(); ++k) {
            tree_[width_ + k] = rows_[k].kappa;
            enter(rows_[k]);
        }
        for (size_t v = width_ - 1; v >= 1; --v) tree_[v] = std::max(tree_[2 * v], tree_[2 * v + 1]);
    }

    // The changes at candidate q; candidates come in ascending order.
    void advance(int64_t q) {
        for (size_t j = offsets_[static_cast<size_t>(q)]; j < offsets_[static_cast<size_t>(q) + 1]; ++j) {
            const size_t k = static_cast<size_t>(changes_[j] >> 2);
            EdgeRow& row = rows_[k];
            if (row.drops == 0) leave(row);
            switch (changes_[j] & 3) {
                case WRAP: row.kappa -= p_; break;
                case DROP: ++row.drops; break;
                case KEEP: --row.drops; break;
            }
            if (row.drops == 0) enter(row);
            set(k, row.drops == 0 ? row.kappa : NONE);
        }
    }

    int64_t kept_rows() const { return kept_rows_; }
    __int128 kept_total() const { return kept_total_; }
    // The largest column of the kept rows at candidate q (some kept).
    int64_t widest(int64_t q) const { return std::max<int64_t>(tree_[1] + q, 0); }
    // The records of the kept rows that count from read m on, modulo 2**64:
    // exact whenever the kept total is within 64 bits.
    uint64_t records_from(int64_t m) const {
        return m < static_cast<int64_t>(records_.size()) ? records_[static_cast<size_t>(m)] : 0;
    }

private:
    enum : uint64_t { WRAP = 0, DROP = 1, KEEP = 2 };
    struct EdgeRow {
        int64_t kappa = 0, count = 0;
        int drops = 0;
    };

    int64_t read_of(int64_t kappa) const { return kappa < 0 ? 0 : kappa / p_; }
    size_t slot(const EdgeRow& row) const {
        return static_cast<size_t>(std::min<int64_t>(read_of(row.kappa), static_cast<int64_t>(records_.size()) - 1));
    }
    void enter(const EdgeRow& row) {
        records_[slot(row)] += static_cast<uint64_t>(row.count);
        kept_total_ += row.count;
        ++kept_rows_;
    }
    void leave(const EdgeRow& row) {
        records_[slot(row)] -= static_cast<uint64_t>(row.count);
        kept_total_ -= row.count;
        --kept_rows_;
    }
    void set(size_t k, int64_t value) {
        size_t v = width_ + k;
        tree_[v] = value;
        for (v /= 2; v >= 1; v /= 2) tree_[v] = std::max(tree_[2 * v], tree_[2 * v + 1]);
    }

    int64_t p_;
    std::vector<EdgeRow> rows_;
    std::vector<size_t> offsets_;
    std::vector<uint64_t> changes_;
    std::vector<uint64_t> records_;
    std::vector<int64_t> tree_;  // largest kappa of the kept rows, by halves
    size_t width_ = 1;
    int64_t kept_rows_ = 0;
    __int128 kept_total_ = 0;
};

// Every candidate's late-data rows from one pass over the rows.
//
// With p granules per period, a candidate blind spot of q granules
// (1 <= q <= p) puts the cutoff, and so the first granule of every tile, at
// grid indices equal to o = (jo - q) mod p, where jo is the job time's
// granule within the period.  A row of event granule e and delay d then lies
// s = (e - o) mod p granules into its tile, in matrix column d + s.  Writing
// u = (e - jo) mod p, s is u + q when u < p - q and u + q - p otherwise.
// The candidate reads its cumulative counts at the columns
// K_m = p + q - 1 + m p (the blind spots q g + m F), and a row counts there
// exactly when
//     A <= m,            where A = floor((d + u) / p), if u < p - q,
//     A <= m + 1,                                      if u >= p - q.
// So cum_q(m) = (records with A <= m) + (records with A = m + 1 and
// u >= p - q): the first term is one running sum for all candidates, the
// second a table X[A] that gains the records of phase u = p - q as q grows.
// The largest column, which bounds the reads, follows the same split:
// max(q + max over u < p - q of (d + u), q - p + max over u >= p - q).
//
// Rows within one period of the first or the last row may fall into a tile
// that a candidate drops as incomplete; the edge sweep above follows them.
// All other rows are in complete tiles for every candidate.
//
// Totals are exact: counts whose magnitudes add up within 64 bits cannot
// overflow any sum, and for counts that are none negative (as records are)
// a sum leaves 64 bits only when the candidate's total does.  Negative
// counts of larger magnitude are refused as an overflow.
Outcome native_search(const Rows& rows, int64_t reading_at, int64_t job_time, const Tiling& grid, Candidates& out) {
    const int64_t p = grid.phases, g = grid.granularity;
    const int64_t jo = (job_time - reading_at) / g;
    const size_t n = rows.size();
    if (n == 0) {
        out.failed_cutoff = reading_at + floor_mod(jo - 1, p) * g;
        return Outcome::NoEvents;
    }
    int64_t checked = 0;
    if (!rows.delay(0, checked) || !rows.delay(n - 1, checked)) return Outcome::Matrix;
    const int64_t first = rows.event[0], last = rows.event[n - 1];
    auto near = [p](int64_t e, int64_t end) { return e - end < p && end - e < p; };

    // The pass: phase tables of the rows in complete tiles, the others aside.
    std::vector<int64_t> table;                  // table[A * p + u]: records
    std::vector<int64_t> widest(p, NONE);        // largest delay per phase u
    std::vector<size_t> edge;                    // rows near either end
    int64_t a_max = -1, core_total = 0, core_rows = 0;
    __int128 magnitude = 0;  // the sum of the counts' magnitudes
    bool negative = false;
    const int64_t cells_max = std::max<int64_t>(CELLS_MIN, 4 * static_cast<int64_t>(n));
    bool overflow = false;
    TilePlace phase(p, jo);  // u = (e - jo) mod p
    for (size_t i = 0; i < n; ++i) {
        const int64_t e = rows.event[i], v = rows.counts[i];
        int64_t d = 0;
        if (!rows.delay(i, d)) return Outcome::Matrix;
        negative |= v < 0;
        magnitude += v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
        if (p > 1 && (near(e, first) || near(e, last))) {
            edge.push_back(i);
            continue;
        }
        const int64_t u = phase(e);
        const int64_t x = d + u;
        if (x >= COLUMNS_MAX) return Outcome::TooWide;
        const int64_t A = x < p ? 0 : (x < 2 * p ? 1 : x / p);
        if (A > a_max) {
            if ((A + 1) > cells_max / p) return Outcome::Matrix;
            table.resize(static_cast<size_t>((A + 1) * p), 0);
            a_max = A;
        }
        int64_t& cell = table[static_cast<size_t>(A * p + u)];
        overflow |= __builtin_add_overflow(cell, v, &cell);
        overflow |= __builtin_add_overflow(core_total, v, &core_total);
        widest[u] = std::max(widest[u], d);
        ++core_rows;
    }
    if (overflow) return Outcome::Overflow;
    if (negative && magnitude > std::numeric_limits<int64_t>::max()) return Outcome::Overflow;

    // Running sum over A of the records of every phase.
    const size_t levels = static_cast<size_t>(a_max + 1);
    std::vector<int64_t> base(levels, 0);
    for (size_t A = 0; A < levels; ++A) {
        int64_t level = 0;
        for (int64_t w = 0; w < p; ++w) overflow |= __builtin_add_overflow(level, table[A * p + w], &level);
        overflow |= __builtin_add_overflow(A ? base[A - 1] : 0, level, &base[A]);
    }
    // Largest d + u below and from each phase.
    std::vector<int64_t> below(p + 1, NONE), from(p + 1, NONE);
    for (int64_t w = 0; w < p; ++w) below[w + 1] = std::max(below[w], widest[w] == NONE ? NONE : widest[w] + w);
    for (int64_t w = p - 1; w >= 0; --w) from[w] = std::max(from[w + 1], widest[w] == NONE ? NONE : widest[w] + w);
    if (overflow) return Outcome::Overflow;

    EdgeSweep sweep(rows, edge, p, jo, cells_max);
    std::vector<int64_t> extra(levels + 1, 0);  // X[A], A = 0 .. a_max (+1 always 0)
    for (int64_t q = 1; q <= p; ++q) {
        const int64_t phase = p - q;
        for (size_t A = 0; A < levels; ++A)
            overflow |= __builtin_add_overflow(extra[A], table[A * p + phase], &extra[A]);
        int64_t offset = jo - q;
        if (offset < 0) offset += p;

        int64_t widest_col = NONE;
        if (below[phase] != NONE) widest_col = below[phase] + q;
        if (from[phase] != NONE) widest_col = std::max(widest_col, from[phase] + q - p);
        if (core_rows) widest_col = std::max<int64_t>(widest_col, 0);
        if (!edge.empty()) sweep.advance(q);
        if (sweep.kept_rows()) {
            const int64_t col = sweep.widest(q);
            if (col >= COLUMNS_MAX) return Outcome::TooWide;
            widest_col = std::max(widest_col, col);
        }
        const __int128 all = core_total + sweep.kept_total();
        if (all > std::numeric_limits<int64_t>::max() || all < std::numeric_limits<int64_t>::min()) overflow = true;
        if (overflow) return Outcome::Overflow;
        const int64_t total = static_cast<int64_t>(all), kept = core_rows + sweep.kept_rows();
        if (kept == 0 || total == 0) {
            out.failed_cutoff = reading_at + offset * g;
            return Outcome::NoEvents;
        }

        const int64_t start = p + q - 1;  // the column of the blind spot q g
        if (widest_col < start) continue;
        const int64_t reads = (widest_col - start) / p + 1;
        // A table of billions of rows: the matrix path answers (it cannot
        // hold the column totals either).
        if (reads > cells_max - static_cast<int64_t>(out.late.size())) return Outcome::Matrix;
        const double denominator = static_cast<double>(total);
        uint64_t running = 0;
        for (int64_t m = 0; m < reads; ++m) {
            running += sweep.records_from(m);
            const size_t level = static_cast<size_t>(m);
            int64_t cum = level < levels ? base[level] : core_total;
            if (level + 1 < levels) overflow |= __builtin_add_overflow(cum, extra[level + 1], &cum);
            overflow |= __builtin_add_overflow(cum, static_cast<int64_t>(running), &cum);
            int64_t blind_spot = 0;
            overflow |= __builtin_mul_overflow(q + m * p, g, &blind_spot);
            out.blind_spot.push_back(blind_spot);
            out.late.push_back(1.0 - static_cast<double>(cum) / denominator);
        }
        if (overflow) return Outcome::Overflow;
    }
    return Outcome::Done;
}

// Every candidate's rows through one tile matrix per candidate.
void matrix_search(Bound& a, py::handle parameters, int64_t job_time, int64_t frequency, int64_t granularity,
                   Candidates& out) {
    if (granularity <= 0) return;  // no candidate: the range is empty
    for (int64_t b = granularity; b - granularity < frequency; b = add(b, granularity)) {
        int64_t cutoff = job_time - b;
        if (cutoff < 0) cutoff += frequency;
        py::object cutoff_map = G["get_cutoff_in_minutes_and_seconds"](py::int_(cutoff));
        std::vector<py::object> matrix = unpack(
            G["get_matrix_for_tiles"](py::arg("analysis_parameters") = parameters, py::arg("missing_jobs_info") = a[4],
                                      py::arg("cutoff") = cutoff_map, py::arg("count_data") = a[5],
                                      py::arg("exclude_event_affected_by_missing_jobs") = a[6],
                                      py::arg("exclude_event_affected_by_late_jobs") = a[7]),
            2);
        const std::vector<double> shares = cumulative_shares(matrix[0], py::int_(cutoff));
        const int64_t blind_spot_max = sub(mul(static_cast<int64_t>(shares.size()), granularity), frequency);
        for (int64_t blind_spot = b; blind_spot <= blind_spot_max; blind_spot = add(blind_spot, frequency)) {
            const int64_t reach = add(frequency, blind_spot);
            const int64_t k = (reach % granularity == 0
                                   ? reach / granularity
                                   : static_cast<int64_t>(static_cast<double>(reach) / static_cast<double>(granularity))) -
                              1;
            out.blind_spot.push_back(blind_spot);
            out.late.push_back(1.0 - shares.at(static_cast<size_t>(k)));
        }
    }
}

// A column of Python ints: NumPy's object conversion makes each one.
py::object object_ints(const std::vector<int64_t>& values) { return array_from(values).attr("astype")("object"); }

py::object run_search_optimal_blind_spot(Bound& a) {
    py::object allowance = to_float(a[2]);
    check_int("job_time_modulo_frequency", a[0]);
    check_int("frequency", a[1]);
    py::object parameters = a[3], info = a[4];
    const bool missing_jobs = truth(a[6]);
    if (missing_jobs && length(info.attr("affected_jobs_index")) == 0) {
        G["logger"].attr("info")("NO JOBS have been found abnormal.");
        return py::none();
    }
    if (compare(a[0], py::int_(0), Py_LT)) raise_value_error("job_time_modulo_frequency cannot be negative");
    const double allowed = checked_allowance(allowance);

    py::list warnings;
    py::object granularity = parameters.attr("granularity"), reading_at = parameters.attr("reading_at");
    std::vector<py::object> rounded = unpack(G["round_job_time_modulo_frequency"](
                                                 py::arg("job_time_modulo_frequency") = a[0], py::arg("frequency") = a[1],
                                                 py::arg("granularity") = granularity, py::arg("reading_at") = reading_at),
                                             2);
    py::object job_time = rounded[0];
    collect_warning(warnings, rounded[1]);
    if (compare(job_time, a[1], Py_GE)) raise_value_error("job_time_modulo_frequency cannot be higher than frequency");

    const int64_t frequency = as_int64("frequency", a[1]);
    const int64_t g = as_int64("granularity", granularity);
    const int64_t r = as_int64("reading_at", reading_at);
    const int64_t jt = as_int64("job_time_modulo_frequency", job_time);

    Candidates found;
    Outcome outcome = Outcome::Matrix;
    Tiling grid;
    Rows rows;
    if (tiles_are_own() && tiling_of(g, r, frequency, jt, grid) &&
        study_rows(G["DataFrame"], a[5], info, missing_jobs, truth(a[7]), g, rows)) {
        py::gil_scoped_release nogil;
        outcome = native_search(rows, r, jt, grid, found);
    }
    if (outcome == Outcome::NoEvents) raise_no_events(py::int_(found.failed_cutoff));
    if (outcome == Outcome::Overflow) raise_overflow("count total beyond the 64-bit integer range");
    if (outcome == Outcome::TooWide) {
        PyErr_SetString(PyExc_MemoryError,
                        "a record created 2**36 granules or more after its tile starts: the tile count matrix "
                        "cannot be held in memory");
        throw py::error_already_set();
    }
    if (outcome == Outcome::Matrix) {
        found = Candidates();
        py::object tile_parameters = parameters_with_frequency(G["AnalysisParameters"], parameters, a[1]);
        matrix_search(a, tile_parameters, jt, frequency, g, found);
    }

    // Ascending by blind spot (each occurs once), each row keeping the label
    // of its place in the order of production.
    const size_t n = found.blind_spot.size();
    std::vector<int64_t> label(n);
    std::iota(label.begin(), label.end(), 0);
    std::sort(label.begin(), label.end(),
              [&](int64_t x, int64_t y) { return found.blind_spot[x] < found.blind_spot[y]; });
    std::vector<int64_t> blind_spot(n);
    std::vector<double> late(n);
    for (size_t i = 0; i < n; ++i) {
        blind_spot[i] = found.blind_spot[label[i]];
        late[i] = found.late[label[i]];
    }
    // The table ends with a row without late data; appending relabels.
    if (n == 0 || late.back() != 0.0) {
        blind_spot.push_back(n == 0 ? g : add(blind_spot.back(), g));
        late.push_back(0.0);
        std::iota(label.begin(), label.end(), 0);
        label.push_back(static_cast<int64_t>(n));
    }
    size_t optimum = 0;
    while (optimum < late.size() && !(late[optimum] <= allowed)) ++optimum;

    py::dict columns;
    columns["blind_spot"] = object_ints(blind_spot);
    columns["pct_late_data"] = array_from(late);
    py::object results = G["pd"].attr("DataFrame")(columns, py::arg("index") = array_from(label));
    py::object optimal_blind_spot = py::int_(blind_spot[optimum]);
    py::object pct_late_data = py::float_(late[optimum]);

    std::vector<py::object> chart = unpack(
        G["generate_late_data_per_blind_spot"](
            py::arg("results") = results, py::arg("optimal_blind_spot") = optimal_blind_spot,
            py::arg("frequency") = a[1], py::arg("job_time_modulo_frequency") = job_time,
            py::arg("late_job_index") = info.attr("late_job_index"),
            py::arg("exclude_event_affected_by_late_jobs") = a[7],
            py::arg("exclude_event_affected_by_missing_jobs") = a[6], py::arg("late_data_allowance") = allowance),
        2);
    return G["BlindSpotSearchResult"](py::arg("pct_late_data") = pct_late_data,
                                      py::arg("optimal_blind_spot") = optimal_blind_spot,
                                      py::arg("results") = results, py::arg("plot") = chart[1],
                                      py::arg("thresholds") = chart[0], py::arg("warnings") = warnings);
}

// ------------------------------------------------------------------ backtest

// Per tile of one tiling: its grid index, its place in the matrix's row
// index (grid index minus the first tile's), its records and those created
// before `late_from` columns, for the tiles holding records.
struct TileTotals {
    std::vector<int64_t> label, index, total, on_time;
};

Outcome native_backtest(const Rows& rows, const Tiling& grid, int64_t late_from, TileTotals& out) {
    const int64_t p = grid.phases;
    const size_t n = rows.size();
    int64_t checked = 0;
    if (n > 0 && (!rows.delay(0, checked) || !rows.delay(n - 1, checked))) return Outcome::Matrix;
    const Ends ends(rows, p, grid.offset);
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = NONE;
    TilePlace place(p, grid.offset);
    for (size_t i = 0; i < n; ++i) {
        int64_t d = 0;
        if (!rows.delay(i, d)) return Outcome::Matrix;
        const int64_t tile = rows.event[i] - place(rows.event[i]);
        if (ends.dropped(tile)) continue;
        lo = std::min(lo, tile);
        hi = std::max(hi, tile);
    }
    if (hi == NONE) return Outcome::NoEvents;
    const int64_t slots = (hi - lo) / p + 1;
    if (slots > std::max<int64_t>(CELLS_MIN, 4 * static_cast<int64_t>(n))) return Outcome::Matrix;
    std::vector<int64_t> total(slots, 0), on_time(slots, 0);
    bool overflow = false;
    TilePlace again(p, grid.offset);
    int64_t last_tile = NONE;
    size_t slot = 0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t s = again(rows.event[i]), tile = rows.event[i] - s;
        if (ends.dropped(tile)) continue;
        const int64_t col = std::max<int64_t>(rows.creation[i] - rows.event[i] + s, 0);
        if (tile != last_tile) {  // rows of one tile usually follow each other
            slot = static_cast<size_t>((tile - lo) / p);
            last_tile = tile;
        }
        overflow |= __builtin_add_overflow(total[slot], rows.counts[i], &total[slot]);
        if (col < late_from) overflow |= __builtin_add_overflow(on_time[slot], rows.counts[i], &on_time[slot]);
    }
    if (overflow) return Outcome::Overflow;
    for (int64_t k = 0; k < slots; ++k) {
        if (total[k] == 0) continue;
        out.label.push_back(k * p);
        out.index.push_back(lo + k * p);
        out.total.push_back(total[k]);
        out.on_time.push_back(on_time[k]);
    }
    return Outcome::Done;
}

py::object run_backtest(Bound& a) {
    py::object setting = a[0], parameters = a[1], info = a[2], count_data = a[3];
    G["logger"].attr("debug")("Running backtest", py::arg("extra") = setting.attr("dict")());
    py::object granularity = parameters.attr("granularity");
    py::object reading_at = parameters.attr("reading_at");
    py::object period = setting.attr("period"), offset = setting.attr("offset");
    py::list warnings;
    std::vector<py::object> job = unpack(
        G["round_job_time_modulo_frequency"](py::arg("job_time_modulo_frequency") = offset, py::arg("frequency") = period,
                                             py::arg("granularity") = granularity, py::arg("reading_at") = reading_at),
        2);
    collect_warning(warnings, job[1]);
    std::vector<py::object> spot =
        unpack(G["round_blind_spot"](py::arg("blind_spot") = setting.attr("blind_spot"),
                                     py::arg("granularity") = granularity, py::arg("job_time_modulo_frequency") = offset),
               2);
    collect_warning(warnings, spot[1]);
    py::object job_time = job[0], blind_spot = spot[0];
    if (compare(job_time, period, Py_GE)) raise_value_error("job_time_modulo_frequency cannot be higher than frequency");
    if (compare(offset, py::int_(0), Py_LT)) raise_value_error("offset of feature_job_setting cannot be negative");
    py::object reach = blind_spot + period;
    if (compare(reach, py::int_(0), Py_LT))
        raise_value_error("blind_spot + period of feature_job_setting cannot be negative");

    py::object cutoff_in_s = job_time - op::mod(blind_spot, period);
    if (compare(cutoff_in_s, py::int_(0), Py_LT)) cutoff_in_s = cutoff_in_s + period;
    py::object cutoff = G["get_cutoff_in_minutes_and_seconds"](cutoff_in_s);
    py::dict extra;
    extra["cutoff"] = cutoff;
    extra["analysis_parameters"] = parameters.attr("dict")();
    G["logger"].attr("debug")("get_matrix_for_tiles", py::arg("extra") = extra);

    const int64_t g = as_int64("granularity", granularity);
    const int64_t r = as_int64("reading_at", reading_at);
    const int64_t cut = as_int64("cutoff_in_s", cutoff_in_s);
    // The first column counted late: (blind spot + period) / granularity,
    // truncated; a column beyond 64 bits means no record is late.
    py::object late_from_value = op::to_int(op::truediv(reach, granularity));
    int overflowed = 0;
    long long late_from = PyLong_AsLongLongAndOverflow(late_from_value.ptr(), &overflowed);
    if (late_from == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflowed) late_from = overflowed > 0 ? std::numeric_limits<int64_t>::max() : 0;

    // Per-tile totals: one pass, or the tile matrix of this cutoff.
    py::object label, index, total, on_time;
    Outcome outcome = Outcome::Matrix;
    TileTotals tiles;
    Tiling grid;
    Rows rows;
    if (tiles_are_own() && tiling_of(g, r, as_int64("period", period), cut, grid) &&
        study_rows(G["DataFrame"], count_data, info, false, false, g, rows)) {
        py::gil_scoped_release nogil;
        outcome = native_backtest(rows, grid, late_from, tiles);
    }
    if (outcome == Outcome::Overflow) raise_overflow("count total beyond the 64-bit integer range");
    if (outcome == Outcome::NoEvents) raise_no_events(py::int_(cut));
    if (outcome == Outcome::Done) {
        label = array_from(tiles.label);
        index = array_from(tiles.index);
        total = array_from(tiles.total);
        on_time = array_from(tiles.on_time);
    } else {
        py::object tile_parameters = parameters_with_frequency(G["AnalysisParameters"], parameters, period);
        std::vector<py::object> matrix = unpack(
            G["get_matrix_for_tiles"](py::arg("analysis_parameters") = tile_parameters,
                                      py::arg("missing_jobs_info") = info, py::arg("cutoff") = cutoff,
                                      py::arg("count_data") = count_data),
            2);
        py::object np = G["np"];
        py::object all_columns = matrix[0].attr("sum")(py::arg("axis") = 1);
        py::slice leading(py::none(), late_from_value, py::none());
        py::object first_columns =
            matrix[0][py::make_tuple(py::slice(py::none(), py::none(), py::none()), leading)].attr("sum")(
                py::arg("axis") = 1);
        total = np.attr("asarray")(all_columns).attr("ravel")();
        on_time = np.attr("asarray")(first_columns).attr("ravel")();
        py::object kept = owned(PyObject_RichCompare(total.ptr(), py::int_(0).ptr(), Py_NE));
        label = np.attr("flatnonzero")(kept);
        index = np.attr("asarray")(matrix[1])[kept];
        total = total[kept];
        on_time = on_time[kept];
    }
    if (length(label) == 0) raise_no_events(py::int_(cut));

    // The job of the tile at grid index i runs at i * granularity + period +
    // blind spot + reading_at seconds since the epoch.
    carray<int64_t> starts = index;
    carray<int64_t> seconds = new_array<int64_t>(starts.size());
    for (py::ssize_t i = 0; i < starts.size(); ++i) seconds.mutable_data()[i] = mul(starts.data()[i], g);
    py::object pd = G["pd"];
    py::object job_date = pd.attr("to_datetime")(seconds, py::arg("unit") = "s") +
                          pd.attr("to_timedelta")(period + blind_spot + reading_at, py::arg("unit") = "s");
    py::dict columns;
    columns["index"] = starts;
    columns["job_date"] = job_date.attr("values");
    columns["total_count"] = total;
    columns["count_on_time"] = on_time;
    py::object pct_late_data = py::int_(1) - op::truediv(on_time, total);
    columns["pct_late_data"] = pct_late_data;
    py::object late_series = pd.attr("DataFrame")(columns, py::arg("index") = label);
    py::object total_pct_late_data = py::int_(1) - op::truediv(on_time.attr("sum")(), total.attr("sum")());
    py::object with_late = owned(PyObject_RichCompare(pct_late_data.ptr(), py::int_(0).ptr(), Py_GT)).attr("sum")();
    py::object pct_incomplete_jobs = op::truediv(with_late, py::int_(length(late_series)));
    py::object job_with_issues_count = op::to_int(with_late);

    py::object plot = py::none();
    if (truth(job_with_issues_count)) {
        plot = G["generate_backtest_plot"](late_series, period, job_time, blind_spot, total_pct_late_data,
                                           pct_incomplete_jobs);
    } else {
        py::module_::import("sys").attr("stdout").attr("write")(
            "The backtest found that all records would have been processed on time.\n");
    }
    return G["BacktestResult"](py::arg("job_with_issues_count") = job_with_issues_count,
                               py::arg("results") = late_series, py::arg("plot") = plot,
                               py::arg("warnings") = warnings);
}

}  // namespace

PYBIND11_MODULE(core, m) {
    G.bind(m);
    m.doc() = "\nCore analysis functions\n";

    import_from(m, "typing", {"Any", "Dict", "Literal", "Optional", "Tuple", "Union"});
    m.attr("ceil") = py::module_::import("math").attr("ceil");
    m.attr("np") = numpy();
    py::module_ pandas = py::module_::import("pandas");
    m.attr("pd") = pandas;
    m.attr("DataFrame") = pandas.attr("DataFrame");
    m.attr("Timestamp") = pandas.attr("Timestamp");
    const std::string package = "tidewell.feature_job_analysis.";
    m.attr("EventDataset") = py::module_::import((package + "database").c_str()).attr("EventDataset");
    import_from(m, package + "plots",
                {"generate_affected_jobs_record_age", "generate_backtest_plot", "generate_late_data_per_blind_spot",
                 "generate_wh_intervals_histogram", "generate_wh_job_time_modulo_frequency"});
    import_from(m, package + "schema",
                {"AnalysisData", "AnalysisParameters", "AnalysisPlots", "AnalysisResult", "BacktestResult",
                 "BlindSpotSearchResult", "FeatureJobSetting", "MissingJobsInfo"});
    m.attr("get_stats_on_wh_jobs") = py::module_::import((package + "stats").c_str()).attr("get_stats_on_wh_jobs");
    py::module_ tiles = py::module_::import((package + "tiles").c_str());
    m.attr("get_matrix_for_tiles") = tiles.attr("get_matrix_for_tiles");
    own_tiles.bind(tiles);
    import_from(m, package + "util",
                {"convert_dates_to_index", "get_cutoff_in_minutes_and_seconds", "round_blind_spot",
                 "round_job_time_modulo_frequency"});
    py::object get_logger = py::module_::import("tidewell.logging").attr("get_logger");
    m.attr("get_logger") = get_logger;
    m.attr("logger") = get_logger(MODULE_NAME);

    const char* JOB_TIME_BUFFER = "Union[int, Literal['auto']]";
    annotate(def(m, "get_analysis_parameters", nullptr,
                 {arg("exclude_late_job"), arg("min_featurejob_period"), arg("blind_spot_buffer_setting"),
                  arg("job_time_buffer_setting"), arg("stats_on_wh_jobs"), arg("event_dataset")},
                 get_analysis_parameters),
             {{"exclude_late_job", "bool"},
              {"min_featurejob_period", "int"},
              {"blind_spot_buffer_setting", "int"},
              {"job_time_buffer_setting", JOB_TIME_BUFFER},
              {"stats_on_wh_jobs", "Dict[str, Any]"},
              {"event_dataset", "EventDataset"},
              {"return", "AnalysisParameters"}});
    annotate(def(m, "find_jobs_affected_by_missing", nullptr,
                 {arg("stats_on_wh_jobs"), arg("analysis_parameters"), arg("count_data")},
                 find_jobs_affected_by_missing),
             {{"stats_on_wh_jobs", "Dict[str, Any]"},
              {"analysis_parameters", "AnalysisParameters"},
              {"count_data", "DataFrame"},
              {"return", "MissingJobsInfo"}});
    annotate(def(m, "run_search_optimal_blind_spot", nullptr,
                 {arg("job_time_modulo_frequency"), arg("frequency"), arg("late_data_allowance"),
                  arg("analysis_parameters"), arg("missing_jobs_info"), arg("count_data"),
                  arg("exclude_event_affected_by_missing_jobs", py::bool_(false)),
                  arg("exclude_event_affected_by_late_jobs", py::bool_(false))},
                 run_search_optimal_blind_spot),
             {{"job_time_modulo_frequency", "int"},
              {"frequency", "int"},
              {"late_data_allowance", "float"},
              {"analysis_parameters", "AnalysisParameters"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"count_data", "DataFrame"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"return", "Optional[BlindSpotSearchResult]"}});
    annotate(async_def(m, "prepare_data", nullptr,
                       {arg("exclude_late_job"), arg("min_featurejob_period"), arg("blind_spot_buffer_setting"),
                        arg("job_time_buffer_setting"), arg("event_dataset"), arg("analysis_date"),
                        arg("analysis_start")},
                       prepare_data),
             {{"exclude_late_job", "bool"},
              {"min_featurejob_period", "int"},
              {"blind_spot_buffer_setting", "int"},
              {"job_time_buffer_setting", JOB_TIME_BUFFER},
              {"event_dataset", "EventDataset"},
              {"analysis_date", "Timestamp"},
              {"analysis_start", "Timestamp"},
              {"return", "Tuple[AnalysisParameters, AnalysisData, Dict[str, Any]]"}});
    annotate(def(m, "get_recommended_job_settings", nullptr,
                 {arg("frequency"), arg("job_time_modulo_frequency"), arg("optimal_blind_spot"),
                  arg("blind_spot_buffer")},
                 get_recommended_job_settings),
             {{"frequency", "int"},
              {"job_time_modulo_frequency", "int"},
              {"optimal_blind_spot", "int"},
              {"blind_spot_buffer", "int"},
              {"return", "FeatureJobSetting"}});
    annotate(def(m, "run_backtest", nullptr,
                 {arg("feature_job_setting"), arg("analysis_parameters"), arg("missing_jobs_info"), arg("count_data")},
                 run_backtest),
             {{"feature_job_setting", "FeatureJobSetting"},
              {"analysis_parameters", "AnalysisParameters"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"count_data", "DataFrame"},
              {"return", "BacktestResult"}});
    annotate(def(m, "generate_plots", nullptr,
                 {arg("count_data"), arg("count_per_creation_date"), arg("missing_jobs_info"), arg("analysis_result")},
                 generate_plots),
             {{"count_data", "DataFrame"},
              {"count_per_creation_date", "DataFrame"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"analysis_result", "AnalysisResult"},
              {"return", "AnalysisPlots"}});
}
