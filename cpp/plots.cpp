// tidewell.feature_job_analysis.plots: every chart of the analysis, and the
// thresholds and result tables computed along with them.
//
// Charts are Matplotlib figures made directly (never through pyplot's global
// figure registry), drawn on an Agg canvas of their own so that no display is
// ever needed, and handed out as PNG images in base64 text.  Every
// collaborator (the figure class, the records, the tile matrix, the grid
// helpers, fig_to_png_base64 itself) is found by its module-global name at
// each call.  Numbers written into titles and labels take the interpreter's
// own text forms.
//
// The time for events to land needs only the column totals of each cutoff's
// tile matrix: while get_matrix_for_tiles is still the tile module's own, it
// sums them in one pass over the count table (common/tilepass.hpp), the same
// integers without the sort or the matrix; anything that pass does not cover
// goes through the matrices, whose result or error is the reference.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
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
#include "common/tilepass.hpp"
#include "common/timestamps.hpp"
#include "common/unpack.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

// --- Small helpers ----------------------------------------------------------

// The interpreter's text form of a value: str(value).
std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// A figure of the given size with its one set of axes, on an Agg canvas.
struct Chart {
    py::object fig, ax;
};

Chart new_chart(int width, int height) {
    py::object fig = G["Figure"](py::arg("figsize") = py::make_tuple(width, height));
    // Imported on the first chart; threads that reach it meanwhile wait
    // without holding the GIL, which the import may hand over.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> canvas;
    canvas
        .call_once_and_store_result(
            [] { return py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg"); })
        .get_stored()(fig);
    py::object ax = fig.attr("subplots")();
    return {fig, ax};
}

// The y axis of the figure's current axes reads shares as percentages
// (1.0 is 100%).
void percent_y_axis(py::handle fig) {
    py::object formatter = G["mtick"].attr("PercentFormatter")(py::arg("xmax") = 1.0);
    fig.attr("gca")().attr("yaxis").attr("set_major_formatter")(formatter);
}

py::object png_text(py::handle fig) { return G["fig_to_png_base64"](fig); }

// The shares of data that must have landed: the base list, with 1 minus the
// allowance inserted in order when it is not one of them already.
std::vector<double> thresholds_for(double late_data_allowance) {
    std::vector<double> thresholds = {0.995, 0.999, 0.9995, 0.9999, 0.99995, 1.0};
    const double own = 1.0 - late_data_allowance;
    if (std::find(thresholds.begin(), thresholds.end(), own) == thresholds.end()) {
        thresholds.push_back(own);
        std::sort(thresholds.begin(), thresholds.end());
    }
    return thresholds;
}

carray<double> float_values(py::handle column) { return numpy().attr("asarray")(column, "float64"); }

py::object positional_head(py::handle column, py::ssize_t n) {
    return column.attr("iloc")[py::slice(0, n, 1)];
}

// --- Chart images -----------------------------------------------------------

py::object fig_to_png_base64(Bound& a) {
    py::object buffer = G["BytesIO"]();
    py::dict metadata;
    metadata["Software"] = py::none();
    a[0].attr("savefig")(buffer, py::arg("format") = "png", py::arg("metadata") = metadata);
    return G["base64"].attr("b64encode")(buffer.attr("getvalue")()).attr("decode")("utf-8");
}

py::object plot_histogram(Bound& a) {
    py::handle hist_data = a[0];
    if (!truth(hist_data)) return py::none();
    Chart chart = new_chart(8, 5);
    py::tuple values_and_edges = owned(PySequence_Tuple(hist_data.attr("data").ptr()));
    py::dict fill;
    fill["fill"] = true;
    owned(PyObject_Call(chart.ax.attr("stairs").ptr(), values_and_edges.ptr(), fill.ptr()));
    chart.ax.attr("set_title")(hist_data.attr("title"));
    return png_text(chart.fig);
}

py::object plot(Bound& a) {
    py::handle plot_data = a[0];
    if (!truth(plot_data)) return py::none();
    Chart chart = new_chart(10, 8);
    for (py::handle series : plot_data.attr("series"))
        chart.ax.attr("plot")(series.attr("x"), series.attr("y"), py::arg("label") = series.attr("label"));
    percent_y_axis(chart.fig);
    chart.ax.attr("set_ylabel")(plot_data.attr("ylabel"));
    chart.ax.attr("set_xlabel")(plot_data.attr("xlabel"));
    chart.ax.attr("legend")();
    chart.ax.attr("set_title")(plot_data.attr("title"));
    return png_text(chart.fig);
}

// --- Warehouse job histograms -----------------------------------------------

py::object histogram_data(const char* title, py::handle values, py::handle weights, int bins) {
    py::object data = G["np"].attr("histogram")(values, py::arg("weights") = weights, py::arg("bins") = bins);
    return G["HistogramData"](py::arg("title") = title, py::arg("data") = data);
}

py::object generate_wh_intervals_histogram(Bound& a) {
    py::handle table = a[0];
    check_dict("stats_on_wh_jobs", a[1]);
    py::handle stats = a[1];
    // The first row has no interval: every variant starts at the second.
    auto from_second = [&](const char* column) -> py::object {
        return py::object(table[column]).attr("iloc")[py::slice(1, std::nullopt, std::nullopt)];
    };
    if (a[2].ptr() == Py_False)
        return histogram_data("Histogram of time intervals between record creation timestamps (in seconds)",
                              from_second("job_interval"), from_second("COUNT_PER_CREATION_DATE"), 50);

    py::object missing_jobs_count = stats["missing_jobs_count"];
    if (!compare(missing_jobs_count, py::int_(0), Py_GT)) return py::none();
    // The gaps that end at a job following a missing one are left out.  The
    // creation dates are matched as UTC nanoseconds, whatever resolution and
    // zone the column has.
    py::object after_missing = G["pd"].attr("to_datetime")(stats["jobs_after_missing_jobs"]).attr("values");
    py::object creation_ns = epoch_nanoseconds(from_second("CREATION_DATE"));
    py::object kept = G["np"].attr("isin")(creation_ns, epoch_nanoseconds(after_missing), py::arg("invert") = true);
    return histogram_data(
        "WITHOUT IMPACT OF MISSING JOBS \nHistogram of time intervals between record creation timestamps (in "
        "seconds)",
        from_second("job_interval")[kept], from_second("COUNT_PER_CREATION_DATE")[kept], 50);
}

py::object generate_wh_job_time_modulo_frequency(Bound& a) {
    py::handle table = a[0];
    check_dict("stats_on_wh_jobs", a[1]);
    py::handle stats = a[1];
    const int bins = truth(py::object(stats["job_time_modulo_frequency"])["job_at_end_of_cycle"]) ? 300 : 50;
    py::object period = op::to_int(py::object(py::object(stats["job_frequency"])["best_estimate"]));
    const std::string title = "Histogram of job time modulo " + text(period) + " (in seconds)";
    return histogram_data(title.c_str(), table["job_time_modulo_frequency"], table["COUNT_PER_CREATION_DATE"], bins);
}

// --- Time for events to land -----------------------------------------------

// The tile module's matrix path as this module imported it.
OwnTiles own_tiles;

// The tiling of tiles of `period` seconds starting at the cutoff map's
// minute * 60 + second, when the map is a plain one of integers that the
// tile builder would accept.
bool tiling_at(py::handle cutoff, int64_t granularity, int64_t reading_at, int64_t period, Tiling& out) {
    if (!PyDict_CheckExact(cutoff.ptr())) return false;
    PyObject* minute = PyDict_GetItemString(cutoff.ptr(), "minute");
    PyObject* second = PyDict_GetItemString(cutoff.ptr(), "second");
    int64_t m = 0, s = 0, at = 0;
    return minute && second && small_int(minute, m) && small_int(second, s) && !__builtin_mul_overflow(m, 60, &at) &&
           !__builtin_add_overflow(at, s, &at) && tiling_of(granularity, reading_at, period, at, out);
}

// The delay profile of one tiling: in column c the records of the tiles
// kept that were created c granules after their tile started (those
// created before it in column 0), over as many columns as the widest delay
// needs: the column totals of the tiling's count matrix.  False when the
// matrix path must decide (values out of the pass's range, a profile of
// billions of columns, totals beyond 64 bits).  Touches no Python object.
bool delay_profile(const Rows& rows, const Tiling& grid, std::vector<int64_t>& profile) {
    const int64_t p = grid.phases;
    const size_t n = rows.size();
    int64_t checked = 0;
    if (n > 0 && (!rows.delay(0, checked) || !rows.delay(n - 1, checked))) return false;
    const Ends ends(rows, p, grid.offset);
    const int64_t columns_max = std::max<int64_t>(CELLS_MIN, 4 * static_cast<int64_t>(n));
    const int64_t* const event = rows.event;
    const int64_t* const count = rows.counts;
    int64_t* totals = profile.data();
    int64_t width = static_cast<int64_t>(profile.size());
    bool overflow = false;
    TilePlace place(p, grid.offset);
    for (size_t i = 0; i < n; ++i) {
        int64_t d = 0;
        if (!rows.delay(i, d)) return false;
        const int64_t e = event[i], s = place(e);
        if (ends.dropped(e - s)) continue;
        const int64_t column = std::max<int64_t>(d + s, 0);
        if (column >= width) {
            if (column >= columns_max) return false;
            profile.resize(static_cast<size_t>(column) + 1, 0);
            totals = profile.data();
            width = column + 1;
        }
        overflow |= __builtin_add_overflow(totals[column], count[i], &totals[column]);
    }
    return !overflow;
}

py::object generate_time_for_events_to_land(Bound& a) {
    py::object allowance = to_float(a[5]);
    check_list("feature_cutoffs_modulo_frequency", a[0]);
    check_int("frequency", a[1]);
    py::list cutoffs = py::reinterpret_borrow<py::list>(a[0]);
    py::handle frequency = a[1];
    const int64_t period = as_int64("frequency", frequency);
    py::handle count_data = a[2], parameters = a[3], missing_jobs_info = a[4];

    // Cutoffs are measured forward from the start of the period, and at least
    // one is needed; refused before the caller's list is written.
    if (cutoffs.empty()) raise_value_error("feature_cutoffs_modulo_frequency cannot be empty");
    py::int_ zero(0);
    for (py::handle entry : cutoffs) {
        if (!PyLong_CheckExact(entry.ptr())) continue;  // refused by the rounding below
        if (compare(entry, zero, Py_LT)) raise_value_error("feature_cutoffs_modulo_frequency cannot be negative");
    }
    const std::vector<double> thresholds = thresholds_for(checked_allowance(allowance));

    // Each cutoff snapped to the grid, written back in place.
    py::object granularity = parameters.attr("granularity");
    py::object reading_at = parameters.attr("reading_at");
    py::list warnings;
    std::vector<py::object> snapped;
    for (py::ssize_t i = 0; i < PyList_GET_SIZE(cutoffs.ptr()); ++i) {
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cutoffs.ptr(), i));
        if (compare(entry, frequency, Py_GE))
            raise_value_error("feature_cutoffs_modulo_frequency cannot be higher than frequency");
        std::vector<py::object> rounded = unpack(
            G["round_job_time_modulo_frequency"](py::arg("job_time_modulo_frequency") = entry,
                                                 py::arg("frequency") = frequency, py::arg("granularity") = granularity,
                                                 py::arg("reading_at") = reading_at,
                                                 py::arg("input_type") = "feature_cutoffs"),
            2);
        cutoffs[py::int_(i)] = rounded[0];
        snapped.push_back(rounded[0]);
        if (!rounded[1].is_none() && truth(rounded[1])) warnings.append(rounded[1]);
    }

    // Distinct cutoffs, in the order they first occur.
    py::set seen;
    std::vector<py::object> distinct;
    for (const py::object& value : snapped) {
        if (seen.contains(value)) continue;
        seen.add(value);
        distinct.push_back(value);
    }

    // The tiles studied are tiles of `frequency`, whatever period the
    // analysis itself settled on.  A cutoff's delay profile comes from one
    // pass over the count table (read once for every cutoff) while
    // get_matrix_for_tiles is the tile module's own, else from the column
    // totals of the matrix of its tiles.
    std::vector<std::vector<double>> shares;
    size_t period_max = 0;
    py::object tile_parameters;  // made for the first matrix asked for
    enum { UNREAD, READ, NOT_READABLE } table = UNREAD;
    Rows rows;
    int64_t step = 0, offset = 0;
    const bool on_grid = small_int(granularity, step) && small_int(reading_at, offset);
    for (const py::object& value : distinct) {
        py::object cutoff = G["get_cutoff_in_minutes_and_seconds"](value);
        std::vector<int64_t> profile;
        bool profiled = false;
        Tiling grid;
        if (on_grid && table != NOT_READABLE && own_tiles.hold(G) && tiling_at(cutoff, step, offset, period, grid)) {
            if (table == UNREAD)
                table = study_rows(G["DataFrame"], count_data, missing_jobs_info, truth(a[6]), truth(a[7]), step, rows)
                            ? READ
                            : NOT_READABLE;
            if (table == READ) {
                py::gil_scoped_release nogil;
                profiled = delay_profile(rows, grid, profile);
            }
        }
        if (profiled) {
            shares.push_back(cumulative_shares(profile, value));
        } else {
            if (!tile_parameters)
                tile_parameters = parameters_with_frequency(G["AnalysisParameters"], parameters, frequency);
            std::vector<py::object> matrix = unpack(
                G["get_matrix_for_tiles"](py::arg("analysis_parameters") = tile_parameters,
                                          py::arg("missing_jobs_info") = missing_jobs_info, py::arg("cutoff") = cutoff,
                                          py::arg("count_data") = count_data,
                                          py::arg("exclude_event_affected_by_missing_jobs") = a[6],
                                          py::arg("exclude_event_affected_by_late_jobs") = a[7]),
                2);
            shares.push_back(cumulative_shares(matrix[0], value));
        }
        period_max = std::max(period_max, shares.back().size());
    }

    // The results table: time since the window ends, then one column per
    // cutoff, everything landed (1) past the end of its own shares.
    step = as_int64("granularity", granularity);
    carray<int64_t> seconds = new_array<int64_t>(static_cast<py::ssize_t>(period_max));
    int64_t* s = seconds.mutable_data();
    for (size_t k = 0; k < period_max; ++k) s[k] = sub(mul(static_cast<int64_t>(k + 1), step), period);
    py::dict columns;
    columns["seconds since window ends"] = seconds;
    std::vector<py::str> names;
    for (size_t i = 0; i < distinct.size(); ++i) {
        carray<double> column = new_array<double>(static_cast<py::ssize_t>(period_max));
        double* y = column.mutable_data();
        std::fill(y, y + period_max, 1.0);
        std::copy(shares[i].begin(), shares[i].end(), y);
        names.emplace_back("% landed for feature cutoff at " + text(distinct[i]) + " s");
        columns[names.back()] = column;
    }
    py::object results = G["pd"].attr("DataFrame")(columns);

    // For each cutoff and threshold: the first time at which that share has
    // landed.  Every share array ends at exactly 1.0, so each is reached.
    py::list landing_thresholds;
    for (size_t i = 0; i < distinct.size(); ++i) {
        const std::vector<double>& share = shares[i];
        for (double threshold : thresholds) {
            size_t k = 0;
            while (k < share.size() && !(share[k] >= threshold)) ++k;
            const int64_t landed = k < share.size() ? s[k] : s[share.size() - 1];
            landing_thresholds.append(py::make_tuple(distinct[i], py::float_(threshold * 100), py::int_(landed)));
        }
    }

    Chart chart = new_chart(10, 8);
    py::object x = results["seconds since window ends"];
    for (const py::str& name : names) chart.ax.attr("plot")(x, results[name], py::arg("label") = name);
    chart.ax.attr("axvline")(py::arg("linewidth") = 4, py::arg("color") = "r");
    percent_y_axis(chart.fig);
    chart.ax.attr("set_ylabel")("% data landed");
    chart.ax.attr("set_xlabel")("seconds since feature cutoff");
    std::string title = "Time for events of a feature tile of " + text(frequency) + " s to land";
    if (names.size() >= 2) {
        chart.ax.attr("legend")();
        title += ".";
    } else {
        title += " (feature cutoff: " + text(distinct[0]) + " s).";
    }
    chart.ax.attr("set_title")(title);
    py::object png = png_text(chart.fig);

    return G["EventLandingTimeResult"](py::arg("results") = results, py::arg("plot") = png,
                                       py::arg("thresholds") = landing_thresholds, py::arg("warnings") = warnings);
}

// --- Record-age chart of affected jobs --------------------------------------

// Records per age over the rows given, indexed by "record_age".
py::object counts_by_age(py::handle rows) {
    py::dict sum;
    sum["COUNTS"] = "sum";
    py::list by;
    by.append("record_age");
    return rows.attr("groupby")(by).attr("agg")(sum);
}

// frame[column] = value.  Through the bound method, which holds a reference
// to the frame as the interpreter's own evaluation stack does, so that
// pandas' chained-assignment check sees the plain assignment this is.
void set_column(py::handle frame, const std::string& column, py::handle value) {
    frame.attr("__setitem__")(column, value);
}

// count_per_time[column] = the records per age of the rows given, 0 where
// they have none.
void assign_group(py::handle count_per_time, const char* column, py::handle count_data, py::handle rows_mask) {
    py::object rows = count_data[rows_mask];
    set_column(count_per_time, column, py::object(counts_by_age(rows))["COUNTS"]);
    py::object missing = py::object(count_per_time[column]).attr("isnull")();
    count_per_time.attr("loc")[py::make_tuple(missing, column)] = 0;
}

py::object generate_affected_jobs_record_age(Bound& a) {
    py::handle count_data = a[0], missing_jobs_info = a[1];
    py::object affected_jobs = missing_jobs_info.attr("affected_jobs_index");
    py::object jobs_after_missing = missing_jobs_info.attr("jobs_after_missing_jobs_index");
    py::object creation_index = count_data["CREATION_INDEX"];

    py::object count_per_time = counts_by_age(count_data);
    assign_group(count_per_time, "counts_affected", count_data, creation_index.attr("isin")(affected_jobs));
    py::object not_affected =
        G["np"].attr("isin")(jobs_after_missing, affected_jobs, py::arg("invert") = true);
    py::object non_affected_jobs = jobs_after_missing[not_affected];
    assign_group(count_per_time, "counts_non_affected", count_data, creation_index.attr("isin")(non_affected_jobs));
    py::object others = op::sub(op::sub(py::object(count_per_time["COUNTS"]), py::object(count_per_time["counts_affected"])),
                                py::object(count_per_time["counts_non_affected"]));
    set_column(count_per_time, "counts_others", others);
    count_per_time.attr("reset_index")(py::arg("inplace") = true);
    py::list by;
    by.append("record_age");
    count_per_time.attr("sort_values")(py::arg("by") = by, py::arg("inplace") = true);
    for (const char* group : {"others", "affected", "non_affected"}) {
        py::object counts = count_per_time[("counts_" + std::string(group)).c_str()];
        set_column(count_per_time, "cumulated_pct_" + std::string(group),
                   op::truediv(counts.attr("cumsum")(), counts.attr("sum")()));
    }

    py::object ages = py::object(count_per_time["record_age"]).attr("tolist")();
    auto series = [&](const char* share, const char* label) {
        return G["PlotSeriesData"](py::arg("x") = ages, py::arg("y") = py::object(count_per_time[share]).attr("tolist")(),
                                   py::arg("label") = label);
    };
    py::list lines;
    if (py::len(affected_jobs) > 0) lines.append(series("cumulated_pct_affected", "jobs affected by missing jobs"));
    lines.append(series("cumulated_pct_non_affected", "jobs non affected by missing jobs"));
    lines.append(series("cumulated_pct_others", "normal jobs"));
    return G["PlotData"](py::arg("series") = lines, py::arg("xlabel") = "age of records", py::arg("ylabel") = "%",
                         py::arg("title") = "Cumulative distribution of records age");
}

// --- Late data per blind spot -----------------------------------------------

py::object generate_late_data_per_blind_spot(Bound& a) {
    py::object allowance = to_float(a[7]);
    check_int("optimal_blind_spot", a[1]);
    check_int("frequency", a[2]);
    check_int("job_time_modulo_frequency", a[3]);
    const std::vector<double> thresholds = thresholds_for(checked_allowance(allowance));
    py::handle results = a[0];

    // For each threshold, the first blind spot whose late share is within it.
    py::object late_column = results["pct_late_data"];
    py::object blind_spots = results["blind_spot"];
    const carray<double> late = float_values(late_column);
    const double* pct = late.data();
    const size_t n = static_cast<size_t>(late.size());
    py::list blind_spot_thresholds;
    for (double threshold : thresholds) {
        const double tolerated = 1.0 - threshold;
        size_t i = 0;
        while (i < n && !(pct[i] <= tolerated)) ++i;
        py::float_ percent(threshold * 100);
        if (i == n) raise_value_error("No blind spot in results reaches " + text(percent) + " % of data on time");
        blind_spot_thresholds.append(
            py::make_tuple(percent, blind_spots.attr("iloc")[py::int_(static_cast<py::ssize_t>(i))]));
    }

    // Rows up to the first without late data, and at most four after it.
    size_t max_row = n;
    for (size_t i = 0; i < n; ++i)
        if (pct[i] == 0.0) {
            max_row = std::min(n, i + 5);
            break;
        }

    Chart chart = new_chart(10, 8);
    const auto drawn = static_cast<py::ssize_t>(max_row);
    chart.ax.attr("plot")(positional_head(blind_spots, drawn), positional_head(late_column, drawn));
    chart.ax.attr("axvline")(py::arg("x") = a[1]);
    percent_y_axis(chart.fig);
    chart.ax.attr("set_ylabel")("% of late data");
    chart.ax.attr("set_xlabel")("blind spot allowance in seconds");
    std::string warning_text;
    if (truth(a[5])) {
        warning_text = "EXCLUDES EVENTS AFFECTED BY MISSING JOBS ";
        if (truth(a[6]) && !a[4].is_none()) warning_text += "AND LATE JOBS";
        warning_text += "\n";
    }
    chart.ax.attr("set_title")(warning_text + "% of late data in function of blind spot allowance in seconds \n" +
                               "for feature job time every " + text(a[2]) + " s at " + text(a[3]) + " s \n");
    return py::make_tuple(blind_spot_thresholds, png_text(chart.fig));
}

// --- Backtest chart ---------------------------------------------------------

// share * 100 rounded as the interpreter rounds a float, in its text form.
std::string percentage_text(py::handle share, int places) {
    py::float_ percent(PyFloat_AS_DOUBLE(share.ptr()) * 100);
    return text(percent.attr("__round__")(places));
}

py::object generate_backtest_plot(Bound& a) {
    py::object total_pct_late_data = to_float(a[4]);
    py::object pct_incomplete_jobs = to_float(a[5]);
    check_int("frequency", a[1]);
    check_int("job_time_modulo_frequency", a[2]);
    check_int("blind_spot", a[3]);
    py::handle late_series = a[0];

    Chart chart = new_chart(10, 8);
    chart.ax.attr("plot")(late_series["job_date"], late_series["pct_late_data"]);
    percent_y_axis(chart.fig);
    chart.ax.attr("set_ylabel")("% of late data");
    chart.ax.attr("set_xlabel")("feature job date");
    chart.ax.attr("set_title")("History of late data for feature job setting:\nPeriod = " + text(a[1]) +
                               " s / Offset = " + text(a[2]) + " s / Blind spot = " + text(a[3]) +
                               " s\nTotal % of late data = " + percentage_text(total_pct_late_data, 5) +
                               " %\n% of jobs with incomplete data = " + percentage_text(pct_incomplete_jobs, 3) +
                               " %");
    return png_text(chart.fig);
}

}  // namespace

PYBIND11_MODULE(plots, m) {
    G.bind(m);
    m.doc() = "\nPlots generation\n";

    import_from(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    m.attr("base64") = py::module_::import("base64");
    m.attr("BytesIO") = py::module_::import("io").attr("BytesIO");
    m.attr("np") = numpy();
    m.attr("npt") = py::module_::import("numpy.typing");
    py::module_ pandas = py::module_::import("pandas");
    m.attr("pd") = pandas;
    m.attr("DataFrame") = pandas.attr("DataFrame");
    m.attr("Figure") = py::module_::import("matplotlib.figure").attr("Figure");
    m.attr("Axes") = py::module_::import("matplotlib.axes").attr("Axes");
    m.attr("mtick") = py::module_::import("matplotlib.ticker");
    import_from(m, "tidewell.feature_job_analysis.schema",
                {"AnalysisParameters", "EventLandingTimeResult", "HistogramData", "MissingJobsInfo", "PlotData",
                 "PlotSeriesData"});
    import_from(m, "tidewell.feature_job_analysis.tiles", {"get_matrix_for_tiles"});
    own_tiles.bind(py::module_::import("tidewell.feature_job_analysis.tiles"));
    import_from(m, "tidewell.feature_job_analysis.util",
                {"get_cutoff_in_minutes_and_seconds", "round_job_time_modulo_frequency"});

    annotate(def(m, "fig_to_png_base64", nullptr, {arg("fig")}, fig_to_png_base64),
             {{"fig", "Figure"}, {"return", "str"}});
    annotate(def(m, "plot_histogram", nullptr, {arg("hist_data")}, plot_histogram),
             {{"hist_data", "Optional[HistogramData]"}, {"return", "Optional[str]"}});
    annotate(def(m, "plot", nullptr, {arg("plot_data")}, plot),
             {{"plot_data", "Optional[PlotData]"}, {"return", "Optional[str]"}});
    annotate(def(m, "generate_wh_intervals_histogram", nullptr,
                 {arg("count_per_creation_date"), arg("stats_on_wh_jobs"), arg("exclude_missing_jobs", py::bool_(false))},
                 generate_wh_intervals_histogram),
             {{"count_per_creation_date", "DataFrame"},
              {"stats_on_wh_jobs", "Dict[str, Any]"},
              {"exclude_missing_jobs", "bool"},
              {"return", "Optional[HistogramData]"}});
    annotate(def(m, "generate_wh_job_time_modulo_frequency", nullptr,
                 {arg("count_per_creation_date"), arg("stats_on_wh_jobs")}, generate_wh_job_time_modulo_frequency),
             {{"count_per_creation_date", "DataFrame"},
              {"stats_on_wh_jobs", "Dict[str, Any]"},
              {"return", "HistogramData"}});
    annotate(def(m, "generate_time_for_events_to_land", nullptr,
                 {arg("feature_cutoffs_modulo_frequency"), arg("frequency"), arg("count_data"),
                  arg("analysis_parameters"), arg("missing_jobs_info"), arg("late_data_allowance"),
                  arg("exclude_event_affected_by_missing_jobs", py::bool_(false)),
                  arg("exclude_event_affected_by_late_jobs", py::bool_(false))},
                 generate_time_for_events_to_land),
             {{"feature_cutoffs_modulo_frequency", "List[int]"},
              {"frequency", "int"},
              {"count_data", "DataFrame"},
              {"analysis_parameters", "AnalysisParameters"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"late_data_allowance", "float"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"return", "EventLandingTimeResult"}});
    annotate(def(m, "generate_affected_jobs_record_age", nullptr, {arg("count_data"), arg("missing_jobs_info")},
                 generate_affected_jobs_record_age),
             {{"count_data", "DataFrame"}, {"missing_jobs_info", "MissingJobsInfo"}, {"return", "PlotData"}});
    annotate(def(m, "generate_late_data_per_blind_spot", nullptr,
                 {arg("results"), arg("optimal_blind_spot"), arg("frequency"), arg("job_time_modulo_frequency"),
                  arg("late_job_index"), arg("exclude_event_affected_by_missing_jobs"),
                  arg("exclude_event_affected_by_late_jobs"), arg("late_data_allowance")},
                 generate_late_data_per_blind_spot),
             {{"results", "pd.DataFrame"},
              {"optimal_blind_spot", "int"},
              {"frequency", "int"},
              {"job_time_modulo_frequency", "int"},
              {"late_job_index", "Optional[npt.NDArray[Any]]"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"late_data_allowance", "float"},
              {"return", "Tuple[List[Tuple[float, int]], str]"}});
    annotate(def(m, "generate_backtest_plot", nullptr,
                 {arg("late_series"), arg("frequency"), arg("job_time_modulo_frequency"), arg("blind_spot"),
                  arg("total_pct_late_data"), arg("pct_incomplete_jobs")},
                 generate_backtest_plot),
             {{"late_series", "DataFrame"},
              {"frequency", "int"},
              {"job_time_modulo_frequency", "int"},
              {"blind_spot", "int"},
              {"total_pct_late_data", "float"},
              {"pct_incomplete_jobs", "float"},
              {"return", "str"}});
}
