// tidewell.feature_job_analysis.database: the event table, the caller's SQL
// executor, and the four awaitable queries through which every warehouse
// read of the analysis runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/awaitable.hpp"
#include "common/checks.hpp"
#include "common/floor.hpp"
#include "common/function.hpp"
#include "common/globals.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"
#include "common/timestamps.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

Globals G;

constexpr const char* MODULE_NAME = "tidewell.feature_job_analysis.database";
constexpr int64_t NS_PER_SECOND = 1000000000;
// Awaitables that the executor returned for the initialisation SQL files,
// awaited in file order before the first query's own executor call.
constexpr const char* PENDING_INIT = "_pending_init_sql";

// ------------------------------------------------------------ table details

py::object table_details_init(Bound& a) {
    py::object self = a[0];
    check("database_name", Kind::OptStr, a[1]);
    check("schema_name", Kind::OptStr, a[2]);
    check("table_name", Kind::Str, a[3]);
    self.attr("database_name") = a[1];
    self.attr("schema_name") = a[2];
    self.attr("table_name") = a[3];
    return py::none();
}

py::object table_details_dict(Bound& a) {
    py::object self = a[0];
    py::dict out;
    for (const char* key : {"database_name", "schema_name", "table_name"}) out[key] = self.attr(key);
    return out;
}

// ---------------------------------------------------------------- dataset

// The database type names a directory and a module: only a plain lower-case
// identifier may do either.
void check_database_type(py::handle database_type) {
    check("database_type", Kind::Str, database_type);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(database_type.ptr(), &size);
    if (!text) throw py::error_already_set();
    bool plain = size > 0 && text[0] >= 'a' && text[0] <= 'z';
    for (Py_ssize_t i = 1; plain && i < size; ++i) {
        const char c = text[i];
        plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (!plain) {
        PyErr_Format(PyExc_ValueError,
                     "database_type must be a lower-case name of letters, digits and underscores that starts with "
                     "a letter, got %R",
                     database_type.ptr());
        throw py::error_already_set();
    }
}

// Hands the text of every ".sql" file of the dialect's initialisation
// directory to the executor, in listing order.  What the executor returns
// is kept when it is awaitable, for the first query to await.
void run_init_files(py::object self, py::object sql_query_func, py::object database_type) {
    py::object os = G["os"];
    py::object path = os.attr("path");
    py::object here = path.attr("dirname")(G["__file__"]);
    py::object directory = path.attr("join")(here, "sql", database_type);
    py::object names = os.attr("listdir")(directory);
    py::object open = py::module_::import("builtins").attr("open");
    py::list pending;
    for (py::handle name : names) {
        if (!name.attr("endswith")(".sql").cast<bool>()) continue;
        py::object file = open(path.attr("join")(directory, name), py::arg("encoding") = "utf8");
        py::object returned;
        try {
            py::object text = file.attr("read")();
            returned = sql_query_func(text);
        } catch (py::error_already_set&) {
            py::error_scope keep;  // the failure stays the one reported
            PyObject* closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
            if (closed) Py_DECREF(closed);
            else PyErr_Clear();
            throw;
        }
        file.attr("close")();
        if (is_awaitable(returned)) pending.append(returned);
    }
    if (!pending.empty()) py::setattr(self, PENDING_INIT, pending);
}

py::object dataset_init(Bound& a) {
    py::object self = a[0];
    check_str("event_table_name", a[2]);
    check_str("creation_date_column", a[5]);
    check_str("event_timestamp_column", a[6]);
    check_database_type(a[3]);
    self.attr("_sql_query_func") = a[1];
    self.attr("event_table_name") = a[2];
    self.attr("database_type") = a[3];
    self.attr("table_details") = a[4];
    self.attr("creation_date_column") = a[5];
    self.attr("event_timestamp_column") = a[6];
    run_init_files(self, a[1], a[3]);
    return py::none();
}

py::object dataset_dict(Bound& a) {
    py::object self = a[0];
    py::dict out;
    for (const char* key :
         {"event_table_name", "database_type", "table_details", "creation_date_column", "event_timestamp_column"})
        out[key] = self.attr(key);
    return out;
}

// Index of the granule that holds `seconds` on the grid of `granularity`
// shifted by `reading_at`.  Python integers throughout: no range limit.
py::object second_to_index(Bound& a) {
    check_int("seconds", a[0]);
    check_int("granularity", a[1]);
    check_int("reading_at", a[2]);
    py::object index = op::floordiv(a[0], a[1]);
    py::int_ zero(0);
    if (a[2] > zero) {
        py::object offset = op::mod(a[0], a[1]);
        if (offset < a[2]) index = op::sub(index, py::int_(1));
    }
    return index;
}

// ---------------------------------------------------------------- queries

// The template module of the dataset's dialect, imported on every query.
py::object import_templates(py::handle self) {
    py::str name = py::str("..sql.") + py::str(self.attr("database_type")) + py::str(".templates");
    return G["importlib"].attr("import_module")(name, G["__name__"]);
}

// Renders the named template of `module` with the query's own variables,
// then the table description's map, then the dataset's map; a name given
// twice is refused, as a call would.
py::object render(py::handle self, const py::object& module, const char* template_name, const py::dict& own) {
    py::dict variables;
    for (py::object source : {py::object(own), self.attr("table_details").attr("dict")(), self.attr("dict")()}) {
        py::object items = source.attr("items")();
        for (py::handle item : items) {
            py::handle key = item[py::int_(0)];
            if (variables.contains(key)) {
                PyErr_Format(PyExc_TypeError, "render() got multiple values for keyword argument '%S'", key.ptr());
                throw py::error_already_set();
            }
            variables[key] = item[py::int_(1)];
        }
    }
    return module.attr(template_name).attr("render")(**variables);
}

void log_sql(const py::object& sql) {
    py::dict extra;
    extra["sql"] = sql;
    G["logger"].attr("debug")("Executing SQL", py::arg("extra") = extra);
}

// Awaits, one at a time and in file order, what the executor returned for
// the initialisation files; a failure among them ends the query.
Next await_init(py::handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object instance_dict = py::reinterpret_steal<py::object>(dict);
    PyObject* pending = PyDict_GetItemString(dict, PENDING_INIT);
    if (!pending || !PyList_Check(pending)) return carry();
    py::list list = py::reinterpret_borrow<py::list>(pending);
    if (list.empty()) {
        PyDict_DelItemString(dict, PENDING_INIT);
        return carry();
    }
    py::object next = list.attr("pop")(0);
    if (list.empty()) PyDict_DelItemString(dict, PENDING_INIT);
    return await_again(next);
}

// The slots of a query's state: the dataset, the rendered text, then the
// query's own arguments in parameter order.
enum Slot : size_t { SELF, SQL, DATE, START, GRANULARITY, READING_AT };

// One query: import and render, log and await the executor in the query's
// order, then shape the result.  Q names the query: its qualname, template,
// whether the text is logged before the executor runs, the template
// variables of its own, and the shape of its result.
template <class Q>
py::object query(Bound& a) {
    std::vector<py::object> slots{a[0], py::none()};
    for (size_t i = 1; i < a.size(); ++i) slots.push_back(a[i]);
    return coroutine(Q::qualname, std::move(slots), {
        [](State& s, py::object) {
            py::object self = s[SELF];
            py::object module = import_templates(self);
            s[SQL] = render(self, module, Q::template_name, Q::variables(s));
            if (Q::log_first) log_sql(s[SQL]);
            return carry();
        },
        [](State& s, py::object) { return await_init(s[SELF]); },
        [](State& s, py::object) {
            py::object executor = s[SELF].attr("_sql_query_func");
            return await_(executor(s[SQL]));
        },
        [](State& s, py::object frame) {
            if (!Q::log_first) log_sql(s[SQL]);
            return result(Q::shape(frame));
        },
    });
}

py::object first_value(py::handle frame, const char* column) {
    return frame[py::str(column)].attr("iloc")[py::int_(0)];
}

py::dict window(State& s) {
    py::dict own;
    own["analysis_date"] = s[DATE];
    own["analysis_start"] = s[START];
    return own;
}

struct LatestTimestamp {
    static constexpr const char* qualname = "EventDataset.get_latest_timestamp";
    static constexpr const char* template_name = "max_timestamp_sql";
    static constexpr bool log_first = false;
    static py::dict variables(State&) { return py::dict(); }
    static py::object shape(py::object frame) { return first_value(frame, "LAST_TIMESTAMP"); }
};

struct UniqueCreationDateRatio {
    static constexpr const char* qualname = "EventDataset.get_unique_creation_date_ratio";
    static constexpr const char* template_name = "unique_creation_date_ratio_sql";
    static constexpr bool log_first = false;
    static py::dict variables(State& s) { return window(s); }
    static py::object shape(py::object frame) {
        return op::to_int(first_value(frame, "UNIQUE_CREATION_DATE_PER_DAY"));
    }
};

// "job_interval": whole seconds from the previous row's creation timestamp,
// rounded toward minus infinity; NaN in the first row (and next to a
// missing timestamp).
py::object add_job_interval(py::object frame) {
    py::array values = numpy().attr("asarray")(frame[py::str("CREATION_DATE")].attr("values"));
    // Timestamps at the resolution the engine gave; anything else (text,
    // objects) read as timestamps by NumPy.
    if (values.dtype().kind() != 'M') values = numpy().attr("asarray")(values, py::arg("dtype") = "datetime64[ns]");
    carray<int64_t> stamps = epoch_nanoseconds(values);
    const py::ssize_t n = stamps.size();
    carray<double> interval = new_array<double>(n);
    const int64_t* t = stamps.data();
    double* out = interval.mutable_data();
    {
        py::gil_scoped_release nogil;
        constexpr int64_t NAT = std::numeric_limits<int64_t>::min();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (py::ssize_t i = 0; i < n; ++i) {
            if (i == 0 || t[i] == NAT || t[i - 1] == NAT) {
                out[i] = nan;
                continue;
            }
            // floor((t1 - t0) / 1e9) without forming t1 - t0, which may
            // overflow: whole seconds of each, then the nanosecond parts.
            int64_t seconds = floor_div(t[i], NS_PER_SECOND) - floor_div(t[i - 1], NS_PER_SECOND);
            if (floor_mod(t[i], NS_PER_SECOND) < floor_mod(t[i - 1], NS_PER_SECOND)) --seconds;
            out[i] = static_cast<double>(seconds);
        }
    }
    frame[py::str("job_interval")] = interval;
    return frame;
}

struct CountPerCreationDate {
    static constexpr const char* qualname = "EventDataset.get_count_per_creation_date";
    static constexpr const char* template_name = "count_per_creation_date_sql";
    static constexpr bool log_first = true;
    static py::dict variables(State& s) { return window(s); }
    static py::object shape(py::object frame) { return add_job_interval(std::move(frame)); }
};

// Whole seconds since the epoch of a timestamp (one without zone counts as
// UTC), truncated toward zero.
py::object epoch_seconds(const py::object& timestamp) {
    return op::to_int(timestamp.attr("timestamp")());
}

struct CountData {
    static constexpr const char* qualname = "EventDataset.get_count_data";
    static constexpr const char* template_name = "count_data_sql";
    static constexpr bool log_first = true;
    static py::dict variables(State& s) {
        py::object to_index = s[SELF].attr("second_to_index");
        py::object granularity = s[GRANULARITY], reading_at = s[READING_AT];
        py::object start_index = to_index(epoch_seconds(s[START]), granularity, reading_at);
        start_index = op::add(start_index, py::int_(1));
        py::object end_index = to_index(epoch_seconds(s[DATE]), granularity, reading_at);
        py::dict own = window(s);
        own["start_date_index"] = start_index;
        own["end_date_index"] = end_index;
        own["granularity_seconds"] = granularity;
        own["reading_at"] = reading_at;
        return own;
    }
    static py::object shape(py::object frame) {
        for (const char* column : {"EVENT_INDEX", "CREATION_INDEX"})
            frame[py::str(column)] = frame[py::str(column)].attr("astype")("int64");
        return frame;
    }
};

py::object get_count_data(Bound& a) {
    check_int("granularity_seconds", a[3]);
    check_int("reading_at", a[4]);
    return query<CountData>(a);
}

}  // namespace

PYBIND11_MODULE(database, m) {
    G.bind(m);
    m.doc() = "Event table access through the caller's SQL executor";

    m.attr("importlib") = py::module_::import("importlib");
    m.attr("os") = py::module_::import("os");
    m.attr("np") = numpy();
    m.attr("pd") = py::module_::import("pandas");
    py::object get_logger = py::module_::import("tidewell.logging").attr("get_logger");
    m.attr("get_logger") = get_logger;
    m.attr("logger") = get_logger(MODULE_NAME);

    py::object details = make_class(m, "DatabaseTableDetails", py::tuple(),
                                    "Where the event table lives: database, schema and table name.");
    annotate(method(details, "__init__", nullptr,
                    {arg("self"), arg("database_name"), arg("schema_name"), arg("table_name")}, table_details_init),
             {{"database_name", "Optional[str]"},
              {"schema_name", "Optional[str]"},
              {"table_name", "str"},
              {"return", "None"}});
    annotate(method(details, "dict", "Map form of the table description.", {arg("self")}, table_details_dict),
             {{"return", "Dict[str, Any]"}});

    py::object dataset = make_class(m, "EventDataset", py::tuple(),
                                    "An event table of the warehouse, read through the caller's SQL executor.");
    annotate(method(dataset, "__init__", nullptr,
                    {arg("self"), arg("sql_query_func"), arg("event_table_name"), arg("database_type"),
                     arg("table_details"), arg("creation_date_column"), arg("event_timestamp_column")},
                    dataset_init),
             {{"sql_query_func", "Callable[[str], Awaitable[DataFrame]]"},
              {"event_table_name", "str"},
              {"database_type", "Literal['snowflake', 'spark']"},
              {"table_details", "DatabaseTableDetails"},
              {"creation_date_column", "str"},
              {"event_timestamp_column", "str"},
              {"return", "None"}});
    annotate(method(dataset, "dict", "Map form of the dataset (without the executor).", {arg("self")}, dataset_dict),
             {{"return", "Dict[str, Any]"}});
    annotate(staticmethod(dataset, "second_to_index", "Granularity grid index of a time in epoch seconds.",
                          {arg("seconds"), arg("granularity"), arg("reading_at")}, second_to_index),
             {{"seconds", "int"}, {"granularity", "int"}, {"reading_at", "int"}, {"return", "int"}});
    annotate(async_method(dataset, "get_latest_timestamp", "Latest event timestamp of the table.", {arg("self")},
                          query<LatestTimestamp>),
             {{"return", "Timestamp"}});
    annotate(async_method(dataset, "get_unique_creation_date_ratio",
                          "Distinct record creation timestamps per day in the analysis window, as an integer.",
                          {arg("self"), arg("analysis_date"), arg("analysis_start")}, query<UniqueCreationDateRatio>),
             {{"analysis_date", "Timestamp"}, {"analysis_start", "Timestamp"}, {"return", "int"}});
    annotate(async_method(dataset, "get_count_per_creation_date",
                          "Row count per record creation timestamp in the analysis window, with the job interval.",
                          {arg("self"), arg("analysis_date"), arg("analysis_start")}, query<CountPerCreationDate>),
             {{"analysis_date", "Timestamp"}, {"analysis_start", "Timestamp"}, {"return", "DataFrame"}});
    annotate(async_method(dataset, "get_count_data",
                          "Row counts per pair of event index and creation index on the granularity grid.",
                          {arg("self"), arg("analysis_date"), arg("analysis_start"), arg("granularity_seconds"),
                           arg("reading_at")},
                          get_count_data),
             {{"analysis_date", "Timestamp"},
              {"analysis_start", "Timestamp"},
              {"granularity_seconds", "int"},
              {"reading_at", "int"},
              {"return", "DataFrame"}});
}
