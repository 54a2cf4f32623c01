// tidewell.feature_job_analysis.stats: the warehouse load jobs' period, their
// time within each cycle, late jobs and missing jobs, from the distinct
// record creation timestamps of the event table.
//
// The period search folds every creation time modulo each candidate period
// and keeps the candidate whose folded times gather most tightly.  The folds,
// histograms and percentiles run here over the column buffers, without the
// GIL; the collaborators (the search levels, the outlier test) are found by
// their module-global names at each call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/numeric.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/timestamps.hpp"
#include "common/unpack.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NS_PER_SECOND = 1000000000.0;
constexpr double PERCENTILE = 2.5;
constexpr double SPREAD_THRESHOLD = 0.375;
constexpr int64_t NUM_OUTLIERS = 20;
constexpr size_t BINS = 10;
// Below this many creation times a candidate is scored with the GIL held:
// releasing it would cost more than the work.
constexpr size_t RELEASE_FROM = 4096;

// 86400 divided by each of these gives the rounded candidate periods, from
// two days, three days and a week down to one second.
const double ROUNDED_DIVISORS[] = {0.5,  0.3333333333333333, 0.14285714285714285, 1,     2,     3,     4,
                                   8,    12,   16,   24,   32,   36,   48,   72,   96,   120,  144,
                                   288,  360,  480,  720,  1440, 2880, 4320, 5760, 7200, 8640, 14400,
                                   17280, 21600, 28800, 43200, 86400};

double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object np_float(double x) { return numpy().attr("float64")(x); }

// int(x) of the interpreter for a float.
py::object truncate(double x) { return op::to_int(py::float_(x)); }

// Seconds since the epoch, as NumPy divides int64 nanoseconds by 1e9.
std::vector<double> seconds_of(const int64_t* ns, size_t n) {
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(ns[i]) / NS_PER_SECOND;
    return out;
}

// A float Series aligned with `like` (its index and name) when it is a
// Series, else a plain array.
py::object series_like(py::handle like, const std::vector<double>& values) {
    carray<double> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    if (!py::isinstance(like, G["Series"])) return array;
    return G["Series"](array, py::arg("index") = like.attr("index"), py::arg("name") = like.attr("name"));
}

// --- Candidate scoring ------------------------------------------------------

// The folding of the creation times by one candidate period, with the
// buffers it reuses from one candidate to the next.
class Folder {
public:
    // How the times may be folded on the fly, if at all.
    enum class Reach { STORED, DIRECT, FOLDABLE };

    Folder(const double* seconds, size_t n, double percentile) : Folder(seconds, n, percentile, reach(seconds, n)) {}
    Folder(const double* seconds, size_t n, double percentile, Reach reach)
        : t_(seconds), n_(n), qs_{percentile, 100.0 - percentile}, direct_(reach != Reach::STORED),
          foldable_(reach == Reach::FOLDABLE) {}

    // Whether every time may be folded on the fly by the fast remainder
    // (below 2**51), or even by the vectorised one (below 2**49).
    static Reach reach(const double* seconds, size_t n) {
        double top = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (!(seconds[i] >= 0.0 && seconds[i] < DIRECT_LIMIT)) return Reach::STORED;
            top = std::max(top, seconds[i]);
        }
        return top < FOLD_LIMIT ? Reach::FOLDABLE : Reach::DIRECT;
    }

    // The spread of the creation times modulo `whole` (the candidate's
    // integer part) after the histogram shift, in seconds; NaN when the
    // candidate cannot fold (below 1).
    double spread(double candidate, double whole) {
        if (!(whole >= 1.0)) return num::NaN;
        double out[2];
        if (foldable_ && candidate < FOLD_LIMIT && num::WholeFold::applies(whole)) {
            // Two passes over the times, each folding them again on the fly
            // (the times and the shift stay below 2**50): the histogram, then
            // the percentiles, in one pass when the sample leads it right.
            const num::WholeFold fold(whole);
            const std::vector<double> edges = num::histogram_edges(0.0, candidate, BINS);
            int64_t counts[BINS];
            num::histogram_counts_inside<BINS>(
                n_, [&](size_t start, size_t len, double* block) { fold.fill(t_ + start, 0.0, len, block); },
                edges.data(), counts);
            const double shift = emptiest_shift(counts, candidate);
            auto shifted = [&](size_t i) { return fold(t_[i] + shift); };
            auto shifted_block = [&](size_t start, size_t len, double* block) {
                fold.fill(t_ + start, shift, len, block);
            };
            if (!num::percentiles_sampled(n_, shifted, shifted_block, qs_, 2, out, sample_, gathered_))
                num::percentiles_within(n_, shifted, 0.0, whole, qs_, 2, out, work_);
        } else if (direct_ && candidate < DIRECT_LIMIT && num::WholeModulo::applies(whole)) {
            // Folded on the fly in each pass, never stored: the times and the
            // shift stay below 2**52, where the fast remainder is exact.
            const num::WholeModulo mod(whole);
            const double shift = histogram_shift(n_, [&](size_t i) { return mod.fast(t_[i]); }, candidate);
            num::percentiles_within(n_, [&](size_t i) { return mod.fast(t_[i] + shift); }, 0.0, whole, qs_, 2, out,
                                    work_);
        } else {
            data_.resize(n_);
            num::remainder(t_, n_, whole, data_.data());
            const double shift = histogram_shift(n_, [&](size_t i) { return data_[i]; }, candidate);
            for (size_t i = 0; i < n_; ++i) data_[i] = t_[i] + shift;
            num::remainder(data_.data(), n_, whole, data_.data());
            num::percentiles(data_.data(), n_, qs_, 2, out, work_);
        }
        return out[1] - out[0];
    }

    // The shift that moves the middle of the emptiest of ten bins over
    // [0, period] (the last such bin) onto the cycle boundary.
    template <class Value>
    static double histogram_shift(size_t n, Value folded, double period) {
        const std::vector<double> edges = num::histogram_edges(0.0, period, BINS);
        int64_t counts[BINS];
        num::histogram_counts(n, folded, edges, counts);
        return emptiest_shift(counts, period);
    }

    static double emptiest_shift(const int64_t* counts, double period) {
        size_t index = 0;
        for (size_t b = 1; b < BINS; ++b)
            if (counts[b] <= counts[index]) index = b;
        return (period / 10) * (static_cast<double>(9 - static_cast<int64_t>(index)) + 0.5);
    }

private:
    static constexpr double DIRECT_LIMIT = 2251799813685248.0;  // 2**51
    static constexpr double FOLD_LIMIT = 562949953421312.0;     // 2**49
    const double* t_;
    size_t n_;
    double qs_[2];
    bool direct_, foldable_;
    std::vector<double> data_, work_, sample_;
    std::vector<std::vector<double>> gathered_;
};

// A candidate read without running any Python code: an exact float whose
// integer part is exact.
bool plain_candidate(PyObject* candidate) {
    return PyFloat_CheckExact(candidate) && std::fabs(PyFloat_AS_DOUBLE(candidate)) < 9007199254740992.0;
}

// The spreads of the candidates, one after another on the caller's thread;
// without the GIL once the times are many enough to pay for releasing it.
class Scorer {
public:
    Scorer(const double* seconds, size_t n, double percentile) : n_(n), folder_(seconds, n, percentile) {}

    double spread(double c, double whole) {
        if (n_ < RELEASE_FROM) return folder_.spread(c, whole);
        py::gil_scoped_release nogil;
        return folder_.spread(c, whole);
    }

private:
    size_t n_;
    Folder folder_;
};

// np.percentile takes percentages from 0 to 100 only (NaN is none of them).
bool valid_percentage(double q) {
    const double fraction = q / 100;
    return 0.0 <= fraction && fraction <= 1.0;
}

[[noreturn]] void expected_float(py::handle candidate) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "float", Py_TYPE(candidate.ptr())->tp_name);
    throw py::error_already_set();
}

py::object search_true_value(Bound& a) {
    py::handle created_at_in_s = a[0];
    const double p = as_double(a[1]);
    check_list("candidates", a[2]);
    py::list candidates = py::reinterpret_borrow<py::list>(a[2]);

    double min_spread = INF;
    py::object best_candidate = py::none();
    double best_value = 0;
    if (py::len(candidates) > 0) {
        carray<double> seconds = numpy().attr("asarray")(created_at_in_s, "float64");
        const size_t n = static_cast<size_t>(seconds.size());
        const bool percentages_valid = valid_percentage(p) && valid_percentage(100.0 - p);
        Scorer scorer(seconds.data(), n, p);
        const double bound = 1 - (p + p) / 100 - 0.02;
        for (size_t idx = 0; idx < py::len(candidates); ++idx) {
            py::object candidate = candidates[idx];
            const double c = as_double(candidate);
            if (!best_candidate.is_none() && c < min_spread && min_spread / best_value < 0.5) break;
            double whole;
            if (plain_candidate(candidate.ptr())) {
                whole = std::trunc(c);
            } else {
                // int() of the interpreter: OverflowError for an infinity,
                // ValueError for NaN, the type's own error otherwise.
                whole = as_double(op::to_int(candidate));
            }
            if (!percentages_valid) {
                PyErr_SetString(PyExc_ValueError, "Percentiles must be in the range [0, 100]");
                throw py::error_already_set();
            }
            const double spread = scorer.spread(c, whole);
            if (spread <= min_spread && spread / c < bound &&
                (best_candidate.is_none() || spread / c < min_spread / best_value)) {
                min_spread = spread;
                if (!PyFloat_CheckExact(candidate.ptr())) expected_float(candidate);
                best_candidate = candidate;
                best_value = c;
            }
        }
    }
    if (best_candidate.is_none()) return py::make_tuple(py::none(), min_spread, min_spread, candidates);
    return py::make_tuple(best_candidate, min_spread / best_value, min_spread, candidates);
}

// --- Period search ----------------------------------------------------------

py::object search_rounded_values(Bound& a) {
    py::object percentile = to_float(a[1]);
    py::list candidates;
    for (double divisor : ROUNDED_DIVISORS) candidates.append(py::float_(86400.0 / divisor));
    return G["_search_true_value"](a[0], percentile, candidates);
}

// The smallest period a search level keeps: the lowest guess (the smallest
// interval between creation timestamps), and at least one second.
double lower_bound(double lowest_guess) { return lowest_guess < 1 ? 1.0 : lowest_guess; }

// rounded + i for the offsets i from low to high (inclusive) whose candidate
// reaches the lower bound, in ascending order.  The candidate never falls as
// the offset grows, so those offsets run from the first that reaches the
// bound (found by bisection) to high: any 64-bit bounds give a loop that
// ends, without stepping past the top of the range.
py::list neighbour_candidates(double rounded, double lower, int64_t low, int64_t high) {
    if (low > high) return py::list();
    // Offsets counted from low, in unsigned arithmetic: the span of the full
    // 64-bit range fits.
    auto offset = [low](uint64_t k) { return static_cast<int64_t>(static_cast<uint64_t>(low) + k); };
    auto reaches = [&](uint64_t k) { return rounded + static_cast<double>(offset(k)) >= lower; };
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    if (!reaches(span)) return py::list();
    uint64_t first = 0;
    if (!reaches(0)) {
        uint64_t below = 0, above = span;  // reaches(below) is false, reaches(above) true
        while (above - below > 1) {
            const uint64_t mid = below + (above - below) / 2;
            (reaches(mid) ? above : below) = mid;
        }
        first = above;
    }
    const uint64_t last = span - first;  // the list holds last + 1 candidates
    if (last >= static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();  // more than a list can hold
        throw py::error_already_set();
    }
    py::list out = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(last + 1)));
    if (!out) throw py::error_already_set();
    for (uint64_t k = 0; k <= last; ++k) {
        PyObject* candidate = PyFloat_FromDouble(rounded + static_cast<double>(offset(first + k)));
        if (!candidate) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), candidate);
    }
    return out;
}

py::object search_neighboors(Bound& a) {
    const double first_guess = as_double(a[0]);
    const double lowest_guess = as_double(a[1]);
    py::object percentile = to_float(a[3]);
    const int64_t low_search = as_int64("low_search", a[4]);
    const int64_t high_search = as_int64("high_search", a[5]);

    const double rounded = std::nearbyint(first_guess);
    return G["_search_true_value"](a[2], percentile,
                                   neighbour_candidates(rounded, lower_bound(lowest_guess), low_search, high_search));
}

// One level's search result: the estimate (or None), its relative spread and
// spread, and the candidate list scored.
struct Level {
    py::object estimate;
    double rel_spread, spread;
    py::object candidates;

    static Level of(py::handle result) {
        std::vector<py::object> items = unpack(result, 4);
        return {items[0], as_double(items[1]), as_double(items[2]), items[3]};
    }
    static Level none() { return {py::none(), INF, INF, py::list()}; }
};

py::object search_frequency_best_estimate(Bound& a) {
    const double first_guess = as_double(a[0]);
    py::object lowest_guess = to_float(a[1]);
    py::handle created_at = a[2];

    const carray<int64_t> ns = epoch_nanoseconds(created_at);
    py::object created_at_in_s = series_like(created_at, seconds_of(ns.data(), static_cast<size_t>(ns.size())));
    py::object percentile = py::float_(PERCENTILE);
    auto high = [](py::object result) { return py::make_tuple(result, "high"); };

    // Level 1: the rounded periods.
    Level best = Level::of(G["_search_rounded_values"](created_at_in_s, percentile));
    // A best below the lowest guess (the bound the neighbour levels keep) is
    // no estimate: a rounded period that divides the timestamps' own
    // resolution (1 s for whole seconds, 60 s for whole minutes) folds
    // punctual loads onto a single point and wins whatever their period.
    // The level has then found nothing, and the neighbour levels search on
    // with no estimate held.  The longer rounded periods are not scored
    // again: for a period not in the list, the best of them is the next
    // rounded period above it, whose spread exceeds the first guess and
    // would end the search there.
    if (!best.estimate.is_none() && as_double(best.estimate) < lower_bound(as_double(lowest_guess)))
        best = Level{py::none(), INF, INF, best.candidates};
    if (!best.estimate.is_none() && (first_guess < best.spread || best.spread < SPREAD_THRESHOLD))
        return high(py::int_(best.estimate));

    // Level 2: whole seconds around the first guess.
    Level latest = Level::of(G["_search_neighboors"](py::float_(first_guess), lowest_guess, created_at_in_s, percentile));
    auto holds = [&]() {
        return !best.estimate.is_none() && (latest.spread >= best.spread || latest.rel_spread >= best.rel_spread);
    };
    auto accepts = [&]() { return !latest.estimate.is_none() && latest.spread < SPREAD_THRESHOLD; };
    if (holds()) return high(py::int_(best.estimate));
    if (accepts()) return high(py::int_(latest.estimate));
    best = latest;

    // Levels 3 and 4: from about a half (then a quarter) of the guess, or
    // half the estimate held, up to the smallest period scored before.  An
    // empty earlier list leaves nothing to bound the range: no estimate.
    auto deeper = [&](py::object centre, double half) {
        if (py::len(latest.candidates) == 0) return Level::none();
        const double smallest = as_double(py::module_::import("builtins").attr("min")(latest.candidates));
        py::object high_search = truncate(smallest - half);
        return Level::of(G["_search_neighboors"](centre, lowest_guess, created_at_in_s, percentile,
                                                 py::arg("high_search") = high_search));
    };
    if (best.estimate.is_none()) {
        latest = deeper(py::float_(first_guess / 2), first_guess / 2);
    } else {
        const double half = as_double(best.estimate) / 2;
        latest = deeper(py::float_(half), half);
    }
    if (holds()) return high(py::int_(best.estimate));
    if (accepts()) return high(py::int_(latest.estimate));
    best = latest;

    if (best.estimate.is_none()) {
        latest = deeper(py::float_(first_guess / 4), first_guess / 4);
    } else {
        const double half = as_double(best.estimate) / 2;
        latest = deeper(truncate(half), half);
    }
    if (holds()) return high(py::int_(best.estimate));
    if (latest.estimate.is_none()) return py::make_tuple(10, "low");
    return high(py::int_(latest.estimate));
}

// --- Statistics -------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::list int_list(const std::vector<int64_t>& values) {
    py::list out;
    for (int64_t v : values) out.append(py::int_(v));
    return out;
}

size_t distinct_count(const int64_t* values, size_t n) {
    if (std::is_sorted(values, values + n)) {  // the usual, ascending table
        size_t count = n > 0;
        for (size_t i = 1; i < n; ++i) count += values[i] != values[i - 1];
        return count;
    }
    std::vector<int64_t> sorted(values, values + n);
    std::sort(sorted.begin(), sorted.end());
    return static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

struct IntervalStats {
    double avg, median, quartile, min, max;
};

IntervalStats interval_stats(const double* intervals, const double* counts, size_t n) {
    std::vector<double> products(n), work;
    for (size_t i = 0; i < n; ++i) products[i] = intervals[i] * counts[i];
    IntervalStats s;
    s.avg = num::sum(products.data(), n) / num::sum(counts, n);
    s.median = num::median(intervals, n, work);
    s.quartile = num::percentile(intervals, n, 25.0, work);
    s.min = num::min(intervals, n);
    s.max = num::max(intervals, n);
    return s;
}

// Rows whose value is one of `values` (exact equality, NaN matching NaN, as
// pandas' isin).
std::vector<bool> membership(const std::vector<double>& column, std::vector<double> values) {
    std::vector<bool> mask(column.size(), false);
    bool nan = false;
    values.erase(std::remove_if(values.begin(), values.end(),
                                [&](double v) { return std::isnan(v) ? (nan = true) : false; }),
                 values.end());
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < column.size(); ++i) {
        const double x = column[i];
        mask[i] = std::isnan(x) ? nan : std::binary_search(values.begin(), values.end(), x);
    }
    return mask;
}

// Back from the rotated cycle to the cycle itself.
double unrotate(double x, double period, double t) { return x < t ? (x + period) - t : x - t; }

py::object get_stats_on_wh_jobs(Bound& a) {
    py::handle table = a[0];
    py::object creation_date = table["CREATION_DATE"];
    const carray<int64_t> ns_array = epoch_nanoseconds(creation_date);
    const carray<double> interval_array = numpy().attr("asarray")(table.attr("job_interval"), "float64");
    const carray<double> count_array = numpy().attr("asarray")(table.attr("COUNT_PER_CREATION_DATE"), "float64");
    const size_t n = static_cast<size_t>(ns_array.size());
    if (n < 2)
        raise(PyExc_ValueError, "Too few creation timestamps to compute warehouse job statistics: at least 2 are "
                                "needed, got " + std::to_string(n));
    if (static_cast<size_t>(interval_array.size()) != n || static_cast<size_t>(count_array.size()) != n)
        raise(PyExc_ValueError, "The columns of count_per_creation_date differ in length");
    const int64_t* ns = ns_array.data();
    const double* intervals = interval_array.data();
    const double* counts = count_array.data();

    size_t jobs_count;
    IntervalStats iv;
    std::vector<double> seconds;
    {
        py::gil_scoped_release nogil;
        jobs_count = distinct_count(ns, n);
        iv = interval_stats(intervals + 1, counts + 1, n - 1);
        seconds = seconds_of(ns, n);
    }
    const double first_guess = iv.quartile < iv.median / 2 ? iv.quartile : iv.median;

    std::vector<py::object> estimate =
        unpack(G["_search_frequency_best_estimate"](np_float(first_guess), np_float(iv.min), creation_date), 2);
    const double period = as_double(estimate[0]);

    // Each row's time within the cycle, then rotated so that the emptiest
    // tenth of the cycle straddles its boundary.
    std::vector<double> cycle_time(n), rotated(n);
    double t;
    {
        py::gil_scoped_release nogil;
        num::remainder(seconds.data(), n, period, cycle_time.data());
        t = Folder::histogram_shift(n, [&](size_t i) { return cycle_time[i]; }, period);
        for (size_t i = 0; i < n; ++i) rotated[i] = seconds[i] + t;
        num::remainder(rotated.data(), n, period, rotated.data());
    }

    // The outlier test needs 2k + 1 values for k outliers at each end; small
    // tables use a quarter of their values.
    const int64_t num_outliers = n >= 42 ? NUM_OUTLIERS : (static_cast<int64_t>(n) - 1) / 4;
    py::object outliers = G["find_ueda_outliers"](series_like(creation_date, rotated), num_outliers);
    carray<double> outlier_array = numpy().attr("asarray")(outliers, "float64");
    std::vector<double> outlier_values(outlier_array.data(), outlier_array.data() + outlier_array.size());

    double job_starts = 0, job_ends_wo_late = 0, job_ends = 0;
    bool job_at_end_of_cycle = false, no_kept = false;
    std::vector<int64_t> late_jobs, jobs_after_missing_jobs;
    double missing_jobs_sum = 0;
    {
        py::gil_scoped_release nogil;
        // Late jobs: the rows the outlier test set apart.
        const std::vector<bool> late = membership(rotated, outlier_values);
        std::vector<double> kept, late_cycle_time;
        for (size_t i = 0; i < n; ++i) {
            if (late[i]) {
                late_jobs.push_back(ns[i]);
                late_cycle_time.push_back(cycle_time[i]);
            } else {
                kept.push_back(rotated[i]);
            }
        }
        no_kept = kept.empty();
        if (!no_kept) {
            job_starts = unrotate(num::min(kept.data(), kept.size()), period, t);
            job_ends_wo_late = unrotate(num::max(kept.data(), kept.size()), period, t);
            job_at_end_of_cycle = job_ends_wo_late < job_starts;
            job_ends = job_ends_wo_late;
            if (!late_cycle_time.empty()) {
                std::vector<double> before_start;
                for (double x : late_cycle_time)
                    if (x < job_starts) before_start.push_back(x);
                job_ends = before_start.empty() ? num::max(late_cycle_time.data(), late_cycle_time.size())
                                                : num::max(before_start.data(), before_start.size());
            }
            // Jobs after missing jobs: an interval longer than a period plus
            // the job's own time since the window start.
            std::vector<size_t> rows;
            for (size_t i = 1; i < n; ++i) {
                double since_start = cycle_time[i] - job_starts;
                if (since_start < 0) since_start += period;
                if (intervals[i] > period + since_start) rows.push_back(i);
            }
            // Each job's interval is read from the first row holding its
            // creation date (its own row, creation dates being distinct):
            // found by bisection in the usual ascending table, else by a
            // look at every row.
            const bool ascending = std::is_sorted(ns, ns + n);
            std::unordered_map<int64_t, size_t> first_row;
            if (!ascending) {
                for (size_t i : rows) first_row.emplace(ns[i], n);
                for (size_t i = 0; i < n && !rows.empty(); ++i) {
                    auto it = first_row.find(ns[i]);
                    if (it != first_row.end() && it->second == n) it->second = i;
                }
            }
            for (size_t i : rows) {
                const size_t first = ascending ? static_cast<size_t>(std::lower_bound(ns, ns + i, ns[i]) - ns)
                                               : first_row[ns[i]];
                jobs_after_missing_jobs.push_back(ns[i]);
                missing_jobs_sum += -1 + std::nearbyint(intervals[first] / period);
            }
        }
    }
    if (no_kept) raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");

    py::dict job_frequency;
    job_frequency["best_estimate"] = estimate[0];
    job_frequency["confidence"] = estimate[1];
    py::dict job_interval;
    job_interval["avg"] = np_float(iv.avg);
    job_interval["median"] = np_float(iv.median);
    job_interval["min"] = np_float(iv.min);
    job_interval["max"] = np_float(iv.max);
    py::dict job_time;
    job_time["starts"] = np_float(num::round(job_starts, 3));
    job_time["ends"] = np_float(num::round(job_ends, 3));
    job_time["ends_wo_late"] = np_float(num::round(job_ends_wo_late, 3));
    job_time["job_at_end_of_cycle"] = py::bool_(job_at_end_of_cycle);
    py::dict stats;
    stats["job_frequency"] = job_frequency;
    stats["job_interval"] = job_interval;
    stats["job_time_modulo_frequency"] = job_time;
    stats["jobs_count"] = py::int_(jobs_count);
    stats["late_jobs"] = int_list(late_jobs);
    stats["missing_jobs_count"] = jobs_after_missing_jobs.empty() ? py::int_(0) : truncate(missing_jobs_sum);
    stats["jobs_after_missing_jobs"] = int_list(jobs_after_missing_jobs);
    return py::make_tuple(stats, series_like(creation_date, cycle_time));
}

}  // namespace

PYBIND11_MODULE(stats, m) {
    G.bind(m);
    m.doc() = "\nWarehouse jobs statistics\n";

    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
    m.attr("np") = numpy();
    py::module_ pandas = py::module_::import("pandas");
    m.attr("DataFrame") = pandas.attr("DataFrame");
    m.attr("Series") = pandas.attr("Series");
    m.attr("find_ueda_outliers") =
        py::module_::import("tidewell.feature_job_analysis.outlier").attr("find_ueda_outliers");

    // The declared result of the three candidate searches.
    const char* SEARCH_RESULT = "Tuple[Optional[float], float, float, List[float]]";
    def(m, "_search_rounded_values",
        "Search rounded value for which variance of record creation timestamp modulo frequency is minimum",
        {arg("created_at_in_s"), arg("percentile")}, search_rounded_values);
    annotate(m.attr("_search_rounded_values"),
             {{"created_at_in_s", "Series"}, {"percentile", "float"}, {"return", SEARCH_RESULT}});
    def(m, "_search_neighboors",
        "Search neighboor value for which variance of record creation timestamp modulo frequency is minimum",
        {arg("first_guess"), arg("lowest_guess"), arg("created_at_in_s"), arg("percentile"),
         arg("low_search", py::int_(-15)), arg("high_search", py::int_(15))},
        search_neighboors);
    annotate(m.attr("_search_neighboors"), {{"first_guess", "float"},
                                            {"lowest_guess", "float"},
                                            {"created_at_in_s", "Series"},
                                            {"percentile", "float"},
                                            {"low_search", "int"},
                                            {"high_search", "int"},
                                            {"return", SEARCH_RESULT}});
    def(m, "_search_true_value",
        "\n    Search value for which variance of record creation timestamp modulo frequency is minimum\n    ",
        {arg("created_at_in_s"), arg("percentile"), arg("candidates")}, search_true_value);
    annotate(m.attr("_search_true_value"),
             {{"percentile", "float"}, {"candidates", "List[float]"}, {"return", SEARCH_RESULT}});
    def(m, "_search_frequency_best_estimate", nullptr, {arg("first_guess"), arg("lowest_guess"), arg("created_at")},
        search_frequency_best_estimate);
    annotate(m.attr("_search_frequency_best_estimate"),
             {{"first_guess", "float"}, {"lowest_guess", "float"}, {"created_at", "Series"}, {"return", "Tuple[int, str]"}});
    def(m, "get_stats_on_wh_jobs",
        "\n    Generate stats for warehouse jobs\n\n    Parameters\n    ----------\n"
        "    count_per_creation_date: DataFrame\n\n    Returns\n    -------\n    Tuple[Dict[str, Any], int]\n    ",
        {arg("count_per_creation_date")}, get_stats_on_wh_jobs);
    annotate(m.attr("get_stats_on_wh_jobs"),
             {{"count_per_creation_date", "DataFrame"}, {"return", "Tuple[Dict[str, Any], int]"}});
}
