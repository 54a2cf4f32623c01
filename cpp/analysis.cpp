// tidewell.feature_job_analysis.analysis: the public entry of the system.
//
// create_feature_job_settings_analysis runs one whole analysis of an event
// table and returns a FeatureJobSettingsAnalysisResult, which keeps the five
// records of the analysis, converts to and from its map form, renders the
// HTML report through templates/report.html, and re-runs a backtest, a blind
// spot search or an event landing time study with other settings.
//
// Every collaborator (pipeline, charts, report sections, records) is read
// from this module's namespace when it is used, so a replaced attribute is
// honoured on the next call.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/awaitable.hpp"
#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/object.hpp"
#include "common/textfile.hpp"
#include "common/unpack.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

// Bound to the module object as the very first act of PYBIND11_MODULE, so every G[name] in this
// file looks up an attribute that the module initialiser sets, or one that a caller later
// replaces.
Globals G;

// Used only as the logger's name when the module loads.
constexpr const char* MODULE_NAME = "tidewell.feature_job_analysis.analysis";
// One spelling serves three uses: make_class creates the class under it, analyse finds it again
// through G, and the annotations use it as a return type.
constexpr const char* RESULT_CLASS = "FeatureJobSettingsAnalysisResult";
// Message of the HighUpdateFrequencyError that guard_and_prepare raises.
constexpr const char* TOO_FREQUENT = "Update frequency of event dataset is too high for analysis to be performed.";
// Distinct creation timestamps per day above which a table is not analysed
// (one every 10 seconds on average).
constexpr long MAX_UNIQUE_CREATION_DATES_PER_DAY = 8640;

// The five records of a result, in the order of the constructor and of the
// map form, each with the record class that rebuilds it.
constexpr std::pair<const char*, const char*> RECORDS[] = {
    {"analysis_options", "AnalysisOptions"},
    {"analysis_parameters", "AnalysisParameters"},
    {"analysis_data", "AnalysisData"},
    {"analysis_result", "AnalysisResult"},
    {"analysis_plots", "AnalysisPlots"},
};

// An argument that must be exactly a float, or None: an int is refused.
void check_optional_exact_float(const char* name, py::handle v) {
    // PyFloat_CheckExact refuses int and any float subclass. So 5 is reported through
    // raise_incorrect_type, while 5.0 and None pass.
    if (!v.is_none() && !PyFloat_CheckExact(v.ptr())) raise_incorrect_type(name, "float", v);
}

// ------------------------------------------------------------ the result

py::object result_init(Bound& a) {
    // a[0] is self and a[1] to a[5] are the records. The signature registered for __init__ is
    // built from RECORDS, so these indices line up with it.
    py::object self = a[0];
    // The i + 1 skips self. For example, i = 2 stores a[3] as analysis_data.
    for (size_t i = 0; i < std::size(RECORDS); ++i) py::setattr(self, RECORDS[i].first, a[i + 1]);
    return py::none();
}

// Each record class rebuilds its own part from the entry under its key. A key absent from data
// fails in the lookup, before cls is called, so no half-built result is returned.
py::object result_from_dict(Bound& a) {
    py::object cls = a[0];
    py::object data = a[1];
    check_dict("data", data);
    py::dict records;
    for (const auto& [key, record] : RECORDS) records[key] = G[record].attr("from_dict")(data[py::str(key)]);
    // Calling cls rather than the module's class lets a subclass rebuild as itself. The keywords
    // match the __init__ parameters because both come from RECORDS.
    return cls(**records);
}

// The map form has one entry per record, made by that record's own dict(). It uses the same keys
// that from_dict reads back.
py::object result_dict(Bound& a) {
    py::object self = a[0];
    py::dict out;
    for (const auto& [key, record] : RECORDS) out[key] = self.attr(key).attr("dict")();
    return out;
}

// The report template: read whole, as text, from the package's templates
// directory on every rendering; the file is closed once the template exists.
py::object load_report_template() {
    // The path is resolved next to the feature_job_analysis package's __file__, looked up through
    // G. Replacing that attribute therefore moves where the template is read from.
    py::object path = G["os"].attr("path");
    py::object directory = path.attr("dirname")(G["feature_job_analysis"].attr("__file__"));
    py::object template_path = path.attr("join")(directory, "templates", "report.html");
    // The file is read on every call, so an edit to report.html shows on the next render without
    // reloading the module.
    return with_text_file(template_path, "utf-8",
                          [](py::object file_obj) { return G["Template"](file_obj.attr("read")()); });
}

// The types are checked before the template is read, so a bad title or sections value fails
// without touching the file.
py::object result_render_report(Bound& a) {
    py::object self = a[0], title = a[1], sections = a[2];
    check_str("title", title);
    check_list("sections", sections);
    py::object template_ = load_report_template();
    py::object report = template_.attr("render")(py::arg("title") = title, py::arg("sections") = sections,
                                                 py::arg("analysis_parameters") = self.attr("analysis_parameters"));
    // Every run of white space that ends a line becomes one line feed.
    py::object re = G["re"];
    // Under MULTILINE, $ also matches before each line feed, and \s also matches line feeds. So "a
    // \n\n\nb" becomes "a\n\nb": trailing blanks go and a run of blank lines shrinks to one.
    py::object tidy = re.attr("sub")(R"(\s+$)", "\n", report, py::arg("flags") = re.attr("MULTILINE"));
    // White space at the very end is first cut to one line feed and then another is added. A
    // report ending in white space therefore ends in exactly two line feeds, and one ending in
    // text ends in one.
    return tidy + py::str("\n");
}

// Builds a ReportSection from a fixed title and a generator's output. Both are passed by keyword.
py::object section(const char* title, py::object description) {
    return G["ReportSection"](py::arg("title") = title, py::arg("description") = std::move(description));
}

// Wraps one section in a list and goes through self.render_report, so a render_report overridden
// on a subclass also serves the re-runs.
py::object render_one(py::handle self, const char* report_title, py::object one_section) {
    py::list sections;
    sections.append(std::move(one_section));
    return self.attr("render_report")(py::arg("title") = report_title, py::arg("sections") = sections);
}

// Builds seven sections in a fixed order, each from the stored records only. Nothing is recomputed
// and the dataset is not queried.
py::object result_to_html(Bound& a) {
    py::object self = a[0];
    G["logger"].attr("debug")("Generating Report for Analysis");
    py::object options = self.attr("analysis_options");
    py::object parameters = self.attr("analysis_parameters");
    py::object data = self.attr("analysis_data");
    py::object results = self.attr("analysis_result");
    py::object plots = self.attr("analysis_plots");
    // Read once and passed to the first four section generators. They report differently when late
    // jobs were left out of the analysis.
    py::object exclude_late_job = options.attr("exclude_late_job");

    py::list sections;
    sections.append(section(
        "Warehouse Jobs Statistics",
        G["generate_warehouse_jobs_report"](
            py::arg("analysis_date") = options.attr("analysis_date"),
            py::arg("analysis_start") = options.attr("analysis_start"), py::arg("exclude_late_job") = exclude_late_job,
            py::arg("analysis_parameters") = parameters, py::arg("stats_on_wh_jobs") = results.attr("stats_on_wh_jobs"),
            py::arg("analysis_plots") = plots)));
    sections.append(section(
        "Job Frequency Recommendation",
        G["generate_job_frequency_recommendation_report"](
            py::arg("exclude_late_job") = exclude_late_job,
            py::arg("missing_jobs_info") = data.attr("missing_jobs_info"), py::arg("analysis_parameters") = parameters,
            py::arg("analysis_result") = results, py::arg("analysis_plots") = plots)));
    sections.append(section("Blind Spot Search",
                            G["generate_blind_spot_searches_report"](py::arg("exclude_late_job") = exclude_late_job,
                                                                     py::arg("analysis_result") = results)));
    sections.append(section("Feature Job Setting Recommendation",
                            G["generate_feature_job_setting_recommendation_report"](
                                py::arg("exclude_late_job") = exclude_late_job,
                                py::arg("blind_spot_buffer") = parameters.attr("blind_spot_buffer"),
                                py::arg("analysis_result") = results)));
    // This generator takes the landing time result positionally, unlike the other generators.
    sections.append(section("Feature Tiles Event Landing Time",
                            G["generate_event_landing_time_report"](results.attr("event_landing_time_result"))));
    // Uses the recommended setting, which is the one analyse backtested. The section therefore
    // matches the stored backtest_result.
    sections.append(section("Backtest Result", G["generate_backtest_report"](
                                                   py::arg("feature_job_setting") =
                                                       results.attr("recommended_feature_job_setting"),
                                                   py::arg("backtest_result") = results.attr("backtest_result"))));
    sections.append(section("Summary", G["generate_summary_report"](
                                           py::arg("analysis_date") = options.attr("analysis_date"),
                                           py::arg("analysis_start") = options.attr("analysis_start"),
                                           py::arg("analysis_result") = results)));
    // Dispatches through self.attr, so a subclass's render_report is used here as well.
    return self.attr("render_report")(py::arg("title") = "Feature Job Setting Analysis",
                                      py::arg("sections") = sections);
}

// ------------------------------------------------------------- re-runs

py::object result_backtest(Bound& a) {
    // The setting is passed on unchecked. The backtest reuses the stored count data and
    // missing-jobs info, so the event table is not read again.
    py::object self = a[0], setting = a[1];
    py::object data = self.attr("analysis_data");
    py::object backtest_result =
        G["run_backtest"](py::arg("feature_job_setting") = setting,
                          py::arg("analysis_parameters") = self.attr("analysis_parameters"),
                          py::arg("missing_jobs_info") = data.attr("missing_jobs_info"),
                          py::arg("count_data") = data.attr("count_data"));
    py::object description = G["generate_backtest_report"](py::arg("feature_job_setting") = setting,
                                                           py::arg("backtest_result") = backtest_result);
    // The report title and the section title are both "Backtest Result".
    py::object report = render_one(self, "Backtest Result", section("Backtest Result", description));
    // Returns the raw backtest result and the rendered HTML together.
    return py::make_tuple(backtest_result, report);
}

// The period and the allowance of a re-run: each checked as given, then
// taken from the stored analysis when it tests false, and the replacement
// checked alike.
std::pair<py::object, py::object> rerun_defaults(py::handle self, py::object frequency, py::object allowance) {
    // Because the fallback below is a truth test, 0 and 0.0 are replaced too, not only None. For
    // example, frequency = 0 runs at the stored analysis frequency.
    check("frequency", Kind::OptInt, frequency);
    check_optional_exact_float("late_data_allowance", allowance);
    if (!truth(frequency)) {
        frequency = self.attr("analysis_parameters").attr("frequency");
        // The stored value goes through the same check. A stored frequency that is not an int, or
        // not None, raises here rather than inside the callee.
        check("frequency", Kind::OptInt, frequency);
    }
    if (!truth(allowance)) {
        allowance = self.attr("analysis_options").attr("late_data_allowance");
        // Under the exact-float rule, a stored allowance held as an int would be refused at this
        // point.
        check_optional_exact_float("late_data_allowance", allowance);
    }
    return {frequency, allowance};
}

// Argument order of both re-runs with flags: the late-jobs flag comes
// first, then the missing-jobs flag; the callees get each by name.
enum RerunArg { R_SELF, R_FIRST, R_FREQUENCY, R_ALLOWANCE, R_EXCLUDE_LATE, R_EXCLUDE_MISSING };

// The indices follow RerunArg, whose order must stay equal to the vector rerun_params builds at
// load time: self, first, frequency, allowance, late flag, missing flag.
py::object result_plot_time_for_events_to_land(Bound& a) {
    py::object self = a[R_SELF], cutoffs = a[R_FIRST];
    // Only the cutoff list is checked here. The two flags reach the callee as given.
    check_list("feature_cutoffs_modulo_frequency", cutoffs);
    auto [frequency, allowance] = rerun_defaults(self, a[R_FREQUENCY], a[R_ALLOWANCE]);
    py::object data = self.attr("analysis_data");
    // Unlike the landing study in analyse, this one forwards both exclusion flags. The caller can
    // therefore drop events hit by missing jobs.
    py::object landing = G["generate_time_for_events_to_land"](
        py::arg("feature_cutoffs_modulo_frequency") = cutoffs, py::arg("frequency") = frequency,
        py::arg("count_data") = data.attr("count_data"), py::arg("analysis_parameters") = self.attr("analysis_parameters"),
        py::arg("missing_jobs_info") = data.attr("missing_jobs_info"), py::arg("late_data_allowance") = allowance,
        py::arg("exclude_event_affected_by_missing_jobs") = a[R_EXCLUDE_MISSING],
        py::arg("exclude_event_affected_by_late_jobs") = a[R_EXCLUDE_LATE]);
    py::object description = G["generate_event_landing_time_report"](landing);
    // The report title adds "Result" to the section title.
    py::object report = render_one(self, "Feature Tiles Event Landing Time Result",
                                   section("Feature Tiles Event Landing Time", description));
    return py::make_tuple(landing, report);
}

// What a blind spot search that leaves out the events of jobs affected by
// missing jobs reports when no job was affected: there is nothing to leave
// out, so there is no search.
constexpr const char* NO_ABNORMAL_JOB =
    "No job has been found abnormal: no warehouse job was affected by a missing job, so no event is left out and "
    "there is no search to report.";

// Re-runs the search at a job time of the caller's choosing. The frequency and allowance are
// filled in by rerun_defaults when they test false.
py::object result_search_optimal_blind_spot(Bound& a) {
    py::object self = a[R_SELF], job_time = a[R_FIRST];
    check_int("job_time_modulo_frequency", job_time);
    auto [frequency, allowance] = rerun_defaults(self, a[R_FREQUENCY], a[R_ALLOWANCE]);
    py::object data = self.attr("analysis_data");
    py::object search = G["run_search_optimal_blind_spot"](
        py::arg("job_time_modulo_frequency") = job_time, py::arg("frequency") = frequency,
        py::arg("late_data_allowance") = allowance, py::arg("analysis_parameters") = self.attr("analysis_parameters"),
        py::arg("missing_jobs_info") = data.attr("missing_jobs_info"), py::arg("count_data") = data.attr("count_data"),
        py::arg("exclude_event_affected_by_missing_jobs") = a[R_EXCLUDE_MISSING],
        py::arg("exclude_event_affected_by_late_jobs") = a[R_EXCLUDE_LATE]);
    // A None search never reaches generate_blind_spot_search_report. The fixed text takes its
    // place, and None is still returned as the first element.
    py::object description =
        search.is_none() ? py::object(py::str(NO_ABNORMAL_JOB)) : G["generate_blind_spot_search_report"](search);
    py::object report =
        render_one(self, "Optimal Blind Spot Search Result", section("Blind Spot Search", description));
    return py::make_tuple(search, report);
}

// ------------------------------------------------------- the entry point

// The run's state (see common/awaitable.hpp): the arguments, then what the
// steps produce.
enum Slot {
    // The values index the state vector, so their order must equal the list built in
    // create_feature_job_settings_analysis. The first eight are the arguments in signature order.
    DATASET, DATE, LENGTH, MIN_PERIOD, EXCLUDE_LATE_JOB, BUFFER, JOB_TIME_BUFFER, ALLOWANCE,
    // These three start as None and are filled by the steps: DATE_FETCHED by analysis_date, START
    // and OPTIONS by options_and_ratio.
    DATE_FETCHED, START, OPTIONS,
};

// Reads a slot by name. Writes elsewhere index s with the enum directly.
py::object slot(State& s, Slot i) { return s[static_cast<size_t>(i)]; }

// Step 1: the analysis date, fetched only when none (nor any true value) is given.
Next analysis_date(State& s, py::object) {
    // A date that tests false counts as absent, just like None.
    const bool given = truth(slot(s, DATE));
    // Recorded for the next step. That step receives either the fetched timestamp or a carried
    // value, and needs to know which.
    s[DATE_FETCHED] = py::bool_(!given);
    // With a given date nothing is awaited, and options_and_ratio leaves DATE unchanged because
    // DATE_FETCHED is false.
    if (given) return carry();
    return await_(slot(s, DATASET).attr("get_latest_timestamp")());
}

// Steps 2 to 4: the window, the options, and the question how often the
// table is updated.
Next options_and_ratio(State& s, py::object latest) {
    py::object pd = G["pd"];
    if (truth(slot(s, DATE_FETCHED)))
        s[DATE] = pd.attr("to_datetime")(latest, py::arg("utc") = true).attr("tz_localize")(py::none());
    py::object date = slot(s, DATE);
    // The length is in seconds. The default 2419200 gives a 28-day window, since 2419200 / 86400 =
    // 28.
    py::object span = pd.attr("to_timedelta")(slot(s, LENGTH), py::arg("unit") = "s");
    // The window ends at the analysis date. With the default length, START is that date minus 28
    // days.
    s[START] = op::sub(date, span);
    // Built before the ratio query so that every later step reads the window and settings from
    // this one record.
    s[OPTIONS] = G["AnalysisOptions"](
        py::arg("analysis_date") = date, py::arg("analysis_start") = slot(s, START),
        py::arg("analysis_length") = slot(s, LENGTH), py::arg("min_featurejob_period") = slot(s, MIN_PERIOD),
        py::arg("exclude_late_job") = slot(s, EXCLUDE_LATE_JOB),
        py::arg("job_time_buffer_setting") = slot(s, JOB_TIME_BUFFER),
        py::arg("blind_spot_buffer_setting") = slot(s, BUFFER), py::arg("late_data_allowance") = slot(s, ALLOWANCE));
    // The ratio covers exactly the window just computed.
    return await_(slot(s, DATASET).attr("get_unique_creation_date_ratio")(py::arg("analysis_date") = date,
                                                                          py::arg("analysis_start") = slot(s, START)));
}

// Step 4 (the guard) and step 5: the data, read back through the options.
Next guard_and_prepare(State& s, py::object ratio) {
    // 8640 is 86400 seconds per day divided by 10.
    py::int_ limit(MAX_UNIQUE_CREATION_DATES_PER_DAY);
    // Compared through Python's rich comparison, so any numeric ratio works. A negative return
    // means the comparison itself raised.
    const int above = PyObject_RichCompareBool(ratio.ptr(), limit.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    // The comparison is strict. A ratio of 8640 is analysed, while 8641 stops the run before any
    // data is prepared.
    if (above) {
        // The error class is the one made at load time and found through G.
        PyErr_SetObject(G["HighUpdateFrequencyError"].ptr(), py::str(TOO_FREQUENT).ptr());
        throw py::error_already_set();
    }
    // prepare_data is given the values stored in the options, so the data matches what the result
    // will report as its options.
    py::object options = slot(s, OPTIONS);
    return await_(G["prepare_data"](
        py::arg("exclude_late_job") = options.attr("exclude_late_job"),
        py::arg("min_featurejob_period") = options.attr("min_featurejob_period"),
        py::arg("blind_spot_buffer_setting") = options.attr("blind_spot_buffer_setting"),
        py::arg("job_time_buffer_setting") = options.attr("job_time_buffer_setting"),
        py::arg("analysis_date") = options.attr("analysis_date"),
        py::arg("analysis_start") = options.attr("analysis_start"), py::arg("event_dataset") = slot(s, DATASET)));
}

// One blind spot search of the analysis at the parameters' job time.
py::object analysis_search(const py::object& parameters, const py::object& data, const py::object& options,
                           bool exclude_missing) {
    // A kwargs dict lets the missing-jobs flag be left out entirely, so the callee's own default
    // applies when exclude_missing is false.
    py::kwargs kwargs;
    // The job time and frequency come from the prepared parameters, not from the options the
    // caller gave.
    kwargs["job_time_modulo_frequency"] = parameters.attr("job_time_modulo_frequency");
    kwargs["frequency"] = parameters.attr("frequency");
    kwargs["analysis_parameters"] = parameters;
    kwargs["missing_jobs_info"] = data.attr("missing_jobs_info");
    kwargs["count_data"] = data.attr("count_data");
    kwargs["late_data_allowance"] = options.attr("late_data_allowance");
    kwargs["exclude_event_affected_by_late_jobs"] = options.attr("exclude_late_job");
    if (exclude_missing) kwargs["exclude_event_affected_by_missing_jobs"] = py::bool_(true);
    return G["run_search_optimal_blind_spot"](**kwargs);
}

// Steps 6 to 13: everything after the data runs at once.
Next analyse(State& s, py::object prepared) {
    // The awaited value must unpack into three items: parameters, data and warehouse job
    // statistics, in that order.
    std::vector<py::object> triple = unpack(prepared, 3);
    py::object parameters = triple[0], data = triple[1], stats = triple[2];
    py::object options = slot(s, OPTIONS);
    py::object frequency = parameters.attr("frequency");

    // Both searches use the same job time, frequency and late-job flag. They differ only in
    // whether events hit by missing jobs are left out.
    py::object search_exc_missing = analysis_search(parameters, data, options, true);
    py::object search = analysis_search(parameters, data, options, false);
    // Mirrors an assert: a search that tests false raises a bare AssertionError. The
    // recommendation below reads optimal_blind_spot from it.
    if (!truth(search)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object setting = G["get_recommended_job_settings"](
        py::arg("frequency") = frequency,
        py::arg("job_time_modulo_frequency") = parameters.attr("job_time_modulo_frequency"),
        py::arg("optimal_blind_spot") = search.attr("optimal_blind_spot"),
        py::arg("blind_spot_buffer") = parameters.attr("blind_spot_buffer"));
    // The landing study gets a single cutoff, the one from the recommended setting.
    py::list cutoffs;
    cutoffs.append(setting.attr("feature_cutoff_modulo_frequency"));
    // No missing-jobs flag is passed, so the callee's default applies here.
    py::object landing = G["generate_time_for_events_to_land"](
        py::arg("feature_cutoffs_modulo_frequency") = cutoffs, py::arg("frequency") = frequency,
        py::arg("count_data") = data.attr("count_data"), py::arg("analysis_parameters") = parameters,
        py::arg("missing_jobs_info") = data.attr("missing_jobs_info"),
        py::arg("late_data_allowance") = options.attr("late_data_allowance"),
        py::arg("exclude_event_affected_by_late_jobs") = options.attr("exclude_late_job"));
    // Backtests the recommendation just made, on the same count data and missing-jobs info.
    py::object backtest = G["run_backtest"](py::arg("feature_job_setting") = setting,
                                            py::arg("analysis_parameters") = parameters,
                                            py::arg("missing_jobs_info") = data.attr("missing_jobs_info"),
                                            py::arg("count_data") = data.attr("count_data"));
    // The ordinary search is stored as blind_spot_search_result, and the one that leaves out
    // missing jobs goes beside it.
    py::object results = G["AnalysisResult"](
        py::arg("stats_on_wh_jobs") = stats, py::arg("recommended_feature_job_setting") = setting,
        py::arg("blind_spot_search_result") = search,
        py::arg("blind_spot_search_exc_missing_jobs_result") = search_exc_missing,
        py::arg("event_landing_time_result") = landing, py::arg("backtest_result") = backtest);
    // The plots take the finished AnalysisResult, so they must come after it is built.
    py::object plots = G["generate_plots"](py::arg("count_data") = data.attr("count_data"),
                                           py::arg("count_per_creation_date") = data.attr("count_per_creation_date"),
                                           py::arg("missing_jobs_info") = data.attr("missing_jobs_info"),
                                           py::arg("analysis_result") = results);
    // result(...) ends the run with the module's result class, found through G, built from the
    // five records.
    return result(G[RESULT_CLASS](py::arg("analysis_options") = options, py::arg("analysis_parameters") = parameters,
                                  py::arg("analysis_data") = data, py::arg("analysis_result") = results,
                                  py::arg("analysis_plots") = plots));
}

// The order must equal the parameter list given to async_def in the module initialiser.
enum EntryArg { E_DATASET, E_DATE, E_LENGTH, E_MIN_PERIOD, E_EXCLUDE_LATE, E_BUFFER, E_JOB_TIME_BUFFER, E_ALLOWANCE };

// These checks run before the run object is built, so none of the steps starts on bad arguments.
py::object create_feature_job_settings_analysis(Bound& a) {
    // The value to_float returns, not the raw argument, is what enters the state and so the
    // options.
    py::object allowance = to_float(a[E_ALLOWANCE]);
    check_int("analysis_length", a[E_LENGTH]);
    check_int("min_featurejob_period", a[E_MIN_PERIOD]);
    check_int("blind_spot_buffer_setting", a[E_BUFFER]);
    // The initial state holds the eight arguments in Slot order and three None placeholders. The
    // four steps run in this order.
    return coroutine("create_feature_job_settings_analysis",
                     {a[E_DATASET], a[E_DATE], a[E_LENGTH], a[E_MIN_PERIOD], a[E_EXCLUDE_LATE], a[E_BUFFER],
                      a[E_JOB_TIME_BUFFER], allowance, py::none(), py::none(), py::none()},
                     {analysis_date, options_and_ratio, guard_and_prepare, analyse});
}

// ------------------------------------------------------------- loading

void bind_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    // Imports the source module at load, so a missing name fails when this module is imported, not
    // when it is used.
    py::module_ source = py::module_::import(module);
    // Each name becomes a plain module attribute. Replacing it later is seen through G.
    for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace

PYBIND11_MODULE(analysis, m) {
    // Must come before any attribute is set or looked up. The logger line below already calls
    // get_logger through m.
    G.bind(m);
    m.doc() = "Feature Job Settings analysis";

    bind_names(m, "typing", {"Any", "Dict", "List", "Literal", "Optional", "Tuple", "Union"});
    m.attr("os") = py::module_::import("os");
    m.attr("re") = py::module_::import("re");
    m.attr("pd") = py::module_::import("pandas");
    bind_names(m, "jinja2", {"Template"});
    bind_names(m, "pandas", {"Timestamp"});
    bind_names(m, "tidewell", {"feature_job_analysis"});
    bind_names(m, "tidewell.feature_job_analysis.core",
               {"generate_plots", "get_recommended_job_settings", "prepare_data", "run_backtest",
                "run_search_optimal_blind_spot"});
    bind_names(m, "tidewell.feature_job_analysis.database", {"EventDataset"});
    bind_names(m, "tidewell.feature_job_analysis.plots", {"generate_time_for_events_to_land"});
    bind_names(m, "tidewell.feature_job_analysis.reports",
               {"generate_backtest_report", "generate_blind_spot_search_report",
                "generate_blind_spot_searches_report", "generate_event_landing_time_report",
                "generate_feature_job_setting_recommendation_report", "generate_job_frequency_recommendation_report",
                "generate_summary_report", "generate_warehouse_jobs_report"});
    bind_names(m, "tidewell.feature_job_analysis.schema",
               {"AnalysisData", "AnalysisOptions", "AnalysisParameters", "AnalysisPlots", "AnalysisResult",
                "BacktestResult", "BlindSpotSearchResult", "EventLandingTimeResult", "FeatureJobSetting",
                "ReportSection"});
    bind_names(m, "tidewell.logging", {"get_logger"});

    // Created once at load, under the module's dotted name.
    m.attr("logger") = m.attr("get_logger")(MODULE_NAME);

    // The exception class derives from the built-in Exception only.
    py::tuple exception_base = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
    make_class(m, "HighUpdateFrequencyError", exception_base,
               "Analysis not possible due to dataset being updated with overly high frequency");

    // The result class has no bases. Its behaviour comes from the methods attached below.
    py::object cls = make_class(m, RESULT_CLASS, py::tuple(), "Feature job settings analysis result");
    // The parameter list after self is generated from RECORDS, keeping __init__'s order equal to
    // the one result_init indexes and from_dict fills.
    std::vector<Param> fields{arg("self")};
    for (const auto& record : RECORDS) fields.push_back(arg(record.first));
    annotate(method(cls, "__init__",
                    "Feature job settings analysis result.\n\nkwargs: Any\n    Additional keyword arguments",
                    fields, result_init, true),
             {{"analysis_options", "AnalysisOptions"},
              {"analysis_parameters", "AnalysisParameters"},
              {"analysis_data", "AnalysisData"},
              {"analysis_result", "AnalysisResult"},
              {"analysis_plots", "AnalysisPlots"},
              {"kwargs", "Any"},
              {"return", "None"}});
    annotate(classmethod(cls, "from_dict", "Rebuild an analysis result from its map form.",
                         {arg("cls"), arg("data")}, result_from_dict),
             {{"data", "Dict[str, Any]"}, {"return", RESULT_CLASS}});
    annotate(method(cls, "dict", "Map form of the analysis result.", {arg("self")}, result_dict),
             {{"return", "Dict[str, Any]"}});
    annotate(method(cls, "render_report", "Render report sections through the report template.",
                    {arg("self"), arg("title"), arg("sections")}, result_render_report),
             {{"title", "str"}, {"sections", "List[ReportSection]"}, {"return", "str"}});
    annotate(method(cls, "to_html", "The HTML report of the analysis.", {arg("self")}, result_to_html),
             {{"return", "str"}});
    annotate(method(cls, "backtest", "Backtest a feature job setting on the analysed data.",
                    {arg("self"), arg("feature_job_setting")}, result_backtest, true),
             {{"feature_job_setting", "FeatureJobSetting"}, {"kwargs", "Any"}, {"return", "Tuple[BacktestResult, str]"}});
    // Defaults: frequency and allowance None, both flags False. The late-jobs flag sits before the
    // missing-jobs flag, matching RerunArg.
    auto rerun_params = [](const char* first) {
        return std::vector<Param>{arg("self"),
                                  arg(first),
                                  arg("frequency", py::none()),
                                  arg("late_data_allowance", py::none()),
                                  arg("exclude_event_affected_by_late_jobs", py::bool_(false)),
                                  arg("exclude_event_affected_by_missing_jobs", py::bool_(false))};
    };
    annotate(method(cls, "plot_time_for_events_to_land",
                    "Study the time for events to land at feature cutoffs of the caller's choosing.",
                    rerun_params("feature_cutoffs_modulo_frequency"), result_plot_time_for_events_to_land, true),
             {{"feature_cutoffs_modulo_frequency", "List[int]"},
              {"frequency", "Optional[int]"},
              {"late_data_allowance", "Optional[float]"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"kwargs", "Any"},
              {"return", "Tuple[EventLandingTimeResult, str]"}});
    annotate(method(cls, "search_optimal_blind_spot", "Search the optimal blind spot for a job time of the caller's choosing.",
                    rerun_params("job_time_modulo_frequency"), result_search_optimal_blind_spot, true),
             {{"job_time_modulo_frequency", "int"},
              {"frequency", "Optional[int]"},
              {"late_data_allowance", "Optional[float]"},
              {"exclude_event_affected_by_late_jobs", "bool"},
              {"exclude_event_affected_by_missing_jobs", "bool"},
              {"kwargs", "Any"},
              {"return", "Tuple[Optional[BlindSpotSearchResult], str]"}});

    // The defaults are a 28-day window (2419200 s), a 60-second minimum period, a buffer of 5, the
    // "auto" job time buffer and an allowance of 5e-05. They are used only when the caller omits
    // them.
    annotate(async_def(m, "create_feature_job_settings_analysis", "Run a feature job settings analysis of an event table.",
                       {arg("event_dataset"), arg("analysis_date", py::none()), arg("analysis_length", py::int_(2419200)),
                        arg("min_featurejob_period", py::int_(60)), arg("exclude_late_job", py::bool_(false)),
                        arg("blind_spot_buffer_setting", py::int_(5)), arg("job_time_buffer_setting", py::str("auto")),
                        arg("late_data_allowance", py::float_(5e-05))},
                       create_feature_job_settings_analysis, true),
             {{"event_dataset", "EventDataset"},
              {"analysis_date", "Optional[Timestamp]"},
              {"analysis_length", "int"},
              {"min_featurejob_period", "int"},
              {"exclude_late_job", "bool"},
              {"blind_spot_buffer_setting", "int"},
              {"job_time_buffer_setting", "Union[int, Literal['auto']]"},
              {"late_data_allowance", "float"},
              {"kwargs", "Any"},
              {"return", RESULT_CLASS}});
}
