"""A whole feature job setting analysis on an embedded DuckDB engine.

    python3 examples/demo.py                       # synthetic table, in memory
    python3 examples/demo.py events.duckdb         # synthetic table, kept in a file
    python3 examples/demo.py my.duckdb my_events --event-timestamp-column ts --creation-date-column loaded_at
    python3 examples/demo.py my.duckdb analytics.app_events     # a table outside the default schema

Without a table of your own, the demo builds one: about five weeks of hourly
warehouse loads, each a few minutes late or early, a few loads much later
than usual and a couple of loads missing; every record is created minutes
after its event.  It is kept in the DuckDB file if one is named (created when
missing, its table `events` replaced).  A table of your own is read from an
existing DuckDB file, opened read-only: the demo changes nothing in it.  Name
it as TABLE (in the default schema) or SCHEMA.TABLE; the part before the
first dot is the schema.  tidewell renders its own BigQuery SQL; the executor
below translates each text to DuckDB with sqlglot and runs it.  The report is
written as HTML and its path printed with the recommended setting.
"""

import argparse
import asyncio
import os
import sys
import time

import duckdb
import numpy as np
import pandas as pd
import sqlglot
from sqlglot import exp

from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

EVENT_TIMESTAMP = "event_timestamp"
CREATED_AT = "created_at"


def synthetic_events(start="2024-01-01 00:00:00", days=35, per_load=40, late=(100, 300, 500), missing=(200, 600),
                     seed=11):
    """Hourly loads at about 12 minutes past the hour.

    Each load copies the events of the past hour (a few minutes before the
    load's time) into the warehouse: all its records share one creation
    timestamp.  The loads numbered in `late` run 25 minutes late; those in
    `missing` do not run, so their events wait for the next load.
    """
    rng = np.random.default_rng(seed)
    hours = days * 24
    scheduled = pd.Timestamp(start) + pd.to_timedelta(np.arange(hours) * 3600 + 12 * 60, unit="s")
    jitter = rng.integers(-40, 41, size=hours)
    extra = np.zeros(hours, dtype=np.int64)
    extra[list(late)] = 25 * 60
    created = scheduled + pd.to_timedelta(jitter + extra, unit="s")
    runs = np.ones(hours, dtype=bool)
    runs[list(missing)] = False

    rows_created, rows_event = [], []
    pending = []
    for i in range(hours):
        window_end = scheduled[i] - pd.Timedelta(minutes=3)
        offsets = np.sort(rng.integers(0, 3600, size=per_load))
        pending.append(window_end - pd.to_timedelta(offsets, unit="s"))
        if not runs[i]:
            continue
        for events in pending:
            rows_event.append(events)
            rows_created.append(np.full(len(events), created[i].to_datetime64()))
        pending = []
    return pd.DataFrame({
        EVENT_TIMESTAMP: np.concatenate([e.to_numpy() for e in rows_event]),
        CREATED_AT: np.concatenate(rows_created),
    })


def quoted(name):
    """A DuckDB identifier in double quotes."""
    return '"' + name.replace('"', '""') + '"'


def split_table_name(name):
    """(schema, table) of a table named TABLE or SCHEMA.TABLE; the schema is
    none for a table of the default schema.  The part before the first dot
    names the schema, so `main.a.b` reaches a table named `a.b`."""
    schema, dot, table = name.partition(".")
    if not dot:
        return None, name
    if not schema or not table:
        raise ValueError(f"name the table as TABLE or SCHEMA.TABLE, not '{name}'")
    return schema, table


def qualified(schema, table):
    """The table's name in DuckDB SQL, each part quoted."""
    return quoted(table) if schema is None else f"{quoted(schema)}.{quoted(table)}"


def create_table(con, table, events):
    """The events as a table of plain TIMESTAMP columns (microseconds), the
    type DuckDB users have."""
    con.register("synthetic_events", events)
    columns = ", ".join(f"CAST({quoted(c)} AS TIMESTAMP) AS {quoted(c)}" for c in events.columns)
    con.execute(f"CREATE OR REPLACE TABLE {quoted(table)} AS SELECT {columns} FROM synthetic_events")
    con.unregister("synthetic_events")


# What each of tidewell's queries asks, by a column of its result.
QUERIES = {
    "LAST_TIMESTAMP": "latest event timestamp",
    "UNIQUE_CREATION_DATE_PER_DAY": "creation timestamps per day",
    "COUNT_PER_CREATION_DATE": "records per creation timestamp",
    "EVENT_INDEX": "records per event and creation time",
}


def whole_names(tree, table, columns):
    """Puts back, as whole names, the references of a parsed query to the
    table (catalog, schema, name) and to the columns.

    sqlglot reads BigQuery's backticks as BigQuery does: a dot inside them
    separates the parts of a path, so `a.b` would reach DuckDB as "a"."b".
    DuckDB names may hold dots; a reference whose parts, joined by dots, spell
    one of the names given is made that one name again, so that a name never
    turns into another table or column."""
    if table is not None:
        whole = ".".join(table)
        for node in list(tree.find_all(exp.Table)):
            if ".".join(part.name for part in node.parts) == whole:
                for key, part in zip(("catalog", "db", "this"), table):
                    node.set(key, exp.to_identifier(part, quoted=True))
    for node in list(tree.find_all(exp.Column)):
        name = ".".join(part.name for part in node.parts)
        if len(node.parts) > 1 and name in columns:
            node.replace(exp.column(exp.to_identifier(name, quoted=True)))
    return tree


def make_executor(con, progress=None, table=None, columns=()):
    """The async SQL executor tidewell awaits: BigQuery text in, data frame out.

    BigQuery reads a timestamp written without a zone as UTC, where DuckDB
    reads it in the session's time zone (by default the machine's own): each
    query runs with the session zone set to UTC, and the connection gets its
    own zone back afterwards.  `table` (catalog, schema, name) and `columns`
    are the names the queries read, kept whole in the DuckDB text.
    """

    async def execute(sql):
        started = time.perf_counter()
        tree = whole_names(sqlglot.parse(sql, read="bigquery")[0], table, columns)
        duck_sql = tree.sql(dialect="duckdb")
        zone = con.execute("SELECT current_setting('TimeZone')").fetchone()[0]
        con.execute("SET TimeZone = 'UTC'")
        try:
            frame = con.execute(duck_sql).df()
        finally:
            con.execute("SET TimeZone = '{}'".format(zone.replace("'", "''")))
        if progress:
            what = next((label for column, label in QUERIES.items() if column in sql), "query")
            progress(f"  {what}: {len(frame)} rows in {time.perf_counter() - started:.2f} s")
        return frame

    return execute


def make_dataset(con, table, event_timestamp_column=EVENT_TIMESTAMP, creation_date_column=CREATED_AT, progress=None):
    """The event dataset of `table` (TABLE or SCHEMA.TABLE) on the connection:
    tidewell names it by catalog, schema and table, each quoted on its own."""
    schema, name = split_table_name(table)
    catalog = con.execute("SELECT current_database()").fetchone()[0]
    if schema is None:
        schema = con.execute("SELECT current_schema()").fetchone()[0]
    columns = (event_timestamp_column, creation_date_column)
    return EventDataset(
        make_executor(con, progress, (catalog, schema, name), columns),
        table,
        "bigquery",
        DatabaseTableDetails(catalog, schema, name),
        creation_date_column,
        event_timestamp_column,
    )


def summary(result):
    setting = result.analysis_result.recommended_feature_job_setting
    return (f"Recommended feature job setting: period {setting.period} s, offset {setting.offset} s, "
            f"blind spot {setting.blind_spot} s, feature cutoff {setting.feature_cutoff_modulo_frequency} s "
            f"past the period start")


class DemoError(Exception):
    """A problem with the command line, told in one line."""


def open_database(path, own_table):
    """The DuckDB connection of the demo.  A table of the user's own is read
    from an existing file, opened read-only; the synthetic table is built in
    memory or in the file named (created when missing)."""
    read_only = own_table and path != ":memory:"
    if read_only and not os.path.isfile(path):
        raise DemoError(f"no DuckDB file at {path}")
    try:
        return duckdb.connect(path, read_only=read_only)
    except duckdb.Error as e:
        raise DemoError(f"cannot open {path}: {first_line(e)}") from None


def first_line(error):
    """The first line of a DuckDB error's text."""
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def count_rows(con, table, columns, database):
    """The rows of the table, once it is known to hold rows and the two
    columns as timestamps (or dates)."""
    schema, name = split_table_name(table)
    source = qualified(schema, name)
    try:
        con.execute(f"SELECT * FROM {source} LIMIT 0")
    except duckdb.CatalogException:
        raise DemoError(f"no table {table} in {database}") from None
    for column in columns:
        try:
            kind = str(con.execute(f"SELECT {quoted(column)} FROM {source} LIMIT 0").description[0][1])
        except duckdb.BinderException:
            raise DemoError(f"table {table} in {database} has no column {column}") from None
        if not (kind == "DATE" or kind.startswith("TIMESTAMP")):
            raise DemoError(f"column {column} of table {table} is {kind}, not a timestamp")
    rows = con.execute(f"SELECT COUNT(*) FROM {source}").fetchone()[0]
    if rows == 0:
        raise DemoError(f"table {table} in {database} has no rows")
    return rows


def main(argv=None):
    """Runs the demo; returns the report's path, or none after printing what
    stopped it on one line of standard error."""
    parser = argparse.ArgumentParser(prog=os.path.basename(__file__), description=__doc__.splitlines()[0])
    parser.add_argument("database", nargs="?", default=":memory:",
                        help="DuckDB file (default: an in-memory database); with a table, an existing file, "
                             "opened read-only")
    parser.add_argument("table", nargs="?", default=None,
                        help="event table to analyse, as TABLE or SCHEMA.TABLE (default: a synthetic table "
                             "named 'events')")
    parser.add_argument("--event-timestamp-column", default=EVENT_TIMESTAMP)
    parser.add_argument("--creation-date-column", default=CREATED_AT)
    parser.add_argument("--output", default="feature_job_analysis_report.html", help="path of the HTML report")
    args = parser.parse_args(argv)
    try:
        return run_demo(args)
    except DemoError as e:
        print(f"{parser.prog}: {e}", file=sys.stderr, flush=True)
        return None


def run_demo(args):
    def progress(line):
        print(line, flush=True)

    table = args.table
    if table is not None:
        try:
            split_table_name(table)
        except ValueError as e:
            raise DemoError(str(e)) from None
    con = open_database(args.database, table is not None)
    try:
        if table is None:
            table = "events"
            progress(f"Building a synthetic event table '{table}' in {args.database} ...")
            create_table(con, table, synthetic_events())
        columns = [args.event_timestamp_column, args.creation_date_column]
        rows = count_rows(con, table, columns, args.database)
        progress(f"Analysing {rows} rows of '{table}' ...")
        dataset = make_dataset(con, table, args.event_timestamp_column, args.creation_date_column, progress)

        started = time.perf_counter()
        result = asyncio.run(create_feature_job_settings_analysis(dataset))
        progress(f"Analysis done in {time.perf_counter() - started:.1f} s; rendering the report ...")
    finally:
        con.close()

    html = result.to_html()
    path = os.path.abspath(args.output)
    try:
        with open(path, "w", encoding="utf-8") as out:
            out.write(html)
    except OSError as e:
        raise DemoError(f"cannot write the report to {path}: {e.strerror}") from None
    print(path)
    print(summary(result))
    return path


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
