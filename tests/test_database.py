import asyncio
import gc
import logging
import os
import re
import sys
import threading
import types
import warnings
import weakref

import duckdb
import numpy as np
import pandas as pd
import pytest
import sqlglot

from tidewell.feature_job_analysis import database
from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

START = pd.Timestamp("2023-01-01 00:00:00")
END = pd.Timestamp("2023-01-08 00:00:00")


def incorrect_type(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


class Executor:
    """A fake async executor: records each SQL text and returns the next frame."""

    def __init__(self, *frames, error=None):
        self.frames = list(frames)
        self.error = error
        self.calls = []

    async def __call__(self, sql):
        self.calls.append(sql)
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.frames.pop(0)


def make_dataset(executor, database_type="bigquery", details=None):
    details = details or DatabaseTableDetails("db", "sch", "events")
    return EventDataset(executor, "events", database_type, details, "created_at", "event_ts")


@pytest.fixture
def init_dir(tmp_path, monkeypatch):
    """The module's own file moved to tmp_path: init SQL files live in tmp_path/sql/<type>."""
    monkeypatch.setattr(database, "__file__", str(tmp_path / "database.so"))

    def make(database_type, files=()):
        directory = tmp_path / "sql" / database_type
        directory.mkdir(parents=True)
        for name, content in files:
            path = directory / name
            if content is None:
                path.mkdir()
            else:
                path.write_bytes(content)
        return directory

    return make


def run(coro):
    return asyncio.run(coro)


# ----------------------------------------------------------- table details


def test_table_details_fields_and_dict():
    details = DatabaseTableDetails(None, None, "events")
    assert vars(details) == {"database_name": None, "schema_name": None, "table_name": "events"}
    assert list(details.dict().items()) == [("database_name", None), ("schema_name", None), ("table_name", "events")]
    assert type(details).__mro__ == (DatabaseTableDetails, object)
    details.table_name = "other"
    assert details.dict()["table_name"] == "other"


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, name, got",
    [
        ((1, "s", "t"), "database_name", "int"),
        (("d", b"s", "t"), "schema_name", "bytes"),
        (("d", "s", None), "table_name", "NoneType"),
        (("d", "s", Text("t")), "table_name", "Text"),
        ((False, None, None), "database_name", "bool"),
    ],
)
def test_table_details_checks(args, name, got):
    with pytest.raises(TypeError, match=incorrect_type(name, "str", got)):
        DatabaseTableDetails(*args)


def test_table_details_argument_binding():
    assert DatabaseTableDetails(table_name="t", schema_name="s", database_name="d").dict() == {
        "database_name": "d", "schema_name": "s", "table_name": "t"}
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'table_name'"):
        DatabaseTableDetails("d", "s")


# ----------------------------------------------------------- event dataset


def test_dataset_fields_and_dict():
    executor = Executor()
    details = DatabaseTableDetails("db", None, "events")
    ds = EventDataset(executor, "event_table", "bigquery", details, "created_at", "event_ts")
    assert list(vars(ds).items()) == [
        ("_sql_query_func", executor), ("event_table_name", "event_table"), ("database_type", "bigquery"),
        ("table_details", details), ("creation_date_column", "created_at"), ("event_timestamp_column", "event_ts"),
    ]
    d = ds.dict()
    assert list(d) == ["event_table_name", "database_type", "table_details", "creation_date_column",
                       "event_timestamp_column"]
    assert d["table_details"] is details
    assert executor.calls == []


@pytest.mark.parametrize(
    "args, name, got",
    [
        ((1, "bigquery", None, 2, 3), "event_table_name", "int"),
        (("e", "bigquery", None, None, "ts"), "creation_date_column", "NoneType"),
        (("e", "bigquery", None, "c", True), "event_timestamp_column", "bool"),
        (("e", None, None, "c", "ts"), "database_type", "NoneType"),
        (("e", 7, None, "c", "ts"), "database_type", "int"),
    ],
)
def test_dataset_checks_in_order(args, name, got, monkeypatch):
    listed = []
    monkeypatch.setattr(database.os, "listdir", lambda p: listed.append(p) or [])
    with pytest.raises(TypeError, match=incorrect_type(name, "str", got)):
        EventDataset(Executor(), *args)
    assert listed == []


@pytest.mark.parametrize("database_type", ["../..", "/etc", "..", "BigQuery", "big-query", "", "1sql", "_x",
                                           "a/b", "a.b", "bigquery\n", "bïgquery", Text("bigquery")])
def test_database_type_must_be_a_plain_identifier(database_type, monkeypatch):
    listed = []
    monkeypatch.setattr(database.os, "listdir", lambda p: listed.append(p) or [])
    executor = Executor()
    error = TypeError if isinstance(database_type, Text) else ValueError
    with pytest.raises(error, match="database_type"):
        make_dataset(executor, database_type)
    assert listed == [] and executor.calls == []


def test_dataset_argument_binding():
    with pytest.raises(TypeError, match=r"EventDataset.__init__\(\) missing 1 required positional argument: "
                                        r"'event_timestamp_column'"):
        EventDataset(Executor(), "e", "bigquery", None, "c")
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'extra'"):
        EventDataset(Executor(), "e", "bigquery", None, "c", "t", extra=1)


@pytest.mark.parametrize(
    "seconds, granularity, reading_at, index",
    [(90, 60, 30, 1), (149, 60, 30, 1), (150, 60, 30, 2), (29, 60, 30, -1), (120, 60, 0, 2), (-1, 60, 0, -1),
     (-30, 60, 0, -1), (2**70 + 5, 60, 30, (2**70 + 5) // 60 - 1), (2**70 + 45, 60, 30, (2**70 + 45) // 60),
     (7, -60, 30, -2)],
)
def test_second_to_index(seconds, granularity, reading_at, index):
    assert EventDataset.second_to_index(seconds, granularity, reading_at) == index
    ds = make_dataset(Executor())
    assert ds.second_to_index(seconds=seconds, granularity=granularity, reading_at=reading_at) == index
    assert type(ds.second_to_index(seconds, granularity, reading_at)) is int


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((True, 60, 0), TypeError, incorrect_type("seconds", "int", "bool")),
        ((1, 60.0, 0), TypeError, incorrect_type("granularity", "int", "float")),
        ((1, 60, np.int64(0)), TypeError, incorrect_type("reading_at", "int", "numpy.int64")),
        ((1, 0, 0), ZeroDivisionError, "division"),
        ((1, 0, 5), ZeroDivisionError, "division"),
    ],
)
def test_second_to_index_errors(args, error, message):
    with pytest.raises(error, match=message):
        EventDataset.second_to_index(*args)


# ---------------------------------------------------- initialisation files


def test_init_files_go_to_the_executor_in_listing_order(init_dir):
    directory = init_dir("tw_init", [
        ("b.sql", b"CREATE b;\r\nSELECT 1;\r\n"), ("a.sql", "SELECT 'é';\n".encode()), ("notes.txt", b"no"),
        ("UPPER.SQL", b"no"), ("sql", b"no"),
    ])
    received = []
    EventDataset(received.append, "e", "tw_init", None, "c", "t")
    texts = {"b.sql": "CREATE b;\nSELECT 1;\n", "a.sql": "SELECT 'é';\n"}
    assert received == [texts[n] for n in os.listdir(directory) if n in texts]


def test_empty_init_directory(init_dir):
    init_dir("tw_empty")
    executor = Executor()
    ds = make_dataset(executor, "tw_empty")
    assert executor.calls == [] and "_pending_init_sql" not in vars(ds)


@pytest.mark.parametrize(
    "files, error",
    [
        (None, FileNotFoundError),
        ([("bad.sql", b"\xff\xfe")], UnicodeDecodeError),
        ([("dir.sql", None)], IsADirectoryError),
    ],
)
def test_init_failures(init_dir, files, error):
    if files is not None:
        init_dir("tw_fail", files)
    with pytest.raises(error):
        make_dataset(Executor(), "tw_fail")


def test_init_executor_failure_is_raised_by_the_constructor(init_dir):
    init_dir("tw_raise", [("a.sql", b"x")])

    def executor(sql):
        raise LookupError(sql)

    with pytest.raises(LookupError, match="^x$"):
        make_dataset(executor, "tw_raise")


class Journal:
    """An async executor whose calls and runs are journalled."""

    def __init__(self, fail_on=None):
        self.events = []
        self.fail_on = fail_on

    def __call__(self, sql):
        name = sql.strip().split("\n")[0].strip()
        self.events.append(("call", name))

        async def run():
            self.events.append(("run", name))
            await asyncio.sleep(0)
            if name == self.fail_on:
                raise RuntimeError(f"{name} failed")
            return pd.DataFrame({"LAST_TIMESTAMP": [END]})

        return run()


def test_init_awaitables_run_in_file_order_before_the_first_query(init_dir):
    directory = init_dir("bigquery", [("one.sql", b"init one"), ("two.sql", b"init two")])
    order = [n[:-4] for n in os.listdir(directory)]
    journal = Journal()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = make_dataset(journal)
        assert journal.events == [("call", f"init {n}") for n in order]
        assert run(ds.get_latest_timestamp()) == END
        assert run(ds.get_latest_timestamp()) == END
        del ds
        gc.collect()
    assert journal.events == (
        [("call", f"init {n}") for n in order] + [("run", f"init {n}") for n in order]
        + [("call", "SELECT MAX(`event_ts`) AS LAST_TIMESTAMP"), ("run", "SELECT MAX(`event_ts`) AS LAST_TIMESTAMP")] * 2
    )


def test_init_failure_is_raised_by_the_first_query(init_dir):
    init_dir("bigquery", [("only.sql", b"init only")])
    journal = Journal(fail_on="init only")
    ds = make_dataset(journal)
    with pytest.raises(RuntimeError, match="init only failed"):
        run(ds.get_count_data(END, START, 60, 0))
    assert ("call", "WITH `WINDOWED_EVENTS` AS (") not in journal.events
    # Initialisation is not repeated; the next query runs.
    assert run(ds.get_latest_timestamp()) == END
    assert [e for e in journal.events if e[1] == "init only"] == [("call", "init only"), ("run", "init only")]


def test_plain_init_return_values_are_dropped(init_dir):
    init_dir("bigquery", [("a.sql", b"x")])
    returned = pd.DataFrame({"LAST_TIMESTAMP": [START]})
    seen = []

    def executor(sql):
        seen.append(sql)
        if sql == "x":
            return returned
        return Executor(pd.DataFrame({"LAST_TIMESTAMP": [END]}))(sql)

    ds = make_dataset(executor)
    assert "_pending_init_sql" not in vars(ds)
    assert run(ds.get_latest_timestamp()) == END
    assert len(seen) == 2


def test_bigquery_ships_no_init_files():
    directory = os.path.join(os.path.dirname(database.__file__), "sql", "bigquery")
    assert not [n for n in os.listdir(directory) if n.endswith(".sql")]


# --------------------------------------------------------------- queries


def frame_ratio(value):
    return pd.DataFrame({"UNIQUE_CREATION_DATE_PER_DAY": pd.Series([value], dtype=object)})


def test_queries_are_coroutine_functions():
    ds = make_dataset(Executor())
    for name in ["get_latest_timestamp", "get_unique_creation_date_ratio", "get_count_per_creation_date",
                 "get_count_data"]:
        assert asyncio.iscoroutinefunction(getattr(EventDataset, name))
        assert asyncio.iscoroutinefunction(getattr(ds, name))
        assert getattr(EventDataset, name).__qualname__ == f"EventDataset.{name}"
    assert not asyncio.iscoroutinefunction(EventDataset.dict)


def test_latest_timestamp_is_first_value_unchanged():
    marker = object()
    executor = Executor(pd.DataFrame({"LAST_TIMESTAMP": pd.Series([marker, 1], dtype=object)}))
    ds = make_dataset(executor)
    assert run(ds.get_latest_timestamp()) is marker
    assert executor.calls == [
        "\n    SELECT MAX(`event_ts`) AS LAST_TIMESTAMP\n    FROM `db`.`sch`.`events`\n    "
    ]


@pytest.mark.parametrize("value, expected", [(2.9, 2), (8640.9, 8640), (8641.9, 8641), (7, 7), (np.int64(5), 5),
                                             (-1.5, -1), (np.float64(3.99), 3), (True, 1)])
def test_ratio_truncated_to_int(value, expected):
    result = run(make_dataset(Executor(frame_ratio(value))).get_unique_creation_date_ratio(END, START))
    assert result == expected and type(result) is int


def test_ratio_exact_int_returned_unchanged():
    big = 2**80
    assert run(make_dataset(Executor(frame_ratio(big))).get_unique_creation_date_ratio(END, START)) is big


@pytest.mark.parametrize(
    "frame, error",
    [
        (frame_ratio(float("nan")), ValueError),
        (frame_ratio(None), TypeError),
        (pd.DataFrame({"UNIQUE_CREATION_DATE_PER_DAY": []}), IndexError),
        (pd.DataFrame({"OTHER": [1]}), KeyError),
    ],
)
def test_ratio_failures(frame, error):
    with pytest.raises(error):
        run(make_dataset(Executor(frame)).get_unique_creation_date_ratio(END, START))


def creation_frame(stamps, **kwargs):
    return pd.DataFrame({"CREATION_DATE": pd.to_datetime(stamps, format="ISO8601", **kwargs),
                         "COUNT_PER_CREATION_DATE": np.arange(1, len(stamps) + 1)})


@pytest.mark.parametrize(
    "frame, intervals",
    [
        (creation_frame(["2023-01-01 00:00:00", "2023-01-01 00:15:00", "2023-01-01 00:29:59.5"]), [np.nan, 900, 899]),
        (creation_frame(["2023-01-01 00:30:00", "2023-01-01 00:15:00", "2023-01-01 00:14:59.5"]), [np.nan, -900, -1]),
        (creation_frame(["2023-01-01"]), [np.nan]),
        (creation_frame([]), []),
        (creation_frame(["1969-12-31 23:59:59.5", "1970-01-01 00:00:00.25"]), [np.nan, 0]),
        (creation_frame(["2023-01-01 00:00:00", "2023-01-01 01:00:00"], utc=True), [np.nan, 3600]),
        (creation_frame(["2023-01-01 00:00:00", None, "2023-01-01 00:00:10"]), [np.nan, np.nan, np.nan]),
    ],
)
def test_count_per_creation_date_job_interval(frame, intervals):
    executor = Executor(frame)
    before = frame.copy()
    result = run(make_dataset(executor).get_count_per_creation_date(END, START))
    assert result is frame
    assert list(result.columns) == ["CREATION_DATE", "COUNT_PER_CREATION_DATE", "job_interval"]
    assert result["job_interval"].dtype == np.float64
    np.testing.assert_array_equal(result["job_interval"].to_numpy(), np.array(intervals, dtype=float))
    pd.testing.assert_frame_equal(result.drop(columns="job_interval"), before)


@pytest.mark.parametrize("unit, intervals", [("ms", [np.nan, 900, 899]), ("us", [np.nan, 900, 899]),
                                             ("s", [np.nan, 900, 900])])
@pytest.mark.parametrize("zone", [None, "America/New_York"])
def test_job_interval_counts_nanoseconds_whatever_the_unit(unit, intervals, zone):
    frame = creation_frame(["2023-01-01 00:00:00", "2023-01-01 00:15:00.5", "2023-01-01 00:30:00"])
    frame["CREATION_DATE"] = frame["CREATION_DATE"].astype(f"datetime64[{unit}]")
    if zone:
        frame["CREATION_DATE"] = frame["CREATION_DATE"].dt.tz_localize("UTC").dt.tz_convert(zone)
    result = run(make_dataset(Executor(frame)).get_count_per_creation_date(END, START))
    np.testing.assert_array_equal(result["job_interval"].to_numpy(), intervals)


def test_job_interval_of_dates_beyond_nanoseconds_is_refused():
    # NumPy's own cast to nanoseconds would wrap the year 2500 round.
    seconds = np.array([16725225600, 16725229200])  # 2500-01-01 00:00 and 01:00
    frame = pd.DataFrame({"CREATION_DATE": seconds.astype("datetime64[s]"), "COUNT_PER_CREATION_DATE": [1, 2]})
    with pytest.raises(OverflowError):
        run(make_dataset(Executor(frame)).get_count_per_creation_date(END, START))


def test_job_interval_column_is_overwritten_in_place_and_index_kept():
    frame = creation_frame(["2023-01-01 00:00:00", "2023-01-01 00:01:00"])
    frame.insert(0, "job_interval", ["x", "y"])
    frame.index = [10, 5]
    result = run(make_dataset(Executor(frame)).get_count_per_creation_date(END, START))
    assert list(result.columns) == ["job_interval", "CREATION_DATE", "COUNT_PER_CREATION_DATE"]
    assert list(result.index) == [10, 5]
    np.testing.assert_array_equal(result["job_interval"].to_numpy(), [np.nan, 60])


def test_count_data_casts_index_columns():
    frame = pd.DataFrame({"EVENT_INDEX": [1.0, 2.0, 3.9], "CREATION_INDEX": [4.0, 5.0, 6.0],
                          "COUNTS": np.array([7, 8, 9], dtype=np.int32)})
    result = run(make_dataset(Executor(frame)).get_count_data(END, START, 60, 0))
    assert result is frame
    assert list(result.columns) == ["EVENT_INDEX", "CREATION_INDEX", "COUNTS"]
    assert result["EVENT_INDEX"].dtype == np.int64 and result["CREATION_INDEX"].dtype == np.int64
    assert result["EVENT_INDEX"].tolist() == [1, 2, 3]
    assert result["COUNTS"].dtype == np.int32 and result["COUNTS"].tolist() == [7, 8, 9]


def test_count_data_missing_creation_index_leaves_event_index_cast():
    frame = pd.DataFrame({"EVENT_INDEX": [1.0, 2.0], "CREATION_INDEX": [4.0, np.nan], "COUNTS": [1, 1]})
    with pytest.raises(ValueError):
        run(make_dataset(Executor(frame)).get_count_data(END, START, 60, 0))
    assert frame["EVENT_INDEX"].dtype == np.int64 and frame["CREATION_INDEX"].dtype == np.float64


def bounds(sql):
    return tuple(int(v) for v in re.search(r"`EVENT_INDEX` >= (-?\d+) AND `CREATION_INDEX` < (-?\d+)", sql).groups())


COUNT_FRAME = pd.DataFrame({"EVENT_INDEX": [], "CREATION_INDEX": [], "COUNTS": []})


@pytest.mark.parametrize(
    "start, date, granularity, reading_at, expected",
    [
        (150, 3750, 60, 30, (3, 62)),
        (149, 3750, 60, 30, (2, 62)),
        (119.9, 120, 60, 0, (2, 2)),
        (pd.Timestamp("2023-01-01", tz="Europe/Paris"), pd.Timestamp("2023-01-01 01:00", tz="UTC"), 3600, 0,
         (464592, 464593)),
    ],
)
def test_count_data_window_bounds(start, date, granularity, reading_at, expected):
    to_ts = lambda v: v if isinstance(v, pd.Timestamp) else pd.Timestamp(v, unit="s")
    executor = Executor(COUNT_FRAME.copy())
    run(make_dataset(executor).get_count_data(to_ts(date), to_ts(start), granularity, reading_at))
    assert bounds(executor.calls[0]) == expected
    assert f"mod(event_ts_epoch_seconds, {granularity}) < {reading_at}" in executor.calls[0]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((END, START, True, 0), {}, incorrect_type("granularity_seconds", "int", "bool")),
        ((END, START, 60, False), {}, incorrect_type("reading_at", "int", "bool")),
        ((END, START, 60.0, "0"), {}, incorrect_type("granularity_seconds", "int", "float")),
        ((END, START), {"reading_at": 0}, "EventDataset.get_count_data() missing 1 required positional argument: "
                                          "'granularity_seconds'"),
        ((END, START, 60, 0, 1), {}, "EventDataset.get_count_data() takes 5 positional arguments but 6 were given"),
    ],
)
def test_count_data_checks_on_the_call(args, kwargs, message):
    # Raised by the call itself: nothing is awaited here.
    with pytest.raises(TypeError, match=re.escape(message) if "Argument" not in message else message):
        make_dataset(Executor()).get_count_data(*args, **kwargs)


def test_count_data_zero_granularity_fails_when_awaited_before_rendering():
    executor = Executor()
    coro = make_dataset(executor).get_count_data(END, START, 0, 0)
    with pytest.raises(ZeroDivisionError):
        run(coro)
    assert executor.calls == []


def test_template_module_is_imported_before_the_bounds(init_dir):
    init_dir("no_such_dialect")
    with pytest.raises(ModuleNotFoundError):
        run(make_dataset(Executor(), "no_such_dialect").get_count_data(END, START, 0, 0))


def test_nothing_runs_until_awaited(init_dir):
    init_dir("no_such_dialect")
    executor = Executor(frame_ratio(1))
    ds = make_dataset(executor, "no_such_dialect")
    coro = ds.get_unique_creation_date_ratio(END, START)
    assert executor.calls == []
    with pytest.raises(ModuleNotFoundError, match="tidewell.feature_job_analysis.sql.no_such_dialect"):
        run(coro)
    coro = ds.get_latest_timestamp()
    coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        run(coro)
    assert executor.calls == []


class SpyTemplate:
    def __init__(self, calls):
        self.calls = calls

    def render(self, **kwargs):
        self.calls.append(list(kwargs.items()))
        return "SQL"


@pytest.fixture
def spy_dialect(init_dir, monkeypatch):
    """A dialect 'tw_spy' whose templates record their variables."""
    init_dir("tw_spy")
    calls = []
    module = types.ModuleType("tidewell.feature_job_analysis.sql.tw_spy.templates")
    for name in ["max_timestamp_sql", "unique_creation_date_ratio_sql", "count_per_creation_date_sql",
                 "count_data_sql"]:
        setattr(module, name, SpyTemplate(calls))
    monkeypatch.setitem(sys.modules, "tidewell.feature_job_analysis.sql.tw_spy", types.ModuleType("tw_spy"))
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module, calls


def test_template_variables_in_order(spy_dialect):
    module, calls = spy_dialect
    details = DatabaseTableDetails("db", None, "events")
    frames = [pd.DataFrame({"LAST_TIMESTAMP": [END]}), frame_ratio(1), creation_frame([]), COUNT_FRAME.copy()]
    executor = Executor(*frames)
    ds = EventDataset(executor, "ev", "tw_spy", details, "created_at", "event_ts")
    run(ds.get_latest_timestamp())
    run(ds.get_unique_creation_date_ratio(analysis_start=START, analysis_date=END))
    run(ds.get_count_per_creation_date(END, START))
    run(ds.get_count_data(END, START, 3600, 0))
    common = [("database_name", "db"), ("schema_name", None), ("table_name", "events"), ("event_table_name", "ev"),
              ("database_type", "tw_spy"), ("table_details", details), ("creation_date_column", "created_at"),
              ("event_timestamp_column", "event_ts")]
    window = [("analysis_date", END), ("analysis_start", START)]
    assert calls == [
        common,
        window + common,
        window + common,
        window + [("start_date_index", 464593), ("end_date_index", 464760), ("granularity_seconds", 3600),
                  ("reading_at", 0)] + common,
    ]
    assert executor.calls == ["SQL"] * 4
    # The template module is looked up anew by each query.
    module.max_timestamp_sql = None
    with pytest.raises(AttributeError):
        run(ds.get_latest_timestamp())


def test_variable_given_twice_fails_before_the_executor(spy_dialect):
    class Details:
        def dict(self):
            return {"analysis_date": 1}

    executor = Executor()
    ds = EventDataset(executor, "ev", "tw_spy", Details(), "c", "t")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'analysis_date'"):
        run(ds.get_count_per_creation_date(END, START))
    assert executor.calls == []


QUERIES = [
    ("get_latest_timestamp", (), False),
    ("get_unique_creation_date_ratio", (END, START), False),
    ("get_count_per_creation_date", (END, START), True),
    ("get_count_data", (END, START, 60, 0), True),
]


class FakeLogger:
    def __init__(self):
        self.records = []

    def debug(self, msg, *args, **kwargs):
        self.records.append((msg, args, kwargs))


@pytest.mark.parametrize("name, args, logs_first", QUERIES)
def test_executor_failure_reaches_the_caller_unchanged(name, args, logs_first, monkeypatch):
    logger = FakeLogger()
    monkeypatch.setattr(database, "logger", logger)
    error = LookupError("warehouse down")
    executor = Executor(error=error)
    with pytest.raises(LookupError) as raised:
        run(getattr(make_dataset(executor), name)(*args))
    assert raised.value is error
    assert len(executor.calls) == 1
    expected = [("Executing SQL", (), {"extra": {"sql": executor.calls[0]}})] if logs_first else []
    assert logger.records == expected


@pytest.mark.parametrize("name, args, logs_first", QUERIES)
def test_executor_result_must_be_awaitable(name, args, logs_first):
    ds = make_dataset(lambda sql: pd.DataFrame())
    with pytest.raises(TypeError, match="object DataFrame can't be used in 'await' expression"):
        run(getattr(ds, name)(*args))


def test_debug_line_with_the_sql():
    frames = [pd.DataFrame({"LAST_TIMESTAMP": [END]}), creation_frame([])]
    executor = Executor(*frames)
    target = logging.getLogger("tidewell.feature_job_analysis.database")
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    target.addHandler(handler)
    level = target.level
    target.setLevel(logging.DEBUG)
    try:
        ds = make_dataset(executor)
        run(ds.get_latest_timestamp())
        run(ds.get_count_per_creation_date(END, START))
    finally:
        target.setLevel(level)
        target.removeHandler(handler)
    assert lines == [f"Executing SQL | {{'sql': {sql!r}}}" for sql in executor.calls]


# ------------------------------------------------- the awaitable protocol


class Ticks:
    """An awaitable that yields `n` ticks to the loop driver, then returns `value`."""

    def __init__(self, value, n=2):
        self.value, self.n = value, n
        self.log = []

    def __await__(self):
        try:
            for i in range(self.n):
                got = yield f"tick{i}"
                self.log.append(got)
        except ValueError as e:
            self.log.append(f"caught {e}")
        finally:
            self.log.append("finally")
        return self.value


def test_protocol_by_hand():
    ticks = Ticks(pd.DataFrame({"LAST_TIMESTAMP": [("a", "tuple")]}))
    coro = make_dataset(lambda sql: ticks).get_latest_timestamp()
    assert coro.__await__() is coro
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    assert coro.send(None) == "tick0"
    assert coro.cr_await is not None
    assert coro.send("s1") == "tick1"
    with pytest.raises(StopIteration) as stop:
        coro.throw(ValueError("boom"))
    assert stop.value.value == ("a", "tuple")
    assert ticks.log == ["s1", "caught boom", "finally"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_and_close_reach_the_inner_awaitable():
    ticks = Ticks(None, n=3)
    coro = make_dataset(lambda sql: ticks).get_latest_timestamp()
    assert next(coro) == "tick0"
    coro.close()
    assert ticks.log == ["finally"]
    coro.close()

    ticks = Ticks(None, n=3)
    coro = make_dataset(lambda sql: ticks).get_latest_timestamp()
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert ticks.log == ["finally"]

    coro = make_dataset(lambda sql: Ticks(None)).get_latest_timestamp()
    with pytest.raises(OSError):
        coro.throw(OSError)
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_tasks_gather_and_cancellation():
    started = asyncio.Event()
    finished = []

    async def slow(sql):
        started.set()
        try:
            await asyncio.sleep(60)
        finally:
            finished.append(sql)

    async def main():
        fast = make_dataset(Executor(pd.DataFrame({"LAST_TIMESTAMP": [END]}), frame_ratio(3.5)))
        results = await asyncio.gather(fast.get_latest_timestamp(), fast.get_unique_creation_date_ratio(END, START))
        task = asyncio.create_task(make_dataset(slow).get_latest_timestamp())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return results

    assert run(main()) == [END, 3]
    assert len(finished) == 1


def test_throw_into_a_finished_coroutine_refuses_reuse():
    coro = make_dataset(Executor(pd.DataFrame({"LAST_TIMESTAMP": [END]}))).get_latest_timestamp()
    assert run_by_hand(coro) == END
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.throw(ValueError("late"))
    coro.close()


def run_by_hand(coro):
    """Drives a coroutine whose inner awaitables only yield None (asyncio.sleep(0))."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# ------------------------------------- cycles through a pending awaitable


def collected(make_cycle):
    """Whether the dataset of a cycle made by `make_cycle(ds)` is freed by the collector once dropped."""
    ds = make_dataset(Executor(pd.DataFrame({"LAST_TIMESTAMP": [END]})))
    make_cycle(ds)
    ref = weakref.ref(ds)
    del ds
    gc.collect()
    return ref() is None


@pytest.mark.parametrize("name, args, logs_first", QUERIES)
def test_cycle_through_an_unawaited_query_is_collected(name, args, logs_first):
    def cycle(ds):
        ds.pending = getattr(ds, name)(*args)

    assert collected(cycle)


def test_cycle_through_a_suspended_query_is_collected():
    def through_inner(ds):
        # The dataset is reachable only through what the coroutine awaits.
        ticks = Ticks(None, n=3)
        ticks.owner = ds
        coro = make_dataset(lambda sql: ticks).get_latest_timestamp()
        assert coro.send(None) == "tick0"
        ds.pending = coro

    def through_state(ds):
        ds._sql_query_func = lambda sql: Ticks(None, n=3)
        ds.pending = ds.get_count_data(END, START, 60, 0)
        assert ds.pending.send(None) == "tick0"

    assert collected(through_inner)
    assert collected(through_state)


def test_cycle_through_the_arguments_is_collected():
    class Date:
        pass

    def cycle(ds):
        date = Date()
        date.pending = ds.get_count_per_creation_date(date, START)
        date.ds = ds

    assert collected(cycle)


def test_finished_query_lets_go_of_its_dataset():
    ds = make_dataset(Executor(pd.DataFrame({"LAST_TIMESTAMP": [END]})))
    coro = ds.get_latest_timestamp()
    assert run_by_hand(coro) == END
    ref = weakref.ref(ds)
    del ds
    assert ref() is None


# ------------------------------------------- StopIteration never escapes


def stop_now(*args):
    return next(iter([]))


class StopOnAwait:
    def __await__(self):
        raise StopIteration("from __await__")


class StopOnRead:
    def __getitem__(self, key):
        raise StopIteration("from the frame")


async def returns(value):
    await asyncio.sleep(0)
    return value


def run_within(coro, seconds=30):
    """asyncio.run(coro) in a thread of its own, so that a task that never finishes fails the test."""
    outcome = {}

    def target():
        try:
            outcome["value"] = asyncio.run(coro)
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "asyncio.run never returned"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


STOPS = {
    "sync executor": stop_now,
    "awaitable start": lambda sql: StopOnAwait(),
    "shaping the result": lambda sql: returns(StopOnRead()),
}


@pytest.mark.parametrize("executor", STOPS.values(), ids=STOPS.keys())
def test_stop_iteration_becomes_runtime_error_under_asyncio_run(executor):
    coro = make_dataset(executor).get_latest_timestamp()
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as raised:
        run_within(coro)
    assert isinstance(raised.value.__cause__, StopIteration)
    assert raised.value.__suppress_context__


@pytest.mark.parametrize("executor", STOPS.values(), ids=STOPS.keys())
def test_stop_iteration_becomes_runtime_error_inside_another_coroutine(executor):
    ds = make_dataset(executor)

    async def outer():
        try:
            await ds.get_count_data(END, START, 60, 0)
        except RuntimeError as error:
            return error
        return "no error"

    error = run_within(outer())
    assert isinstance(error, RuntimeError) and str(error) == "coroutine raised StopIteration"
    assert type(error.__cause__) is StopIteration


def test_stop_iteration_thrown_in_becomes_runtime_error():
    class NoThrow:
        def __await__(self):
            return self

        def __next__(self):
            return "tick"

    unstarted = make_dataset(Executor()).get_latest_timestamp()
    suspended = make_dataset(lambda sql: NoThrow()).get_latest_timestamp()
    assert suspended.send(None) == "tick"
    for coro in unstarted, suspended:
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            coro.throw(StopIteration)
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)


# ------------------------------------------------- a real embedded engine


@pytest.fixture(scope="module")
def warehouse():
    """A synthetic event table in DuckDB: jobs every 15 minutes, events up to 40 minutes late."""
    rng = np.random.default_rng(7)
    jobs = pd.date_range("2023-03-01 00:07:00", "2023-03-03 23:52:00", freq="15min")
    created = rng.choice(jobs, size=4000)
    delay = rng.integers(1, 40 * 60, size=created.size).astype("timedelta64[s]")
    events = pd.DataFrame({"event_ts": created - delay, "created_at": created})
    events.loc[:4, "event_ts"] = pd.NaT
    events.loc[5:9, "created_at"] = pd.NaT
    con = duckdb.connect()
    con.execute("CREATE SCHEMA wh")
    con.execute("CREATE TABLE wh.events AS SELECT * FROM events")
    yield con, events
    con.close()


def duck_dataset(con):
    async def executor(sql):
        return con.execute(sqlglot.transpile(sql, read="bigquery", write="duckdb")[0]).df()

    return EventDataset(executor, "events", "bigquery", DatabaseTableDetails("memory", "wh", "events"),
                        "created_at", "event_ts")


def test_duckdb_latest_timestamp(warehouse):
    con, events = warehouse
    assert run(duck_dataset(con).get_latest_timestamp()) == events["event_ts"].max()


@pytest.mark.parametrize(
    "start, end",
    [("2023-03-01 00:00:00", "2023-03-03 00:00:00"), ("2023-03-01 06:00:00", "2023-03-01 18:00:00"),
     ("2023-03-01 06:07:00", "2023-03-03 06:07:00"), ("2023-03-02 00:00:00", "2023-03-02 00:00:00")],
)
def test_duckdb_ratio_and_count_per_creation_date(warehouse, start, end):
    con, events = warehouse
    start, end = pd.Timestamp(start), pd.Timestamp(end)
    ds = duck_dataset(con)
    created = events["created_at"][(events["created_at"] >= start) & (events["created_at"] < end)]
    days = max((end.normalize() - start.normalize()).days, 1)
    assert run(ds.get_unique_creation_date_ratio(end, start)) == int(created.nunique() / days)

    table = run(ds.get_count_per_creation_date(end, start))
    expected = created.value_counts().sort_index()
    assert list(table.columns) == ["CREATION_DATE", "COUNT_PER_CREATION_DATE", "job_interval"]
    assert table["CREATION_DATE"].tolist() == expected.index.tolist()
    assert table["COUNT_PER_CREATION_DATE"].tolist() == expected.tolist()
    diffs = np.diff(expected.index.to_numpy()).astype("timedelta64[s]").astype(float)
    np.testing.assert_array_equal(table["job_interval"].to_numpy(), np.r_[[np.nan] * min(len(table), 1), diffs])


def grid(seconds, granularity, reading_at):
    index = seconds // granularity
    return index - ((reading_at > 0) & (seconds % granularity < reading_at))


@pytest.mark.parametrize("granularity, reading_at", [(60, 0), (60, 30), (900, 420), (3600, 59)])
def test_duckdb_count_data(warehouse, granularity, reading_at):
    con, events = warehouse
    start, end = pd.Timestamp("2023-03-01 12:00:00"), pd.Timestamp("2023-03-02 12:00:00")
    table = run(duck_dataset(con).get_count_data(end, start, granularity, reading_at))

    rows = events.dropna()
    e = rows["event_ts"].astype("datetime64[s]").astype("int64").to_numpy()
    c = rows["created_at"].astype("datetime64[s]").astype("int64").to_numpy()
    event_index, creation_index = grid(e, granularity, reading_at), grid(c, granularity, reading_at)
    start_index = EventDataset.second_to_index(int(start.timestamp()), granularity, reading_at) + 1
    end_index = EventDataset.second_to_index(int(end.timestamp()), granularity, reading_at)
    keep = (event_index >= start_index) & (creation_index < end_index)
    longest = (creation_index - event_index)[keep].max()
    keep &= event_index < end_index - longest
    expected = (pd.DataFrame({"EVENT_INDEX": event_index[keep], "CREATION_INDEX": creation_index[keep]})
                .value_counts().rename("COUNTS").reset_index()
                .sort_values(["EVENT_INDEX", "CREATION_INDEX"], ignore_index=True))

    assert list(table.columns) == ["EVENT_INDEX", "CREATION_INDEX", "COUNTS"]
    assert table["EVENT_INDEX"].dtype == np.int64 and table["CREATION_INDEX"].dtype == np.int64
    assert table["EVENT_INDEX"].is_monotonic_increasing
    got = table.sort_values(["EVENT_INDEX", "CREATION_INDEX"], ignore_index=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert table["EVENT_INDEX"].max() < end_index - longest
    assert len(table) > 10


def test_duckdb_count_data_empty_window(warehouse):
    con, _ = warehouse
    table = run(duck_dataset(con).get_count_data(pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-01"), 60, 0))
    assert table.empty and table["EVENT_INDEX"].dtype == np.int64


def test_declared_types():
    assert EventDataset.get_count_data.__annotations__ == {
        "analysis_date": "Timestamp",
        "analysis_start": "Timestamp",
        "granularity_seconds": "int",
        "reading_at": "int",
        "return": "DataFrame",
    }
    assert EventDataset.__init__.__annotations__["database_type"] == "Literal['snowflake', 'spark']"
    assert EventDataset.second_to_index.__annotations__["return"] == "int"
    assert DatabaseTableDetails.dict.__annotations__ == {"return": "Dict[str, Any]"}


FIRST_QUERIES_FROM_THREADS = """
import sys
import threading
from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

sys.setswitchinterval(1e-6)  # hand the GIL over as often as possible


async def executor(sql):
    return None


dataset = EventDataset(executor, "t", "bigquery", DatabaseTableDetails("d", "s", "t"), "created", "event")
start = threading.Barrier(16)


def work():
    start.wait()
    dataset.get_latest_timestamp().close()


threads = [threading.Thread(target=work) for _ in range(16)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("done")
"""


def test_first_queries_of_a_process_from_several_threads(fresh_interpreters):
    # The first awaitable of a fresh interpreter made by sixteen threads at once.
    fresh_interpreters(FIRST_QUERIES_FROM_THREADS)
