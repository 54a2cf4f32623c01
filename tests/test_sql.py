import importlib
import importlib.machinery

import jinja2
import pandas as pd
import pytest
import sqlglot
from sqlglot import exp

import tidewell.feature_job_analysis.sql as sql_package
from tidewell.feature_job_analysis.sql.bigquery import templates

# The four texts, line by line: (leading spaces, text).
TEXTS = {
    "max_timestamp_sql": [
        (4, "SELECT MAX(`{{event_timestamp_column}}`) AS LAST_TIMESTAMP"),
        (4, "FROM `{{database_name}}`.`{{schema_name}}`.`{{table_name}}`"),
    ],
    "unique_creation_date_ratio_sql": [
        (4, "SELECT"),
        (8, "COUNT(DISTINCT `{{creation_date_column}}`) /"),
        (8, "GREATEST(DATE_DIFF(CAST('{{analysis_date}}' AS DATETIME), CAST('{{analysis_start}}' AS DATETIME), DAY), 1)"),
        (8, "AS UNIQUE_CREATION_DATE_PER_DAY"),
        (4, "FROM"),
        (8, "`{{database_name}}`.`{{schema_name}}`.`{{table_name}}`"),
        (4, "WHERE"),
        (8, "`{{creation_date_column}}` >= '{{analysis_start}}'"),
        (8, "AND `{{creation_date_column}}` < '{{analysis_date}}'"),
    ],
    "count_per_creation_date_sql": [
        (4, "SELECT"),
        (8, "`{{creation_date_column}}` AS CREATION_DATE, COUNT(*) AS COUNT_PER_CREATION_DATE"),
        (4, "FROM"),
        (8, "`{{database_name}}`.`{{schema_name}}`.`{{table_name}}`"),
        (4, "WHERE"),
        (8, "`{{creation_date_column}}` >= '{{analysis_start}}' AND `{{creation_date_column}}` < '{{analysis_date}}'"),
        (4, "GROUP BY"),
        (8, "`{{creation_date_column}}`"),
        (4, "ORDER BY"),
        (8, "`{{creation_date_column}}` ASC"),
    ],
    "count_data_sql": [
        (4, "WITH `WINDOWED_EVENTS` AS ("),
        (8, "SELECT"),
        (12, "event_ts_epoch_seconds,"),
        (12, "`EVENT_INDEX`,"),
        (12, "creation_ts_epoch_seconds,"),
        (12, "`CREATION_INDEX`,"),
        (12, "`CREATION_INDEX` - `EVENT_INDEX` AS BLIND_SPOT"),
        (8, "FROM ("),
        (12, "SELECT"),
        (16, "event_ts_epoch_seconds,"),
        (16, "CASE"),
        (18, "WHEN mod(event_ts_epoch_seconds, {{granularity_seconds}}) < {{reading_at}}"),
        (18, "THEN floor(event_ts_epoch_seconds / {{granularity_seconds}}) - 1"),
        (18, "ELSE floor(event_ts_epoch_seconds / {{granularity_seconds}})"),
        (16, "END AS `EVENT_INDEX`,"),
        (16, "creation_ts_epoch_seconds,"),
        (16, "CASE"),
        (18, "WHEN mod(creation_ts_epoch_seconds, {{granularity_seconds}}) < {{reading_at}}"),
        (18, "THEN floor(creation_ts_epoch_seconds / {{granularity_seconds}}) - 1"),
        (18, "ELSE floor(creation_ts_epoch_seconds / {{granularity_seconds}})"),
        (16, "END AS `CREATION_INDEX`"),
        (12, "FROM ("),
        (16, "SELECT"),
        (20, "UNIX_SECONDS(`{{event_timestamp_column}}`) as event_ts_epoch_seconds,"),
        (20, "UNIX_SECONDS(`{{creation_date_column}}`) as creation_ts_epoch_seconds"),
        (16, "FROM"),
        (20, "`{{database_name}}`.`{{schema_name}}`.`{{table_name}}`"),
        (12, ")"),
        (8, ")"),
        (8, "WHERE"),
        (12, "`EVENT_INDEX` >= {{start_date_index}} AND `CREATION_INDEX` < {{end_date_index}}"),
        (4, ")"),
        (4, "SELECT"),
        (8, "`EVENT_INDEX`, `CREATION_INDEX`, COUNT(*) AS COUNTS"),
        (4, "FROM `WINDOWED_EVENTS`"),
        (4, "WHERE"),
        (8, "`EVENT_INDEX` < ({{end_date_index}} - (SELECT MAX(BLIND_SPOT) FROM `WINDOWED_EVENTS`))"),
        (4, "GROUP BY `EVENT_INDEX`, `CREATION_INDEX`"),
        (4, "ORDER BY `EVENT_INDEX` ASC"),
    ],
}

VARIABLES = [
    "database_name", "schema_name", "table_name", "event_table_name", "database_type", "creation_date_column",
    "event_timestamp_column", "analysis_date", "analysis_start", "start_date_index", "end_date_index",
    "granularity_seconds", "reading_at",
]


def source(name):
    return "\n" + "".join(" " * indent + text + "\n" for indent, text in TEXTS[name]) + "    "


def dataset_variables(**overrides):
    """The variables a dataset passes, in ordinary use."""
    values = dict(
        database_name="db", schema_name="sch", table_name="events", event_table_name="events",
        database_type="bigquery", table_details=object(), creation_date_column="created_at",
        event_timestamp_column="event_ts", analysis_date=pd.Timestamp("2023-01-08 00:00:00"),
        analysis_start=pd.Timestamp("2023-01-01 00:00:00"), start_date_index=27875521, end_date_index=27885600,
        granularity_seconds=60, reading_at=30,
    )
    values.update(overrides)
    return values


def test_package_initialiser_is_an_extension_package():
    assert isinstance(sql_package.__loader__, importlib.machinery.ExtensionFileLoader)
    assert sql_package.__file__.rsplit("/", 1)[1].startswith("__init__.")
    assert list(sql_package.__path__)
    assert importlib.import_module("..sql.bigquery.templates", "tidewell.feature_job_analysis.database") is templates


def test_template_module_binds_template_and_four_templates():
    assert isinstance(templates.__loader__, importlib.machinery.ExtensionFileLoader)
    assert templates.Template is jinja2.Template
    assert templates.__doc__ and "\n" not in templates.__doc__
    for name in TEXTS:
        assert isinstance(getattr(templates, name), jinja2.Template)


@pytest.mark.parametrize("name", list(TEXTS))
def test_texts_byte_for_byte(name):
    # Each placeholder rendered as itself gives back the template's own text.
    rendered = getattr(templates, name).render(**{v: "{{%s}}" % v for v in VARIABLES})
    assert rendered == source(name)
    assert rendered.startswith("\n") and rendered.endswith("\n    ")
    assert not any(c in rendered for c in "\t\r\"")
    assert all(line == line.rstrip() for line in rendered.split("\n")[:-1])


@pytest.mark.parametrize("name", list(TEXTS))
def test_ordinary_values_are_plain_insertion(name):
    values = dataset_variables()
    expected = source(name)
    for variable in VARIABLES:
        expected = expected.replace("{{%s}}" % variable, str(values[variable]))
    assert getattr(templates, name).render(**values) == expected


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "None"),
        (-3, "-3"),
        (12345678901234567890, "12345678901234567890"),
        (pd.Timestamp("2023-01-01 10:20:30"), "2023-01-01 10:20:30"),
        (pd.Timestamp("2023-01-01 10:20:30.25"), "2023-01-01 10:20:30.250000"),
        (pd.Timestamp("2023-01-01 10:20:30", tz="UTC"), "2023-01-01 10:20:30+00:00"),
    ],
)
def test_text_form_of_values(value, text):
    rendered = templates.count_data_sql.render(**dataset_variables(reading_at=value))
    assert f"< {text}\n" in rendered


def test_missing_variable_is_empty_and_unused_ones_ignored():
    rendered = templates.max_timestamp_sql.render(table_name="t", unused=object())
    assert rendered == "\n    SELECT MAX(``) AS LAST_TIMESTAMP\n    FROM ``.``.`t`\n    "


HOSTILE = [
    "a`b",
    "x'y",
    "back\\slash",
    "t` UNION SELECT 1 --",
    "\\`",
    "'; DROP TABLE t; --",
    "é`ü'\\",
]


def escaped(text):
    return text.replace("\\", "\\\\").replace("`", "\\`").replace("'", "\\'")


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_stay_inside_their_quotes(name):
    rendered = templates.max_timestamp_sql.render(
        database_name=name, schema_name=name, table_name=name, event_timestamp_column=name
    )
    assert rendered == (
        f"\n    SELECT MAX(`{escaped(name)}`) AS LAST_TIMESTAMP\n"
        f"    FROM `{escaped(name)}`.`{escaped(name)}`.`{escaped(name)}`\n    "
    )
    # A BigQuery parser reads the same one statement, naming the same objects.
    [statement] = sqlglot.parse(rendered, read="bigquery")
    table = statement.find(exp.Table)
    assert (table.catalog, table.db, table.name) == (name, name, name)
    assert [c.name for c in statement.find_all(exp.Column)] == [name]


@pytest.mark.parametrize("value", ["2023-01-01' OR '1'='1", "x\\' OR 1=1 --", pd.Timestamp("2023-01-01")])
def test_hostile_dates_stay_literals(value):
    rendered = templates.count_per_creation_date_sql.render(
        **dataset_variables(analysis_start=value, analysis_date=value)
    )
    [statement] = sqlglot.parse(rendered, read="bigquery")
    where = statement.args["where"]
    literals = [lit.this for lit in where.find_all(exp.Literal)]
    assert literals == [str(value), str(value)]


@pytest.mark.parametrize("name", ["a\ud800`b", "\udcff", "x\x00y'", "\U0001f600\\`"])
def test_any_text_is_escaped_and_inserted(name):
    # Text that has no UTF-8 form (a lone surrogate) or holds a NUL is still text.
    rendered = templates.max_timestamp_sql.render(table_name=name)
    assert rendered == f"\n    SELECT MAX(``) AS LAST_TIMESTAMP\n    FROM ``.``.`{escaped(name)}`\n    "
