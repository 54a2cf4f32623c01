"""A whole feature job setting analysis on an embedded DuckDB engine.

    python3 examples/demo.py                       # synthetic table, in memory
    python3 examples/demo.py events.duckdb         # synthetic table, kept in a file
    python3 examples/demo.py my.duckdb my_events --event-timestamp-column ts --creation-date-column loaded_at

Without a table of your own, the demo builds one: about five weeks of hourly
warehouse loads, each a few minutes late or early, a few loads much later
than usual and a couple of loads missing; every record is created minutes
after its event.  tidewell renders its own BigQuery SQL; the executor below
translates each text to DuckDB with sqlglot and runs it.  The report is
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


def make_executor(con, progress=None):
    """The async SQL executor tidewell awaits: BigQuery text in, data frame out.

    BigQuery reads a timestamp written without a zone as UTC, where DuckDB
    reads it in the session's time zone (by default the machine's own): each
    query runs with the session zone set to UTC, and the connection gets its
    own zone back afterwards.
    """

    async def execute(sql):
        started = time.perf_counter()
        duck_sql = sqlglot.transpile(sql, read="bigquery", write="duckdb")[0]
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
    catalog = con.execute("SELECT current_database()").fetchone()[0]
    schema = con.execute("SELECT current_schema()").fetchone()[0]
    return EventDataset(
        make_executor(con, progress),
        table,
        "bigquery",
        DatabaseTableDetails(catalog, schema, table),
        creation_date_column,
        event_timestamp_column,
    )


def summary(result):
    setting = result.analysis_result.recommended_feature_job_setting
    return (f"Recommended feature job setting: period {setting.period} s, offset {setting.offset} s, "
            f"blind spot {setting.blind_spot} s, feature cutoff {setting.feature_cutoff_modulo_frequency} s "
            f"past the period start")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("database", nargs="?", default=":memory:",
                        help="DuckDB file (default: an in-memory database)")
    parser.add_argument("table", nargs="?", default=None,
                        help="event table to analyse (default: a synthetic table named 'events')")
    parser.add_argument("--event-timestamp-column", default=EVENT_TIMESTAMP)
    parser.add_argument("--creation-date-column", default=CREATED_AT)
    parser.add_argument("--output", default="feature_job_analysis_report.html", help="path of the HTML report")
    args = parser.parse_args(argv)

    def progress(line):
        print(line, flush=True)

    con = duckdb.connect(args.database)
    try:
        table = args.table
        if table is None:
            table = "events"
            progress(f"Building a synthetic event table '{table}' in {args.database} ...")
            create_table(con, table, synthetic_events())
        rows = con.execute(f"SELECT COUNT(*) FROM {quoted(table)}").fetchone()[0]
        progress(f"Analysing {rows} rows of '{table}' ...")
        dataset = make_dataset(con, table, args.event_timestamp_column, args.creation_date_column, progress)

        started = time.perf_counter()
        result = asyncio.run(create_feature_job_settings_analysis(dataset))
        progress(f"Analysis done in {time.perf_counter() - started:.1f} s; rendering the report ...")
    finally:
        con.close()

    html = result.to_html()
    path = os.path.abspath(args.output)
    with open(path, "w", encoding="utf-8") as out:
        out.write(html)
    print(path)
    print(summary(result))
    return path


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
