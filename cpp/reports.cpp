// tidewell.feature_job_analysis.reports: the findings of an analysis written
// as the HTML fragments of the report sections.
//
// Values are written in the interpreter's own text forms (str of the value),
// durations are split with the interpreter's divmod and truth rules, so ints,
// floats and NumPy scalars read exactly as they would in Python.  Fragments
// are assembled from Python str pieces, never re-encoded.  The chart
// functions and this module's own helpers are found by their module-global
// names at each call.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/imports.hpp"
#include "common/object.hpp"
#include "common/unpack.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

// Embedded chart: PNG base64 text as an image data URI.
constexpr const char* CHART_OPEN = "<div><img src=\"data:image/png;base64, ";
constexpr const char* CHART_CLOSE = "\" /></div>";

// Returns the interpreter's str() of the value, so 3 writes "3", 2.0 writes "2.0" and True writes
// "True".
py::object text_of(py::handle v) { return owned(PyObject_Str(v.ptr())); }

using tw::compare;
// Wraps the C++ number as a Python int and applies a rich comparison (Py_GT, Py_EQ and so on), so
// Python rules hold: 1.0 compared with Py_GT against 1 is false.
bool compare(py::handle a, long long b, int op) { return tw::compare(a, py::int_(b), op); }

// Subscripts the mapping with a Python str key, so a dict with a missing key raises KeyError at
// the point of use.
py::object item(py::handle map, const char* key) { return map[py::str(key)]; }

// The caller's table and column names, made inert for HTML (&, <, >, " and
// ') by the standard library's html.escape.
py::object html_escaped(py::handle value) { return py::module_::import("html").attr("escape")(text_of(value)); }

// A fragment: str pieces appended in order and joined once.
class Fragment {
public:
    // C text is turned into a Python str piece; no encoding step happens later.
    Fragment& operator<<(const char* text) {
        pieces_.append(py::str(text));
        return *this;
    }
    // A value in its text form.
    Fragment& operator<<(py::handle value) {
        pieces_.append(text_of(value));
        return *this;
    }
    // Counts from length() are written as Python ints, so 3 reads "3".
    Fragment& operator<<(Py_ssize_t n) { return *this << py::int_(n); }

    // The chart markup around a PNG text, written whatever the text is.
    Fragment& chart(py::handle png, bool leading_line_break = false) {
        // The optional line break goes before the image markup, not inside it.
        if (leading_line_break) *this << "\n";
        return *this << CHART_OPEN << png << CHART_CLOSE;
    }
    // The chart markup only when there is a chart (a true value).
    Fragment& chart_if_any(py::handle png) { return truth(png) ? chart(png) : *this; }

    // Every piece is a str, from a C literal or from str(), so one "".join builds the whole
    // fragment.
    py::object str() const { return py::str("").attr("join")(pieces_); }

private:
    py::list pieces_;
};

// Reaches duration_prettified through the module global, so whatever the module holds under that
// name at call time is used.
py::object prettified(py::handle seconds) { return G["duration_prettified"](seconds); }

// A timestamp floored to `unit` ("us", "h").
py::object floored(py::handle timestamp, const char* unit) { return timestamp.attr("floor")(unit); }

// Lines of timestamps given as integer nanoseconds since the epoch, floored
// to whole microseconds, joined with line breaks.
py::object timestamp_lines(py::handle entries) {
    py::list lines;
    // Each integer becomes a pandas Timestamp read as nanoseconds and is floored to microseconds.
    // An entry ending in 1500 ns keeps 1 µs and drops the trailing 500 ns.
    for (py::handle entry : entries) lines.append(text_of(floored(G["pd"].attr("Timestamp")(entry), "us")));
    return py::str("\n").attr("join")(lines);
}

// --- Durations --------------------------------------------------------------

std::vector<py::object> divmod(py::handle a, long long b) {
    // Python divmod gives the floor quotient and the remainder. unpack expects exactly two items,
    // for example divmod(125.5, 60) gives (2.0, 5.5).
    return unpack(op::divmod(a, py::int_(b)), 2);
}

// Adds "s" only when the value compares greater than 1. So 2 gives "2 hours", while 1 and 0.5 stay
// singular ("1 hour", "0.5 second").
py::object pluralize(py::handle value, py::handle unit) {
    check_str("unit", unit);
    Fragment f;
    f << value << " " << unit;
    if (compare(value, 1, Py_GT)) f << "s";
    return f.str();
}

// Splits seconds into hours, minutes and seconds with two divmods. For 3725:
// divmod(3725,60)=(62,5) and divmod(62,60)=(1,2), giving "1 hour 2 minutes 5 seconds". Zero parts
// are dropped by truth, so 3600 gives "1 hour" and 0 gives "". Hours are not split further, so
// 90000 gives "25 hours". A float input keeps float parts: 90.0 gives "1.0 minute 30.0 seconds".
py::object duration_prettified(Bound& a) {
    std::vector<py::object> m = divmod(a[0], 60);
    std::vector<py::object> h = divmod(m[0], 60);
    const py::object& hours = h[0];
    const py::object& minutes = h[1];
    const py::object& seconds = m[1];
    py::list parts;
    if (truth(hours)) parts.append(pluralize(hours, py::str("hour")));
    if (truth(minutes)) parts.append(pluralize(minutes, py::str("minute")));
    if (truth(seconds)) parts.append(pluralize(seconds, py::str("second")));
    return py::str(" ").attr("join")(parts);
}

// A whole number of minutes is written as minutes, otherwise as seconds. 120 gives "2 min", 0
// gives "0 min" and 90 gives "90 s". The int() around the true division drops the ".0", so the
// output never reads "2.0 min".
py::object duration_format(Bound& a) {
    py::handle t = a[0];
    check_int("time_in_s", t);
    py::int_ sixty(60);
    Fragment f;
    if (compare(op::mod(t, sixty), 0, Py_EQ)) {
        f << op::to_int(op::truediv(t, sixty)) << " min";
    } else {
        f << t << " s";
    }
    return f.str();
}

// An empty list yields "", so callers can prepend the result unconditionally. PyUnicode_Join needs
// str items. ["a","b"] becomes the warning div holding <li>a</li><li>b</li>.
py::object get_warnings(Bound& a) {
    py::handle warnings = a[0];
    check_list("warnings", warnings);
    if (length(warnings) == 0) return py::str("");
    Fragment f;
    f << "<div class=\"warning\">WARNING(S):<ul><li>"
      << owned(PyUnicode_Join(py::str("</li><li>").ptr(), warnings.ptr())) << "</li></ul></div>";
    return f.str();
}

// --- Warehouse jobs -----------------------------------------------------------

py::object generate_warehouse_jobs_report(Bound& a) {
    // Positions follow the argument order registered for this function at module init.
    py::handle analysis_date = a[0], analysis_start = a[1], exclude_late_job = a[2];
    py::handle parameters = a[3], stats = a[4], plots = a[5];
    check_dict("stats_on_wh_jobs", stats);
    // Each helper re-reads and re-escapes on every use. A missing key or attribute raises where
    // the helper is first called.
    auto name = [&] { return html_escaped(parameters.attr("event_table_name")); };
    auto best_estimate = [&] { return item(item(stats, "job_frequency"), "best_estimate"); };
    auto job_time = [&](const char* key) { return item(item(stats, "job_time_modulo_frequency"), key); };
    auto interval = [&](const char* key) { return item(item(stats, "job_interval"), key); };

    Fragment f;
    // Timestamps are floored to microseconds. Interval statistics are written in their raw text
    // form, followed by " s".
    f << "The analysis is for the event table: " << name() << "\nThe analysis period starts at "
      << floored(analysis_start, "us") << " and ends at " << floored(analysis_date, "us")
      << "\nThe column used for the event timestamp is " << html_escaped(parameters.attr("event_timestamp_column"))
      << "\nThe column used for the record creation timestamp for " << name() << " is "
      << html_escaped(parameters.attr("creation_date_column")) << "\n\nSTATISTICS ON TIME BETWEEN " << name()
      << " RECORDS CREATIONS\n- Average time is " << interval("avg") << " s\n- Median time is "
      << interval("median") << " s\n- Lowest time is " << interval("min") << " s\n- Largest time is "
      << interval("max") << " s\nbased on a total of " << item(stats, "jobs_count")
      << " unique record creation timestamps.\n\n";

    // The histogram call's result is written only when it is a true value.
    f.chart_if_any(G["plot_histogram"](plots.attr("wh_intervals_hist")));

    // Equality with the str "high" decides the branch. Any other confidence value leads to the "NO
    // BEST ESTIMATE" text.
    if (compare(item(item(stats, "job_frequency"), "confidence"), py::str("high"), Py_EQ)) {
        f << "The BEST ESTIMATE FOR " << name() << " UPDATE FREQUENCY is every " << prettified(best_estimate())
          << "\n\n";
        if (compare(item(stats, "missing_jobs_count"), 0, Py_GT))
            f << "The longer time between record creations are due to " << item(stats, "missing_jobs_count")
              << " MISSING UPDATES.\n\n";
        // Needs both more than 100 missing updates and a best estimate of at most 10. With 150
        // missing and an estimate of 5 the sentence is added; with an estimate of 11 it is not.
        if (compare(item(stats, "missing_jobs_count"), 100, Py_GT) && compare(best_estimate(), 10, Py_LE))
            f << "As " << name() << " updates period is high, this is probably due to a lack of data to process.\n\n";
    } else {
        f << "NO BEST ESTIMATE HAS BEEN FOUND. " << name() << " UPDATE FREQUENCY is probably higher than "
          << prettified(best_estimate()) << "\n\n";
    }

    // This depends only on the missing-job count, not on the confidence branch above.
    if (compare(item(stats, "missing_jobs_count"), 0, Py_GT))
        f.chart_if_any(G["plot_histogram"](plots.attr("wh_intervals_exclude_missing_jobs_hist")));

    py::object starts = job_time("starts");
    py::object ends = job_time("ends");
    // When starts is at or before ends, the update window lies inside one cycle. Otherwise it
    // wraps, and the start is given as the time before the cycle end. With period 3600, starts
    // 3500 and ends 200, delta_before is 100: "starts 1 minute 40 seconds before the end of each 1
    // hour and ends 3 minutes 20 seconds after".
    if (compare(starts, ends, Py_LE)) {
        f << name() << " UPDATE TIME starts " << prettified(starts) << " and ends " << prettified(ends)
          << " after the start of each " << prettified(best_estimate()) << "\n\n";
    } else {
        py::object delta_before = op::sub(best_estimate(), starts);
        f << name() << " UPDATE TIME starts " << prettified(delta_before) << " before the end of each "
          << prettified(best_estimate()) << " and ends " << prettified(ends) << " after\n\n";
    }

    // The count picks the grammar: 1 gives "JOB is", any larger count gives "JOBS are".
    const Py_ssize_t late = length(item(stats, "late_jobs"));
    if (late > 0) {
        f << "WARNING:\n" << late << " " << (late == 1 ? "JOB is " : "JOBS are ")
          << "found to have run LATE in relation with other jobs.\n\n";
        // late_jobs entries are read as nanosecond timestamps, one per line.
        f << "The late jobs are:\n" << timestamp_lines(item(stats, "late_jobs")) << "\n\n";
        f << "WITHOUT THE LATE JOBS, " << name() << " updates ends " << prettified(job_time("ends_wo_late"))
          << " after the start of each " << prettified(best_estimate()) << "\n\n ";
        // The flag only changes which closing text follows, and whether the missing-jobs-excluded
        // histogram is written here.
        if (truth(exclude_late_job)) {
            f.chart_if_any(G["plot_histogram"](plots.attr("wh_intervals_exclude_missing_jobs_hist")));
            f << "By setting the parameter exclude_late_job to True, you chose to exclude the late jobs from the "
                 "analysis.\nThis ASSUMES SUCH LATE JOBS ARE NOT EXPECTED TO HAPPEN IN THE FUTURE again.\n";
        } else {
            f << "If you believe this won't repeat in the future, you can rerun the analysis by \nsetting the "
                 "parameter exclude_late_job to True\n";
        }
    }

    // A missing job-time chart is left out, like the interval charts.
    f.chart_if_any(G["plot_histogram"](plots.attr("wh_job_time_modulo_frequency_hist")));
    return f.str();
}

// --- Feature job setting recommendation ----------------------------------------

bool has_entries(py::handle stats, const char* key) { return length(item(stats, key)) > 0; }

// blind_spot_buffer must pass check_int. The remaining values are read from the analysis result.
py::object generate_feature_job_setting_recommendation_report(Bound& a) {
    py::handle blind_spot_buffer = a[0], exclude_late_job = a[1], result = a[2];
    check_int("blind_spot_buffer", blind_spot_buffer);
    py::object stats = result.attr("stats_on_wh_jobs");
    // Both flags are computed once, from the stats dict of the result.
    const bool has_late_jobs = has_entries(stats, "late_jobs");
    const bool has_affected_jobs = has_entries(stats, "affected_jobs");
    py::object setting = result.attr("recommended_feature_job_setting");
    // True only when the caller excluded late jobs, some late jobs exist and no affected jobs
    // exist. The opening line and the closing reminder use this same test, so they appear together
    // or not at all.
    auto late_jobs_left_out = [&] { return truth(exclude_late_job) && has_late_jobs && !has_affected_jobs; };

    Fragment f;
    if (late_jobs_left_out()) f << "WITHOUT THE LATE JOBS,\n";
    f << "The RECOMMENDED BLIND SPOT setting is " << setting.attr("blind_spot") << " s\n";
    // The buffer sentence is skipped when the buffer equals 0.
    if (compare(blind_spot_buffer, 0, Py_NE)) f << "It includes a buffer of " << blind_spot_buffer << " s.\n";
    f << "\nIn SUMMARY, the recommended FEATUREJOB DEFAULT setting is:\nperiod: " << setting.attr("period")
      << "\noffset: " << setting.attr("offset") << "\nblind_spot: " << setting.attr("blind_spot")
      << "\n\nThe resulting FEATURE CUTOFF offset is " << setting.attr("feature_cutoff_modulo_frequency") << " s.";
    if (late_jobs_left_out())
        f << "AS A REMINDER, the recommendation is done WITHOUT the impact of the LATE JOBS.\nIf a late job happens "
             "in the future, this could lead to features computed on severely incomplete data such as here.\n";
    return f.str();
}

// --- Job frequency recommendation ----------------------------------------------

py::object generate_job_frequency_recommendation_report(Bound& a) {
    py::handle exclude_late_job = a[0], missing_jobs_info = a[1], parameters = a[2], result = a[3], plots = a[4];
    // Re-reads the stats attribute on each use.
    auto stats = [&] { return result.attr("stats_on_wh_jobs"); };

    Fragment f;
    // Unlike the setting report, this preface ignores affected jobs.
    if (truth(exclude_late_job) && has_entries(stats(), "late_jobs")) f << "WITHOUT THE LATE JOBS,\n";
    f << "The RECOMMENDED FEATURE JOB FREQUENCY is " << prettified(parameters.attr("job_time_modulo_frequency"))
      << " after the start of each " << prettified(parameters.attr("frequency")) << ".\n";
    py::object job_time_buffer = parameters.attr("job_time_buffer");
    // A buffer that is 0 or None, or otherwise false, adds no sentence.
    if (truth(job_time_buffer)) f << "This includes a buffer of " << job_time_buffer << " s to allow for late jobs.\n";

    py::object best_estimate = item(item(stats(), "job_frequency"), "best_estimate");
    // lowest_period is the larger of the best estimate and 60. An estimate of 30 gives 60 and an
    // estimate of 300 gives 300. With frequency 3600 and estimate 300, the text suggests "every
    // 300 s".
    py::object lowest_period = compare(best_estimate, 60, Py_GT) ? best_estimate : py::int_(60);
    if (compare(parameters.attr("frequency"), lowest_period, Py_GT))
        f << "The feature job period can be higher and be equal to every " << lowest_period
          << " s or one of its multiples.\nTo set a higher period for the analysis, you can set it as an argument "
             "of the analysis.\n";

    py::object affected = item(stats(), "affected_jobs");
    // Both counts are taken before any text is written, so a missing attribute raises before the
    // fragment is built.
    const Py_ssize_t after_missing = length(missing_jobs_info.attr("jobs_after_missing_jobs_index"));
    const Py_ssize_t affected_count = length(affected);
    if (affected_count > 0) {
        py::object lines = timestamp_lines(affected);
        f << "\nWARNING:\n" << affected_count
          << " JOBS appear to have recorded late records from missing jobs.\nTo measure the IMPACT ON THE "
             "RECOMMENDATION, the optimal blind spot is computed with and without those jobs.\n";
        // The record-age chart, drawn by the module's plot function, is written only when it is a
        // true value.
        f.chart_if_any(G["plot"](plots.attr("affected_jobs_record_age")));
        f << "Those jobs are: \n" << lines << "\n\nPLEASE CHECK IF THOSE ACCIDENTS ARE EXPECTED IN THE FUTURE\n";
    } else if (after_missing != 0) {
        f << "\nThe " << after_missing
          << " jobs that occurred after missing jobs don't seem to have processed significantly older records.\n";
    }
    return f.str();
}

// --- Blind spot searches ----------------------------------------------------------

// The share of late data as a percentage, rounded to 4 places: float
// rounding is correctly rounded, ties to even.
py::object late_percentage(py::handle share) {
    // Multiplies by 100 as a float and rounds to 4 places, so a share of 0.5 writes "50.0".
    py::object pct = op::to_float(op::mul(share, py::int_(100)));
    return pct.attr("__round__")(4);
}

// The sentence, threshold lines and chart of one search result.
void add_search_lines(Fragment& f, const char* lead_in, py::handle result) {
    // The lines are built in their own fragment and appended as one str.
    Fragment lines;
    lines << lead_in << result.attr("optimal_blind_spot") << " s to keep late data at less than "
          << late_percentage(result.attr("pct_late_data")) << " %\nSearch for optimal blind spot\n";
    bool first = true;
    // Each threshold must unpack into exactly two items: a percentage and a blind spot in seconds.
    // Lines are separated by "\n" with no trailing break.
    for (py::handle element : result.attr("thresholds")) {
        std::vector<py::object> pair = unpack(element, 2);
        if (!first) lines << "\n";
        first = false;
        lines << "- blind spot for " << pair[0] << " % of events to land: " << pair[1] << " s";
    }
    // The chart is written whatever the plot value is, after its own leading line break.
    lines.chart(result.attr("plot"), true);
    f << lines.str();
}

// Warnings come first, and are empty text when there are none.
py::object generate_blind_spot_search_report(Bound& a) {
    py::handle result = a[0];
    Fragment f;
    f << G["get_warnings"](result.attr("warnings"));
    add_search_lines(f, "The OPTIMAL BLIND SPOT setting is ", result);
    return f.str();
}

// Writes up to two search sections: first the one without affected jobs, then the one over all
// events. Each is written only when its result is a true value.
py::object generate_blind_spot_searches_report(Bound& a) {
    py::handle exclude_late_job = a[0], analysis_result = a[1];
    py::object stats = analysis_result.attr("stats_on_wh_jobs");
    const bool has_late_jobs = has_entries(stats, "late_jobs");
    const bool has_affected_jobs = has_entries(stats, "affected_jobs");

    Fragment f;
    py::object without_affected = analysis_result.attr("blind_spot_search_exc_missing_jobs_result");
    if (truth(without_affected)) {
        f << G["get_warnings"](without_affected.attr("warnings"));
        f << "WITHOUT THE JOB AFFECTED BY MISSING JOBS";
        // " AND THE LATE JOBS" is added only when late jobs were excluded and some exist.
        if (truth(exclude_late_job) && has_late_jobs) f << " AND THE LATE JOBS";
        add_search_lines(f, ",\nThe OPTIMAL BLIND SPOT setting would have been ", without_affected);
    }
    py::object all_events = analysis_result.attr("blind_spot_search_result");
    if (truth(all_events)) {
        // Affected jobs take precedence over the late-jobs preface. With neither, the section has
        // no preface.
        if (has_affected_jobs) f << "BUT WITH THE JOBS AFFECTED BY MISSING JOBS,\n";
        else if (truth(exclude_late_job) && has_late_jobs) f << "WITHOUT THE LATE JOBS,\n";
        f << G["get_warnings"](all_events.attr("warnings"));
        add_search_lines(f, "The OPTIMAL BLIND SPOT setting is ", all_events);
    }
    return f.str();
}

// --- Event landing time -------------------------------------------------------------

py::object generate_event_landing_time_report(Bound& a) {
    py::handle result = a[0];
    Fragment f;
    f << G["get_warnings"](result.attr("warnings"));
    // Starting from None makes the first cutoff open a heading. Runs of consecutive triples with
    // the same cutoff share one heading. For (60,90,5), (60,99,12), (120,90,3), the output has
    // headings for 60 and 120, with two lines under 60.
    py::object last_cutoff = py::none();
    for (py::handle element : result.attr("thresholds")) {
        // Each threshold must unpack into exactly three items: cutoff, percentage and time.
        std::vector<py::object> triple = unpack(element, 3);
        const py::object& cutoff = triple[0];
        if (compare(cutoff, last_cutoff, Py_NE)) {
            f << "\nFor a feature cutoff at " << cutoff << " s:\n";
            last_cutoff = cutoff;
        }
        f << "- time for " << triple[1] << " % of events to land: " << triple[2] << " s\n";
    }
    // The chart follows the last threshold line, whatever the plot value is.
    f.chart(result.attr("plot"));
    return f.str();
}

// --- Backtest -----------------------------------------------------------------------

py::object generate_backtest_report(Bound& a) {
    py::handle setting = a[0], result = a[1];
    Fragment f;
    f << "For the feature job setting: \n- Period = " << setting.attr("period") << " s / Offset = "
      << setting.attr("offset") << " s / Blind spot = " << setting.attr("blind_spot") << " s\n";
    // Zero issues gives the all-on-time sentence and no chart. A count of 1 reads "feature job."
    // and 2 or more reads "feature jobs."
    if (truth(result.attr("job_with_issues_count"))) {
        f << "The backtest found that new records would have failed to be processed on time by "
          << result.attr("job_with_issues_count") << " "
          << (compare(result.attr("job_with_issues_count"), 1, Py_GT) ? "feature jobs." : "feature job.");
        f.chart(result.attr("plot"));
    } else {
        f << "The backtest found that all records would have been processed on time.";
    }
    return f.str();
}

// --- Summary ------------------------------------------------------------------------

// The length of the update window within the cycle, rounded to 3 places: a
// window that wraps past the end of the cycle (ends before it starts) gains
// one period.
py::object update_window(py::handle start, py::handle end, py::handle period) {
    // The window length is end minus start, plus one period when negative. Start 3500, end 200 and
    // period 3600 give -3300+3600=300; start 100 and end 400 give 300 directly.
    py::object length = op::sub(end, start);
    if (compare(length, 0, Py_LT)) length = op::add(length, period);
    // Uses Python's built-in round to 3 places.
    return py::module_::import("builtins").attr("round")(length, 3);
}

py::object generate_summary_report(Bound& a) {
    py::handle analysis_date = a[0], analysis_start = a[1], result = a[2];
    py::object stats = result.attr("stats_on_wh_jobs");
    py::object detected_frequency = item(item(stats, "job_frequency"), "best_estimate");
    py::object start = item(item(stats, "job_time_modulo_frequency"), "starts");
    py::object end = item(item(stats, "job_time_modulo_frequency"), "ends");
    // The detected frequency serves as the cycle period when the window wraps.
    py::object duration = update_window(start, end, detected_frequency);
    const Py_ssize_t affected_jobs = length(item(stats, "affected_jobs"));
    const Py_ssize_t late_jobs = length(item(stats, "late_jobs"));
    py::object setting = result.attr("recommended_feature_job_setting");
    py::object recommended_frequency = setting.attr("period");
    py::object recommended_start = setting.attr("offset");
    py::object recommended_blindspot = setting.attr("blind_spot");

    Fragment f;
    // Timestamps here are floored to the hour, not to the microsecond.
    f << "Key findings:<ul><li>Based on the past records created from " << floored(analysis_start, "h") << " to "
      << floored(analysis_date, "h") << ", the table is regularly updated " << prettified(start)
      << " after the start of each " << prettified(detected_frequency) << " within a " << prettified(duration)
      << " interval. ";
    // Affected jobs take precedence. One affected job gives "At least 1 job failure has been
    // detected." Two late jobs and no affected jobs give "No job failure and 2 late jobs have been
    // detected."
    if (affected_jobs == 0) {
        if (late_jobs != 0)
            f << "No job failure and " << late_jobs << " late job" << (late_jobs >= 2 ? "s" : "")
              << " have been detected.";
        else
            f << "No job failure or late job has been detected.";
    } else {
        f << "At least " << affected_jobs << " job failure" << (affected_jobs < 2 ? " has" : "s have")
          << " been detected.";
    }
    f << "</li><li>The features computation jobs are recommended to be scheduled after the table updates "
         "completion and be set "
      << prettified(recommended_start) << " after the start of each " << prettified(recommended_frequency)
      << ".</li><li>Based on the analysis of the records latency, the blind_spot parameter used to determine the "
         "window of the features aggregation is recommended to be set at "
      << recommended_blindspot << " s.</li></ul>";
    f << "The recommended Default Feature Job setting is:<ul><li>period: " << recommended_frequency
      << " s</li><li>offset: " << recommended_start << " s</li><li>blind_spot: " << recommended_blindspot
      << " s</li></ul>";
    return f.str();
}

}  // namespace

// G is bound first so that later G["..."] lookups see this module's globals.
PYBIND11_MODULE(reports, m) {
    G.bind(m);
    m.doc() = "\nReport sections of the feature job analysis\n";

    // The typing names become module globals, alongside the annotation strings such as "Dict[str,
    // Any]".
    import_from(m, "typing", {"Any", "Dict", "List", "Union"});
    // pandas is held as the global pd, which timestamp_lines reads through G.
    m.attr("pd") = py::module_::import("pandas");
    // plot and plot_histogram are module globals looked up at each report call, so rebinding them
    // on the module changes the charts.
    import_from(m, "tidewell.feature_job_analysis.plots", {"plot", "plot_histogram"});
    import_from(m, "tidewell.feature_job_analysis.schema",
                {"AnalysisParameters", "AnalysisPlots", "AnalysisResult", "BacktestResult", "BlindSpotSearchResult",
                 "EventLandingTimeResult", "FeatureJobSetting", "MissingJobsInfo"});

    // The order of the arg list fixes the positions that the implementing function reads through
    // a[0], a[1] and so on. annotate attaches the annotation strings per name, with "return"
    // giving the result type.
    annotate(def(m, "generate_warehouse_jobs_report", nullptr,
                 {arg("analysis_date"), arg("analysis_start"), arg("exclude_late_job"), arg("analysis_parameters"),
                  arg("stats_on_wh_jobs"), arg("analysis_plots")},
                 generate_warehouse_jobs_report),
             {{"analysis_date", "pd.Timestamp"},
              {"analysis_start", "pd.Timestamp"},
              {"exclude_late_job", "bool"},
              {"analysis_parameters", "AnalysisParameters"},
              {"stats_on_wh_jobs", "Dict[str, Any]"},
              {"analysis_plots", "AnalysisPlots"},
              {"return", "str"}});
    annotate(def(m, "generate_feature_job_setting_recommendation_report", nullptr,
                 {arg("blind_spot_buffer"), arg("exclude_late_job"), arg("analysis_result")},
                 generate_feature_job_setting_recommendation_report),
             {{"blind_spot_buffer", "int"},
              {"exclude_late_job", "bool"},
              {"analysis_result", "AnalysisResult"},
              {"return", "str"}});
    annotate(def(m, "generate_job_frequency_recommendation_report", nullptr,
                 {arg("exclude_late_job"), arg("missing_jobs_info"), arg("analysis_parameters"),
                  arg("analysis_result"), arg("analysis_plots")},
                 generate_job_frequency_recommendation_report),
             {{"exclude_late_job", "bool"},
              {"missing_jobs_info", "MissingJobsInfo"},
              {"analysis_parameters", "AnalysisParameters"},
              {"analysis_result", "AnalysisResult"},
              {"analysis_plots", "AnalysisPlots"},
              {"return", "str"}});
    // The report functions reach get_warnings through its module-global name, so it must stay
    // registered under that name.
    annotate(def(m, "get_warnings", nullptr, {arg("warnings")}, get_warnings),
             {{"warnings", "List[str]"}, {"return", "str"}});
    annotate(def(m, "generate_blind_spot_search_report", nullptr, {arg("blind_spot_search_result")},
                 generate_blind_spot_search_report),
             {{"blind_spot_search_result", "BlindSpotSearchResult"}, {"return", "str"}});
    annotate(def(m, "generate_blind_spot_searches_report", nullptr, {arg("exclude_late_job"), arg("analysis_result")},
                 generate_blind_spot_searches_report),
             {{"exclude_late_job", "bool"}, {"analysis_result", "AnalysisResult"}, {"return", "str"}});
    annotate(def(m, "generate_event_landing_time_report", nullptr, {arg("event_landing_time_result")},
                 generate_event_landing_time_report),
             {{"event_landing_time_result", "EventLandingTimeResult"}, {"return", "str"}});
    annotate(def(m, "generate_backtest_report", nullptr, {arg("feature_job_setting"), arg("backtest_result")},
                 generate_backtest_report),
             {{"feature_job_setting", "FeatureJobSetting"}, {"backtest_result", "BacktestResult"}, {"return", "str"}});
    annotate(def(m, "duration_format", nullptr, {arg("time_in_s")}, duration_format),
             {{"time_in_s", "int"}, {"return", "str"}});
    // prettified reaches this function through the module global, so every report duration goes
    // through this registration.
    annotate(def(m, "duration_prettified", nullptr, {arg("time_in_s")}, duration_prettified),
             {{"time_in_s", "Union[int, float]"}, {"return", "str"}});
    annotate(def(m, "generate_summary_report", nullptr,
                 {arg("analysis_date"), arg("analysis_start"), arg("analysis_result")}, generate_summary_report),
             {{"analysis_date", "pd.Timestamp"},
              {"analysis_start", "pd.Timestamp"},
              {"analysis_result", "AnalysisResult"},
              {"return", "str"}});
}
