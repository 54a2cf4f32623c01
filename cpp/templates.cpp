// tidewell.feature_job_analysis.sql.bigquery.templates: the four BigQuery
// queries over an event table, built once as Jinja2 templates.
//
// Every value written into a text goes through `quote_value`: its text form
// with a backslash before each backslash, backtick and single quote, so that
// no name or date can end the backtick-quoted identifier or the quoted
// literal it stands in.
#include <pybind11/pybind11.h>

#include <string>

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

// Jinja2's finalize hook: the text form of each inserted value (a missing
// variable is Jinja2's Undefined, whose text is empty), escaped.
py::object quote_value(py::handle value) {
    py::str text = py::str(value);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    std::string out;
    out.reserve(static_cast<size_t>(size) + 8);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char ch = utf8[i];
        if (ch == '\\' || ch == '`' || ch == '\'') out.push_back('\\');
        out.push_back(ch);
    }
    if (static_cast<Py_ssize_t>(out.size()) == size) return text;
    return py::str(out);
}

}  // namespace

PYBIND11_MODULE(templates, m) {
    py::options options;
    options.disable_function_signatures();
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
