// tidewell.feature_job_analysis.sql.bigquery.templates: the four BigQuery
// queries over an event table, built once as Jinja2 templates.
//
// Every value written into a text goes through `quote_value`: its text form
// with a backslash before each backslash, backtick and single quote, so that
// no name or date can end the backtick-quoted identifier or the quoted
// literal it stands in.
#include <pybind11/pybind11.h>

#include <vector>

namespace py = pybind11;

namespace {

const char* const MAX_TIMESTAMP_SQL = R"(
    SELECT MAX(`{{event_timestamp_column}}`) AS LAST_TIMESTAMP
    FROM `{{database_name}}`.`{{schema_name}}`.`{{table_name}}`
    )";

const char* const UNIQUE_CREATION_DATE_RATIO_SQL = R"(
    SELECT
        COUNT(DISTINCT `{{creation_date_column}}`) /
        GREATEST(DATE_DIFF(CAST('{{analysis_date}}' AS DATETIME), CAST('{{analysis_start}}' AS DATETIME), DAY), 1)
        AS UNIQUE_CREATION_DATE_PER_DAY
    FROM
        `{{database_name}}`.`{{schema_name}}`.`{{table_name}}`
    WHERE
        `{{creation_date_column}}` >= '{{analysis_start}}'
        AND `{{creation_date_column}}` < '{{analysis_date}}'
    )";

const char* const COUNT_PER_CREATION_DATE_SQL = R"(
    SELECT
        `{{creation_date_column}}` AS CREATION_DATE, COUNT(*) AS COUNT_PER_CREATION_DATE
    FROM
        `{{database_name}}`.`{{schema_name}}`.`{{table_name}}`
    WHERE
        `{{creation_date_column}}` >= '{{analysis_start}}' AND `{{creation_date_column}}` < '{{analysis_date}}'
    GROUP BY
        `{{creation_date_column}}`
    ORDER BY
        `{{creation_date_column}}` ASC
    )";

const char* const COUNT_DATA_SQL = R"(
    WITH `WINDOWED_EVENTS` AS (
        SELECT
            event_ts_epoch_seconds,
            `EVENT_INDEX`,
            creation_ts_epoch_seconds,
            `CREATION_INDEX`,
            `CREATION_INDEX` - `EVENT_INDEX` AS BLIND_SPOT
        FROM (
            SELECT
                event_ts_epoch_seconds,
                CASE
                  WHEN mod(event_ts_epoch_seconds, {{granularity_seconds}}) < {{reading_at}}
                  THEN floor(event_ts_epoch_seconds / {{granularity_seconds}}) - 1
                  ELSE floor(event_ts_epoch_seconds / {{granularity_seconds}})
                END AS `EVENT_INDEX`,
                creation_ts_epoch_seconds,
                CASE
                  WHEN mod(creation_ts_epoch_seconds, {{granularity_seconds}}) < {{reading_at}}
                  THEN floor(creation_ts_epoch_seconds / {{granularity_seconds}}) - 1
                  ELSE floor(creation_ts_epoch_seconds / {{granularity_seconds}})
                END AS `CREATION_INDEX`
            FROM (
                SELECT
                    UNIX_SECONDS(`{{event_timestamp_column}}`) as event_ts_epoch_seconds,
                    UNIX_SECONDS(`{{creation_date_column}}`) as creation_ts_epoch_seconds
                FROM
                    `{{database_name}}`.`{{schema_name}}`.`{{table_name}}`
            )
        )
        WHERE
            `EVENT_INDEX` >= {{start_date_index}} AND `CREATION_INDEX` < {{end_date_index}}
    )
    SELECT
        `EVENT_INDEX`, `CREATION_INDEX`, COUNT(*) AS COUNTS
    FROM `WINDOWED_EVENTS`
    WHERE
        `EVENT_INDEX` < ({{end_date_index}} - (SELECT MAX(BLIND_SPOT) FROM `WINDOWED_EVENTS`))
    GROUP BY `EVENT_INDEX`, `CREATION_INDEX`
    ORDER BY `EVENT_INDEX` ASC
    )";

// The characters that BigQuery's quoting needs escaped.
bool needs_escape(Py_UCS4 ch) { return ch == '\\' || ch == '`' || ch == '\''; }

// Jinja2's finalize hook: the text form of each inserted value (a missing
// variable is Jinja2's Undefined, whose text is empty), escaped.  The text
// is read by code point, so any text, one without a UTF-8 form included,
// goes through.
py::object quote_value(py::handle value) {
    py::str text = py::str(value);
    PyObject* t = text.ptr();
    const Py_ssize_t size = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    // Texts without a character to escape come back as they are.
    Py_ssize_t first = 0;
    while (first < size && !needs_escape(PyUnicode_READ(kind, data, first))) ++first;
    if (first == size) return text;
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(size) + 8);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (needs_escape(ch)) out.push_back('\\');
        out.push_back(ch);
    }
    PyObject* escaped = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!escaped) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(escaped);
}

}  // namespace

PYBIND11_MODULE(templates, m) {
    m.doc() = "Jinja templates for the SQL queries of BigQuery";

    py::object Template = py::module_::import("jinja2").attr("Template");
    m.attr("Template") = Template;

    py::cpp_function finalize(quote_value, py::name("quote_value"));
    for (auto [name, text] : {std::pair{"max_timestamp_sql", MAX_TIMESTAMP_SQL},
                              std::pair{"unique_creation_date_ratio_sql", UNIQUE_CREATION_DATE_RATIO_SQL},
                              std::pair{"count_per_creation_date_sql", COUNT_PER_CREATION_DATE_SQL},
                              std::pair{"count_data_sql", COUNT_DATA_SQL}}) {
        m.attr(name) = Template(text, py::arg("finalize") = finalize);
    }
}
