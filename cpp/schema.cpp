// tidewell.feature_job_analysis.schema: the records an analysis passes
// between its steps and keeps in its result, and the JSON text forms of the
// tables, series and arrays inside them.
//
// Every record is one table for the engine of common/record.hpp.  What a
// record does beyond the common rules is a codec on one of its fields:
//   json / opt_json    a table, series or array held as JSON text (the
//                      optional one tests for None by identity)
//   nested / opt_nested  a nested record as its own map form (the optional
//                      one tests for truth, so an empty map reads as None)
//   nested_list        a list of nested records (PlotData.series)
//   array_pair         the histogram pair, kept as two lists
//   fallback_key       another key read when the field's own is absent
//                      (FeatureJobSetting's period and offset)
// Classes and functions are looked up as module globals when they run.
#include <pybind11/pybind11.h>

#include <string>

#include "common/checks.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/object.hpp"
#include "common/record.hpp"

namespace py = pybind11;
using namespace tw;
using record::Codec;
using record::Field;

namespace {

Globals G;

PyObject* numpy_encoder = nullptr;  // the class, for its super() call; kept for the process

[[noreturn]] void bare_assertion() {
    // Raised whether or not the interpreter runs with assertions disabled.
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------- JSON forms

py::object numpy_encoder_default(Bound& a) {
    py::handle self = a[0];
    py::handle obj = a[1];
    py::object np = G["np"];
    if (is_instance(obj, np.attr("integer"))) return op::to_int(obj);
    if (is_instance(obj, np.attr("floating"))) return op::to_float(obj);
    if (is_instance(obj, np.attr("ndarray"))) return obj.attr("tolist")();
    py::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(py::handle(numpy_encoder), self).attr("default")(obj);
}

// pandas' JSON writer takes the text form of every key it writes (the axis
// labels, and the keys of maps inside cells) without checking that the text
// exists and has a UTF-8 form, and crashes when it does not.  The keys are
// checked first, so such a table raises as its unencodable cell values do.
void check_key(py::handle key) {
    py::object text = owned(PyObject_Str(key.ptr()));
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) throw py::error_already_set();
}

// Whether the values of an axis or a column may be any object (not numbers,
// booleans or dates), and so have to be looked at one by one.
bool holds_objects(py::handle values) {
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    return kind.find_first_of("biufcmM") == std::string::npos;
}

void check_keys_in(py::handle value);

void check_table_keys(py::handle table, bool frame) {
    for (py::handle axis : table.attr("axes"))
        if (holds_objects(axis))
            for (py::handle label : axis.attr("tolist")()) check_key(label);
    py::object columns = frame ? py::object(py::list(table.attr("items")()))
                               : py::object(py::make_tuple(py::make_tuple(py::none(), table)));
    for (py::handle item : columns) {
        py::object column = item[py::int_(1)];
        if (holds_objects(column))
            for (py::handle cell : column.attr("tolist")()) check_keys_in(cell);
    }
}

void check_keys_in(py::handle value) {
    if (Py_EnterRecursiveCall(" while checking the keys of a table")) throw py::error_already_set();
    struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
    PyObject* o = value.ptr();
    if (PyDict_Check(o)) {
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            check_key(key);
            check_keys_in(item);
        }
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        for (py::handle item : value) check_keys_in(item);
    } else if (is_instance(value, G["pd"].attr("DataFrame"))) {
        check_table_keys(value, true);
    } else if (is_instance(value, G["pd"].attr("Series"))) {
        check_table_keys(value, false);
    } else if (is_instance(value, G["np"].attr("ndarray")) && holds_objects(value)) {
        check_keys_in(value.attr("tolist")());
    }
}

py::object to_json(Bound& a) {
    py::handle data = a[0];
    py::object pd = G["pd"];
    bool frame = is_instance(data, pd.attr("DataFrame"));
    if (frame || is_instance(data, pd.attr("Series"))) {
        check_table_keys(data, frame);
        return data.attr("to_json")();
    }
    if (!is_instance(data, G["np"].attr("ndarray"))) bare_assertion();
    return G["json"].attr("dumps")(data, py::arg("cls") = G["NumpyEncoder"]);
}

bool equals(py::handle a, py::handle b) { return truth(owned(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

py::object from_json(Bound& a) {
    py::handle data = a[0];
    py::handle output_type = a[1];
    check_str("data", data);
    py::object kinds = G["JsonDecoderOutputType"];
    if (equals(output_type, kinds.attr("DATAFRAME"))) {
        // Always parsed as JSON text from memory: read_json would take a text
        // that looks like a path or URL for a file to open or fetch.
        return G["pd"].attr("read_json")(G["io"].attr("StringIO")(data));
    }
    if (equals(output_type, kinds.attr("SERIES"))) return G["pd"].attr("Series")(G["json"].attr("loads")(data));
    if (!equals(output_type, kinds.attr("NDARRAY"))) bare_assertion();
    return G["np"].attr("array")(G["json"].attr("loads")(data));
}

// ------------------------------------------------------------------- codecs

// Field::arg of a JSON field names its JsonDecoderOutputType member.
py::object json_to(const Field&, py::handle value) { return G["to_json"](value); }
py::object decode(const Field& f, py::handle text) {
    return G["from_json"](text, G["JsonDecoderOutputType"].attr(f.arg));
}
py::object json_from(const Field& f, py::handle data) { return decode(f, record::item(data, f.name)); }
py::object opt_json_to(const Field& f, py::handle value) {
    return value.is_none() ? py::none() : json_to(f, value);
}
py::object opt_json_from(const Field& f, py::handle data) {
    py::object value = record::item(data, f.name);
    return value.is_none() ? value : decode(f, value);
}

// Field::arg of a nested record names its class.
py::object record_to(const Field&, py::handle value) { return value.attr("dict")(); }
py::object rebuild(const Field& f, py::handle form) { return G[f.arg].attr("from_dict")(form); }
py::object record_from(const Field& f, py::handle data) { return rebuild(f, record::item(data, f.name)); }
py::object opt_record_to(const Field& f, py::handle value) {
    return truth(value) ? record_to(f, value) : py::none();
}
py::object opt_record_from(const Field& f, py::handle data) {
    py::object value = record::item(data, f.name);
    return truth(value) ? rebuild(f, value) : py::none();
}

py::object record_list_to(const Field&, py::handle value) {
    py::list out;
    for (py::handle item : value) out.append(item.attr("dict")());
    return out;
}
py::object record_list_from(const Field& f, py::handle data) {
    py::object value = record::item(data, f.name);
    py::object from_dict = G[f.arg].attr("from_dict");
    py::list out;
    for (py::handle item : value) out.append(from_dict(item));
    return out;
}

// value[i], by subscription as the interpreter does it (a map keyed 0 and 1
// serves as well as a sequence).
py::object subscript(py::handle value, Py_ssize_t i) {
    py::int_ key(i);
    return owned(PyObject_GetItem(value.ptr(), key.ptr()));
}

// The histogram pair (counts, edges): kept as the two items' tolist(), or as
// given when either item has none.
py::object array_pair_store(py::handle value) {
    try {
        py::object first = subscript(value, 0).attr("tolist")();
        py::object second = subscript(value, 1).attr("tolist")();
        return py::make_tuple(first, second);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}
py::object array_pair_from(const Field& f, py::handle data) {
    py::object value = record::item(data, f.name);
    py::object array = G["np"].attr("array");
    py::object first = array(subscript(value, 0));
    py::object second = array(subscript(value, 1));
    return py::make_tuple(first, second);
}

// Field::arg names the key read when the field's own key is absent; with
// neither present the value is None (which the constructor then refuses).
py::object fallback_key_from(const Field& f, py::handle data) {
    for (const char* key : {f.name, f.arg}) {
        py::str k(key);
        int has = PySequence_Contains(data.ptr(), k.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return record::item(data, key);
    }
    return py::none();
}

const Codec json{json_to, json_from};
const Codec opt_json{opt_json_to, opt_json_from};
const Codec nested{record_to, record_from};
const Codec opt_nested{opt_record_to, opt_record_from};
const Codec nested_list{record_list_to, record_list_from};
const Codec array_pair{nullptr, array_pair_from};
const Codec fallback_key{nullptr, fallback_key_from};

// ------------------------------------------------------------------- tables

// Each helper takes the field's declared-type text; the common ones follow
// from the kind or the codec.
std::string declared_of(Kind kind) {
    switch (kind) {
        case Kind::Int: return "int";
        case Kind::Str: return "str";
        case Kind::Float: return "float";
        case Kind::OptStr: return "Optional[str]";
        default: return {};
    }
}
Field field(const char* name, Kind kind, std::string declared = {}) {
    return Field{.name = name, .kind = kind, .declared = declared.empty() ? declared_of(kind) : declared};
}
Field optional(const char* name, Kind kind, std::string declared = {}) {
    return Field{.name = name, .kind = kind, .required = false,
                 .declared = declared.empty() ? declared_of(kind) : declared};
}
Field table(const char* name) {
    return Field{.name = name, .codec = &json, .arg = "DATAFRAME", .declared = "pd.DataFrame"};
}
Field array(const char* name) {
    return Field{.name = name, .codec = &json, .arg = "NDARRAY", .declared = "npt.NDArray[Any]"};
}
Field opt_json_field(const char* name, const char* kind, std::string declared) {
    return Field{.name = name, .required = false, .codec = &opt_json, .arg = kind, .declared = declared};
}
Field nested_field(const char* name, const char* cls) {
    return Field{.name = name, .codec = &nested, .arg = cls, .declared = cls};
}
Field opt_nested_field(const char* name, const char* cls) {
    return Field{.name = name, .required = false, .codec = &opt_nested, .arg = cls,
                 .declared = std::string("Optional[") + cls + "]"};
}
Field setting(const char* name, const char* fallback = nullptr) {
    return Field{.name = name, .kind = Kind::Int, .kw_only = true, .codec = fallback ? &fallback_key : nullptr,
                 .arg = fallback, .declared = "int"};
}

std::vector<record::Spec> records() {
    return {
        {"MissingJobsInfo",
         "Data that summarizes late and missing jobs information",
         {field("normal_age_max", Kind::Float), array("jobs_after_missing_jobs_index"), array("affected_jobs_index"),
          opt_json_field("late_job_index", "NDARRAY", "Optional[npt.NDArray[Any]]"), opt_json_field("late_event_index", "SERIES", "Optional[pd.Series]"),
          opt_json_field("affected_event_index", "SERIES", "Optional[pd.Series]")}},
        {"AnalysisOptions",
         "Options use for analysis",
         {field("analysis_date", Kind::Any, "Timestamp"), field("analysis_start", Kind::Any, "Timestamp"), field("analysis_length", Kind::Int),
          field("blind_spot_buffer_setting", Kind::Int), field("exclude_late_job", Kind::Any, "bool"),
          field("job_time_buffer_setting", Kind::Any, "Union[int, Literal['auto']]"), field("late_data_allowance", Kind::Float),
          field("min_featurejob_period", Kind::Int)}},
        {"AnalysisParameters",
         "Parameters use for analysis",
         {field("event_table_name", Kind::Str), field("creation_date_column", Kind::Str),
          field("event_timestamp_column", Kind::Str), field("blind_spot_buffer", Kind::Int),
          field("job_time_buffer", Kind::Int), field("frequency", Kind::Int), field("granularity", Kind::Int),
          field("reading_at", Kind::Int), field("job_time_modulo_frequency", Kind::Int)}},
        {"AnalysisData",
         "Data used for analysis",
         {table("count_data"), table("count_per_creation_date"),
          nested_field("missing_jobs_info", "MissingJobsInfo")}},
        {"FeatureJobSetting",
         "Feature Job Setting",
         {setting("period", "frequency"), setting("offset", "job_time_modulo_frequency"), setting("blind_spot"),
          setting("feature_cutoff_modulo_frequency")}},
        {"BlindSpotSearchResult",
         "Optimal blind spot search result",
         {field("pct_late_data", Kind::Float), field("optimal_blind_spot", Kind::Int), table("results"),
          field("plot", Kind::Str), field("thresholds", Kind::List, "List[Tuple[float, int]]"),
          field("warnings", Kind::List, "List[str]")}},
        {"EventLandingTimeResult",
         "Time for events to land",
         {table("results"), field("plot", Kind::Str), field("thresholds", Kind::List, "List[Tuple[int, float, int]]"),
          field("warnings", Kind::List, "List[str]")}},
        {"BacktestResult",
         "Backtest result",
         {table("results"), field("job_with_issues_count", Kind::Int), field("warnings", Kind::List, "List[str]"),
          optional("plot", Kind::OptStr)},
         {"results", "plot", "job_with_issues_count", "warnings"}},
        {"AnalysisResult",
         "Analysis results",
         {field("stats_on_wh_jobs", Kind::Dict, "Dict[str, Any]"),
          nested_field("recommended_feature_job_setting", "FeatureJobSetting"),
          nested_field("blind_spot_search_result", "BlindSpotSearchResult"),
          nested_field("event_landing_time_result", "EventLandingTimeResult"),
          nested_field("backtest_result", "BacktestResult"),
          opt_nested_field("blind_spot_search_exc_missing_jobs_result", "BlindSpotSearchResult")},
         {"stats_on_wh_jobs", "recommended_feature_job_setting", "blind_spot_search_result",
          "blind_spot_search_exc_missing_jobs_result", "event_landing_time_result", "backtest_result"}},
        {"HistogramData",
         "Histogram data",
         {field("title", Kind::Str),
          Field{.name = "data", .kind = Kind::Tuple, .codec = &array_pair, .store = array_pair_store,
                .declared = "Tuple[npt.NDArray[Any], npt.NDArray[Any]]"}}},
        {"PlotSeriesData", "Plot data", {field("x", Kind::List, "List[Union[float, int, datetime]]"),
          field("y", Kind::List, "List[Union[float, int, datetime]]"), optional("label", Kind::OptStr)}},
        {"PlotData",
         "Plot data",
         {Field{.name = "series", .kind = Kind::List, .codec = &nested_list, .arg = "PlotSeriesData",
                .declared = "List[PlotSeriesData]"},
          field("title", Kind::Str), field("xlabel", Kind::Str), field("ylabel", Kind::Str)}},
        {"AnalysisPlots",
         "Plots for analysis",
         {nested_field("wh_job_time_modulo_frequency_hist", "HistogramData"),
          opt_nested_field("wh_intervals_hist", "HistogramData"),
          opt_nested_field("wh_intervals_exclude_missing_jobs_hist", "HistogramData"),
          opt_nested_field("affected_jobs_record_age", "PlotData")},
         {"wh_intervals_hist", "wh_intervals_exclude_missing_jobs_hist", "wh_job_time_modulo_frequency_hist",
          "affected_jobs_record_age"}},
        {"ReportSection",
         "Report Section",
         {field("title", Kind::Str), field("description", Kind::Str), optional("chart", Kind::OptStr)}},
    };
}

}  // namespace

PYBIND11_MODULE(schema, m) {
    G.bind(m);
    m.doc() = "Data schema";

    py::module_ json_module = py::module_::import("json");
    m.attr("io") = py::module_::import("io");
    m.attr("json") = json_module;
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");

    py::list members;
    members.append(py::make_tuple("DATAFRAME", "dataframe"));
    members.append(py::make_tuple("SERIES", "series"));
    members.append(py::make_tuple("NDARRAY", "ndarray"));
    py::object kinds = py::module_::import("enum").attr("Enum")("JsonDecoderOutputType", members,
                                                                 py::arg("module") = m.attr("__name__"),
                                                                 py::arg("qualname") = "JsonDecoderOutputType");
    kinds.attr("__doc__") = "JsonDecoder output type";
    m.attr("JsonDecoderOutputType") = kinds;

    py::object encoder = make_class(m, "NumpyEncoder", py::make_tuple(json_module.attr("JSONEncoder")),
                                    "Special json encoder for numpy types");
    numpy_encoder = encoder.inc_ref().ptr();
    method(encoder, "default", nullptr, {arg("self"), arg("obj")}, numpy_encoder_default);

    def(m, "to_json", "Converts data to json", {arg("data")}, to_json);
    def(m, "from_json", "Converts json to data", {arg("data"), arg("output_type")}, from_json);

    for (record::Spec& spec : records())
        record::make(m, std::move(spec), "Return dict representation of the object", "Create object from dict");
}
