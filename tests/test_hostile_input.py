"""Hostile input: every public callable of every module, called with wrong and
edge arguments, returns or raises an Exception, never a SystemError nor a
bare BaseException, and never hangs.

The tables below list each module's callables once, with the kind of each
parameter.  A kind names a valid value (from a small, consistent set of
analysis objects, `World`) and a pool of hostile values.  Hypothesis draws a
valid call, replaces one to three arguments with hostile ones and sometimes
spoils the call's shape (positional, missing or surplus arguments).  Modules
that are not built on this branch yet are skipped; every callable of a module
that is built must appear in its table.

Awaitables are driven by asyncio.run with fake executors that answer with
wrong frames or raise, and by hand (send, throw, close) in any order.

A crash fails the run by itself; a hang is stopped by faulthandler's
watchdog, which dumps the stacks and ends the process.  For a deeper local
run, HOSTILE_EXAMPLES raises the example budget, HOSTILE_RANDOM=1 draws new
examples on each run, and HOSTILE_TRACE=1 (with pytest -s) prints each call
before it is made, for a crash that leaves no report of its own.
"""

import asyncio
import copy
import datetime
import faulthandler
import gc
import importlib
import inspect
import io
import math
import os
import re
import sys
import types
import warnings
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis import given

PKG = "tidewell.feature_job_analysis"
# Seconds a call may take before the watchdog ends the run (a sanitizer
# build runs several times slower).
TIME_BOUND = 10.0 * (4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1)

settings.register_profile(
    "hostile",
    max_examples=int(os.environ.get("HOSTILE_EXAMPLES", "20")),
    derandomize=not os.environ.get("HOSTILE_RANDOM"),
    deadline=None,
    database=None,
    print_blob=False,
    suppress_health_check=list(HealthCheck),
)
HOSTILE = settings.get_profile("hostile")
TRACE = bool(os.environ.get("HOSTILE_TRACE"))


# ------------------------------------------------------------------ hostile objects


class Boom(Exception):
    """Raised by the hostile objects' special methods."""


class BadEq:
    def __eq__(self, other):
        raise Boom("__eq__")

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__

    def __hash__(self):
        return 7


class BadHash:
    def __hash__(self):
        raise Boom("__hash__")


class BadIter:
    def __iter__(self):
        raise Boom("__iter__")

    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise Boom("__getitem__")


class BadLen:
    def __len__(self):
        raise Boom("__len__")

    def __iter__(self):
        return iter([1, 2, 3])


class HugeLen:
    def __len__(self):
        return 2**62

    def __iter__(self):
        return iter(())


class BadIndex:
    def __index__(self):
        raise Boom("__index__")

    def __int__(self):
        raise Boom("__int__")


class BadFloat:
    def __float__(self):
        raise Boom("__float__")


class WrongFloat:
    def __float__(self):
        return "not a float"


class WrongIndex:
    def __index__(self):
        return 1.5


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")


class BadAttr:
    def __getattr__(self, name):
        raise Boom(f"__getattr__ {name}")


class BadRepr:
    def __repr__(self):
        raise Boom("__repr__")

    __str__ = __repr__


class BadDict(dict):
    def __getitem__(self, key):
        raise Boom("__getitem__")

    def get(self, key, default=None):
        raise Boom("get")

    def keys(self):
        raise Boom("keys")

    def items(self):
        raise Boom("items")


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


class FrameSub(pd.DataFrame):
    @property
    def _constructor(self):
        return FrameSub


class RaisingFrame(pd.DataFrame):
    """A table whose columns cannot be read."""

    @property
    def _constructor(self):
        return RaisingFrame

    def __getitem__(self, key):
        raise Boom("__getitem__")


class BadArray:
    """Claims to be array-like and fails when converted."""

    def __array__(self, *args, **kwargs):
        raise Boom("__array__")

    def __len__(self):
        return 3


def read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def strided(a):
    a = np.asarray(a)
    doubled = np.repeat(a, 2)
    return doubled[::2]


def self_list():
    x = [1]
    x.append(x)
    return x


def deep_list(depth=100_000):
    x = []
    for _ in range(depth):
        x = [x]
    return x


def clone(obj):
    """A deep copy that leaves the system's classes as they are (the copy
    module's protocol would cache __slotnames__ on each class it meets)."""
    if type(obj) is dict:
        return {k: clone(v) for k, v in obj.items()}
    if type(obj) in (list, tuple):
        return type(obj)(clone(v) for v in obj)
    if type(obj).__module__.startswith("tidewell") and hasattr(obj, "__dict__"):
        out = object.__new__(type(obj))
        vars(out).update({k: clone(v) for k, v in vars(obj).items()})
        return out
    return copy.deepcopy(obj)


class V:
    """A labelled maker of a fresh value (arguments may be changed in place)."""

    def __init__(self, label, make):
        self.label, self.make = label, make

    def __repr__(self):
        return self.label


def values(**makers):
    return [V(k, m) for k, m in makers.items()]


UTC_TS = pd.Timestamp("2024-01-03 12:00", tz="UTC")

GENERIC = values(
    none=lambda: None,
    true=lambda: True,
    np_int=lambda: np.int64(7),
    np_nan=lambda: np.float64("nan"),
    big=lambda: 2**64,
    neg_big=lambda: -(2**63) - 1,
    minus_one=lambda: -1,
    zero=lambda: 0,
    nan=lambda: math.nan,
    inf=lambda: math.inf,
    empty_text=lambda: "",
    surrogate=lambda: "\ud800",
    bytes_=lambda: b"\xff",
    empty_list=lambda: [],
    empty_tuple=lambda: (),
    empty_dict=lambda: {},
    object_=lambda: object(),
    bad_eq=BadEq,
    bad_iter=BadIter,
    bad_len=BadLen,
    bad_index=BadIndex,
    bad_float=BadFloat,
    bad_bool=BadBool,
    bad_attr=BadAttr,
    bad_hash=BadHash,
    bad_repr=BadRepr,
    huge_len=HugeLen,
    bad_array=BadArray,
    empty_frame=lambda: pd.DataFrame(),
    empty_array=lambda: np.array([]),
    utc_timestamp=lambda: UTC_TS,
    nat=lambda: pd.NaT,
)

INT = values(
    int_sub=lambda: IntSub(60),
    false=lambda: False,
    np_int32=lambda: np.int32(60),
    np_uint64=lambda: np.uint64(2**64 - 1),
    float_=lambda: 60.0,
    i63=lambda: 2**63,
    max63=lambda: 2**63 - 1,
    min63=lambda: -(2**63),
    googol=lambda: 10**100,
    neg_googol=lambda: -(10**100),
    minus_60=lambda: -60,
    one=lambda: 1,
    seven=lambda: 7,
    big_odd=lambda: 86400 * 365 * 1000 + 13,
    wrong_index=WrongIndex,
    text_int=lambda: "60",
)

FLOAT = values(
    neg_inf=lambda: -math.inf,
    neg_zero=lambda: -0.0,
    huge=lambda: 1e308,
    tiny=lambda: 5e-324,
    np_float32=lambda: np.float32(0.5),
    float_sub=lambda: FloatSub(0.25),
    int_too_big=lambda: 10**400,
    wrong_float=WrongFloat,
    text=lambda: "0.5",
    negative=lambda: -0.5,
    above_one=lambda: 1.5,
    complex_=lambda: 1j,
)

TEXT = values(
    str_sub=lambda: StrSub("events"),
    nul=lambda: "a\x00b",
    quote=lambda: "x'; DROP TABLE t; --",
    backtick=lambda: "a`b\\c",
    jinja=lambda: "{{ 7*7 }}{% raw %}",
    long=lambda: "é" * 10_000,
    newline=lambda: "a\nb\r\n",
    html=lambda: "<script>alert(1)</script>",
)

BOOL = values(
    np_bool=lambda: np.bool_(True),
    one=lambda: 1,
    text=lambda: "False",
)

TIMESTAMP = values(
    naive_min=lambda: pd.Timestamp.min,
    naive_max=lambda: pd.Timestamp.max,
    other_zone=lambda: pd.Timestamp("2024-01-03 12:00", tz="Asia/Kathmandu"),
    datetime_=lambda: datetime.datetime(2024, 1, 3),
    aware_datetime=lambda: datetime.datetime(2024, 1, 3, tzinfo=datetime.timezone.utc),
    date_=lambda: datetime.date(2024, 1, 3),
    np_datetime=lambda: np.datetime64("2024-01-03T00:00:00"),
    text=lambda: "2024-01-03",
    epoch_int=lambda: 1_704_240_000,
    far_past=lambda: pd.Timestamp("1677-09-22"),
    before_epoch=lambda: pd.Timestamp("1960-01-01"),
    reversed_=lambda: pd.Timestamp("2023-12-01"),
)


def array_pool(good):
    """Hostile stand-ins for a NumPy array like `good`."""
    good = np.asarray(good)
    return values(
        empty=lambda: good[:0].copy(),
        one=lambda: good[:1].copy(),
        unsorted=lambda: good[::-1].copy(),
        strided=lambda: strided(good),
        read_only=lambda: read_only(good),
        as_float_nan=lambda: np.where(np.arange(len(good)) % 2, np.nan, good.astype(float)),
        as_object=lambda: good.astype(object),
        as_text=lambda: good.astype(str),
        as_uint64_max=lambda: np.full(len(good), 2**64 - 1, dtype=np.uint64),
        as_int8=lambda: good.astype(np.int8) if good.dtype.kind in "iu" else good.astype(object),
        big_endian=lambda: good.astype(good.dtype.newbyteorder(">")),
        as_bool=lambda: good.astype(bool),
        as_datetime=lambda: good.astype("datetime64[ns]") if good.dtype.kind in "iuM" else good,
        int_extremes=lambda: np.array([-(2**63), 2**63 - 1] * max(1, len(good) // 2), dtype=np.int64),
        two_d=lambda: np.vstack([good, good]),
        zero_d=lambda: np.array(good[0] if len(good) else 0),
        as_list=lambda: good.tolist(),
        as_series=lambda: pd.Series(good),
        objects_that_raise=lambda: np.array([BadFloat(), BadIndex(), BadEq()], dtype=object),
        huge=lambda: np.full(len(good) + 5, 10**18, dtype=np.int64),
    )


def frame_pool(good):
    """Hostile stand-ins for a table like `good`: shapes, orders, dtypes."""
    pool = values(
        empty=lambda: good.iloc[:0].copy(),
        one_row=lambda: good.iloc[:1].copy(),
        two_rows=lambda: good.iloc[:2].copy(),
        unsorted=lambda: good.iloc[::-1].copy(),
        shuffled_index=lambda: good.sample(frac=1.0, random_state=1),
        reset_unsorted=lambda: good.iloc[::-1].reset_index(drop=True),
        duplicated_rows=lambda: pd.concat([good, good]),
        duplicated_rows_reset=lambda: pd.concat([good, good], ignore_index=True),
        text_index=lambda: good.set_axis([f"r{i}" for i in range(len(good))]),
        strided_rows=lambda: good.iloc[::2].copy(),
        subclass=lambda: FrameSub(good.copy()),
        columns_raise=lambda: RaisingFrame(good.copy()),
        multi_columns=lambda: good.set_axis(pd.MultiIndex.from_tuples([(c, c) for c in good.columns]), axis=1),
        duplicate_column=lambda: pd.concat([good, good.iloc[:, :1]], axis=1),
        extra_column=lambda: good.assign(extra=BadEq()),
        as_dict=lambda: good.to_dict("list"),
        series=lambda: good.iloc[:, 0].copy(),
        transposed=lambda: good.T.copy(),
    )
    for column in good.columns:
        c = column
        pool += values(**{
            f"without_{c}": lambda c=c: good.drop(columns=[c]),
            f"{c}_as_text": lambda c=c: good.assign(**{c: good[c].astype(str)}),
            f"{c}_as_object": lambda c=c: good.assign(**{c: good[c].astype(object)}),
            f"{c}_with_nan": lambda c=c: good.assign(**{c: good[c].where(np.arange(len(good)) % 3 != 1)}),
            f"{c}_as_bool": lambda c=c: good.assign(**{c: np.arange(len(good)) % 2 == 0}),
            f"{c}_as_utc": lambda c=c: good.assign(**{c: pd.date_range("2024-01-01", periods=len(good), freq="h",
                                                                        tz="UTC")}),
            f"{c}_extremes": lambda c=c: good.assign(**{c: np.resize(np.array([-(2**63), 2**63 - 1, 0]), len(good))}),
            f"{c}_uint64": lambda c=c: good.assign(**{c: np.full(len(good), 2**64 - 1, dtype=np.uint64)}),
            f"{c}_objects_that_raise": lambda c=c: good.assign(**{c: np.resize(
                np.array([BadFloat(), BadIndex(), BadEq()], dtype=object), len(good))}),
            f"{c}_categorical": lambda c=c: good.assign(**{c: good[c].astype("category")}),
            f"{c}_read_only": lambda c=c: frame_with_read_only(good, c),
            f"{c}_big_endian": lambda c=c: good.assign(**{c: big_endian(good[c])}),
            f"{c}_nullable": lambda c=c: good.assign(**{c: nullable(good[c])}),
        })
    return pool


def big_endian(column):
    values = column.to_numpy()
    return values.astype(values.dtype.newbyteorder(">")) if values.dtype.kind in "iuf" else values


def nullable(column):
    """The column as pandas' nullable type, one value missing."""
    kind = column.dtype.kind
    out = column.astype("Int64" if kind in "iu" else "Float64" if kind == "f" else "string" if kind == "O"
                        else column.dtype)
    if len(out) > 1:
        out.iloc[1] = None
    return out


def frame_with_read_only(good, column):
    frame = good.copy()
    frame[column] = read_only(frame[column].to_numpy())
    return frame


def series_pool(good):
    return values(
        empty=lambda: good.iloc[:0].copy(),
        one=lambda: good.iloc[:1].copy(),
        unsorted=lambda: good.iloc[::-1].copy(),
        text_index=lambda: good.set_axis([f"r{i}" for i in range(len(good))]),
        as_text=lambda: good.astype(str),
        as_object=lambda: good.astype(object),
        with_nan=lambda: good.astype(float).where(np.arange(len(good)) % 2 == 0),
        as_utc=lambda: pd.Series(pd.date_range("2024-01-01", periods=max(len(good), 1), freq="h", tz="UTC")),
        extremes=lambda: pd.Series(np.resize(np.array([-(2**63), 2**63 - 1]), max(len(good), 2))),
        as_array=lambda: good.to_numpy(),
        as_list=lambda: good.tolist(),
        frame=lambda: good.to_frame(),
        read_only=lambda: pd.Series(read_only(good.to_numpy())),
    )


def list_pool(good):
    return values(
        empty=list,
        sub=lambda: ListSub(good),
        tuple_=lambda: tuple(good),
        hostile_items=lambda: [BadEq(), BadFloat(), None, "\ud800", math.nan, 2**64],
        nested=lambda: [list(good)],
        self_ref=self_list,
        deep=deep_list,
        long=lambda: list(range(100_000)),
    )


def dict_pool(good, kinds=None):
    """Hostile stand-ins for a map like `good`: keys removed, values replaced."""
    pool = values(
        sub=lambda: DictSub(clone(good)),
        ordered=lambda: OrderedDict(clone(good)),
        bad_dict=lambda: BadDict(clone(good)),
        extra_key=lambda: dict(clone(good), **{"\ud800": BadEq()}),
        items=lambda: list(good.items()),
    )
    for key in good:
        k = key
        pool += values(**{f"without_{k}": lambda k=k: {a: clone(b) for a, b in good.items() if a != k}})
        for v in (GENERIC + (kinds or {}).get(k, [])):
            pool.append(V(f"{k}={v.label}", lambda k=k, v=v: dict(clone(good), **{k: v.make()})))
    return pool


# ------------------------------------------------------------------ the valid world

EPOCH = pd.Timestamp("2024-01-01")
PERIOD = 3600
GRANULARITY = 60
DAYS = 4


def grid_index(seconds, granularity, reading_at):
    index = seconds // granularity
    return index - ((reading_at > 0) & (seconds % granularity < reading_at))


class World:
    """A small consistent set of analysis objects: hourly loads 15 minutes into
    the hour over four days, one load missing and one late."""

    def __init__(self):
        schema = importlib.import_module(f"{PKG}.schema")
        self.count_tables = {}
        rng = np.random.default_rng(5)
        n = DAYS * 24
        loads = np.arange(n) * PERIOD + 900 + rng.integers(-20, 20, n)
        loads[50] += 1500
        loads = np.delete(loads, [30])
        created = np.repeat(loads, 5)
        event = created - rng.integers(60, PERIOD + 300, created.size)
        self.events = pd.DataFrame({"event_ts": EPOCH + pd.to_timedelta(event, unit="s"),
                                    "created_at": EPOCH + pd.to_timedelta(created, unit="s")})
        self.analysis_date = EPOCH + pd.Timedelta(days=DAYS)
        self.analysis_start = EPOCH
        stamps, counts = np.unique(created, return_counts=True)
        self.raw_count_per_creation_date = pd.DataFrame({
            "CREATION_DATE": EPOCH + pd.to_timedelta(stamps, unit="s"), "COUNT_PER_CREATION_DATE": counts})
        cpcd = self.raw_count_per_creation_date.copy()
        cpcd["job_interval"] = np.floor(cpcd["CREATION_DATE"].diff().dt.total_seconds())
        self.count_per_creation_date_for_stats = cpcd.copy()
        self.epoch_seconds = (event + EPOCH.value // 10**9, created + EPOCH.value // 10**9)
        self.raw_count_data = self.count_table(GRANULARITY, 0)
        self.stats_on_wh_jobs = {
            "job_frequency": {"best_estimate": PERIOD, "confidence": "high"},
            "job_interval": {"avg": np.float64(3638.1), "median": np.float64(3601.0), "min": np.float64(2130.0),
                             "max": np.float64(7198.0)},
            "job_time_modulo_frequency": {"starts": np.float64(880.0), "ends": np.float64(2384.0),
                                          "ends_wo_late": np.float64(919.0), "job_at_end_of_cycle": False},
            "jobs_count": 95, "late_jobs": [int(loads[49]) * 10**9 + EPOCH.value],
            "missing_jobs_count": 1, "jobs_after_missing_jobs": [int(loads[30]) * 10**9 + EPOCH.value],
            "affected_jobs": [int(loads[30]) * 10**9 + EPOCH.value],
        }
        try:
            stats = importlib.import_module(f"{PKG}.stats")
            self.stats_on_wh_jobs.update(stats.get_stats_on_wh_jobs(cpcd.copy())[0])
        except ImportError:
            pass
        cpcd["job_time_modulo_frequency"] = (stamps - 900) % PERIOD + 900.0
        self.count_per_creation_date = cpcd
        count_data = self.raw_count_data.copy()
        count_data["record_age"] = count_data["CREATION_INDEX"] - count_data["EVENT_INDEX"]
        self.count_data = count_data
        self.analysis_parameters = schema.AnalysisParameters(
            event_table_name="events", creation_date_column="created_at", event_timestamp_column="event_ts",
            blind_spot_buffer=0, job_time_buffer=60, frequency=PERIOD, granularity=GRANULARITY, reading_at=0,
            job_time_modulo_frequency=900)
        affected_job = (int(loads[30]) + EPOCH.value // 10**9) // GRANULARITY
        late_job = (int(loads[49]) + EPOCH.value // 10**9) // GRANULARITY
        self.missing_jobs_info = schema.MissingJobsInfo(
            normal_age_max=4200.0,
            jobs_after_missing_jobs_index=np.array([affected_job], dtype=np.int64),
            affected_jobs_index=np.array([affected_job], dtype=np.int64),
            late_job_index=np.array([late_job], dtype=np.int64),
            late_event_index=pd.Series(count_data["EVENT_INDEX"][count_data["CREATION_INDEX"] == late_job]),
            affected_event_index=pd.Series(count_data["EVENT_INDEX"][count_data["CREATION_INDEX"] == affected_job]),
        )
        self.cutoff = {"minute": 13, "second": 0}
        self.params_cutoff = {"minute": 13, "second": 0}
        self.tile_info = {"size": PERIOD, "at": {"minute": 13, "second": 0}}
        self.histogram = schema.HistogramData(
            title="Job time", data=np.histogram(cpcd["job_time_modulo_frequency"], bins=10, range=(0, PERIOD)))
        self.plot_series = schema.PlotSeriesData(x=[1, 2, 3], y=[0.5, 0.25, 0.0], label="age")
        self.plot_data = schema.PlotData(series=[self.plot_series], title="t", xlabel="x", ylabel="y")
        self.search_results = pd.DataFrame({"blind_spot": [60, 120, 180, 240],
                                            "pct_late_data": [0.3, 0.1, 0.00004, 0.0],
                                            "pct_late_jobs": [0.5, 0.2, 0.01, 0.0]})
        self.landing_results = pd.DataFrame({"seconds since window ends": [0, 60, 120],
                                             "cutoff 780": [0.5, 0.99, 1.0]})
        self.late_series = pd.DataFrame({"job_date": pd.date_range(EPOCH, periods=4, freq="h"),
                                         "pct_late_data": [0.0, 0.5, 0.0, 0.0]})
        self.blind_spot_search_result = schema.BlindSpotSearchResult(
            pct_late_data=0.00004, optimal_blind_spot=180, results=self.search_results, plot="iVBORw0KGgo=",
            thresholds=[(99.5, 120), (100.0, 240)], warnings=["Note: rounded"])
        self.event_landing_time_result = schema.EventLandingTimeResult(
            results=self.landing_results, plot="iVBORw0KGgo=", thresholds=[(780, 99.5, 60)], warnings=[])
        self.backtest_result = schema.BacktestResult(
            results=self.late_series, job_with_issues_count=1, warnings=[], plot="iVBORw0KGgo=")
        self.feature_job_setting = schema.FeatureJobSetting(
            period=PERIOD, offset=900, blind_spot=180, feature_cutoff_modulo_frequency=720)
        self.analysis_result = schema.AnalysisResult(
            stats_on_wh_jobs=self.stats_on_wh_jobs, recommended_feature_job_setting=self.feature_job_setting,
            blind_spot_search_result=self.blind_spot_search_result,
            event_landing_time_result=self.event_landing_time_result, backtest_result=self.backtest_result,
            blind_spot_search_exc_missing_jobs_result=self.blind_spot_search_result)
        self.analysis_plots = schema.AnalysisPlots(
            wh_job_time_modulo_frequency_hist=self.histogram, wh_intervals_hist=self.histogram,
            wh_intervals_exclude_missing_jobs_hist=None, affected_jobs_record_age=self.plot_data)
        self.analysis_options = schema.AnalysisOptions(
            analysis_date=self.analysis_date, analysis_start=self.analysis_start, analysis_length=DAYS * 86400,
            blind_spot_buffer_setting=5, exclude_late_job=False, job_time_buffer_setting="auto",
            late_data_allowance=5e-05, min_featurejob_period=60)
        self.analysis_data = schema.AnalysisData(
            count_data=self.count_data, count_per_creation_date=self.count_per_creation_date,
            missing_jobs_info=self.missing_jobs_info)
        self.histogram_data, self.plot_series_data = self.histogram, self.plot_series
        self.report_section = schema.ReportSection(title="t", description="<div>d</div>", chart=None)
        self.answers = {
            "LAST_TIMESTAMP": pd.DataFrame({"LAST_TIMESTAMP": [self.events["event_ts"].max()]}),
            "UNIQUE_CREATION_DATE_PER_DAY": pd.DataFrame({"UNIQUE_CREATION_DATE_PER_DAY": [len(stamps) / DAYS]}),
            "COUNT_PER_CREATION_DATE": self.raw_count_per_creation_date,
            "EVENT_INDEX": self.raw_count_data,
        }

        analysis = load(f"{PKG}.analysis")
        if analysis is not None:
            self.take_analysis(analysis)

    def take_analysis(self, analysis):
        """Once the entry point is built, the valid objects are those of a
        whole analysis of the same events."""
        with warnings.catch_warnings(), io.StringIO() as out:
            warnings.simplefilter("ignore")
            saved, sys.stdout = sys.stdout, out
            try:
                result = asyncio.run(analysis.create_feature_job_settings_analysis(
                    self.dataset(), analysis_date=self.analysis_date, analysis_length=DAYS * 86400))
            finally:
                sys.stdout = saved
        self.result = result
        for name in ("analysis_options", "analysis_parameters", "analysis_data", "analysis_result",
                     "analysis_plots"):
            setattr(self, name, getattr(result, name))
        data, found = result.analysis_data, result.analysis_result
        self.count_data, self.count_per_creation_date = data.count_data, data.count_per_creation_date
        self.missing_jobs_info = data.missing_jobs_info
        self.stats_on_wh_jobs = found.stats_on_wh_jobs
        self.blind_spot_search_result = found.blind_spot_search_result
        self.search_results = found.blind_spot_search_result.results
        self.event_landing_time_result = found.event_landing_time_result
        self.landing_results = found.event_landing_time_result.results
        self.backtest_result = found.backtest_result
        self.late_series = found.backtest_result.results
        self.feature_job_setting = found.recommended_feature_job_setting
        self.histogram = self.histogram_data = result.analysis_plots.wh_job_time_modulo_frequency_hist
        self.params_cutoff = {"minute": 12, "second": result.analysis_parameters.reading_at}

    def count_table(self, granularity, reading_at):
        """Counts by event and creation index on the grid (the whole window)."""
        e, c = (grid_index(t, granularity, reading_at) for t in self.epoch_seconds)
        return (pd.DataFrame({"EVENT_INDEX": e, "CREATION_INDEX": c}).value_counts()
                .rename("COUNTS").reset_index().sort_values(["EVENT_INDEX", "CREATION_INDEX"], ignore_index=True))

    # The executor answers each of the four queries from the prepared tables;
    # the count table follows the grid the query asks for.
    def answer(self, sql):
        grid = re.search(r"mod\(event_ts_epoch_seconds, (\d+)\) < (\d+)", sql)
        if "EVENT_INDEX" in sql and grid:
            key = tuple(map(int, grid.groups()))
            if key not in self.count_tables:
                self.count_tables[key] = self.count_table(*key)
            return self.count_tables[key].copy()
        for marker in ("LAST_TIMESTAMP", "UNIQUE_CREATION_DATE_PER_DAY", "COUNT_PER_CREATION_DATE", "EVENT_INDEX"):
            if marker in sql:
                return self.answers[marker].copy()
        raise AssertionError(f"unexpected query: {sql}")

    def executor(self):
        async def execute(sql):
            await asyncio.sleep(0)
            return self.answer(sql)
        return execute

    def dataset(self, executor=None):
        database = importlib.import_module(f"{PKG}.database")
        return database.EventDataset(self.executor() if executor is None else executor, "events", "bigquery",
                                     database.DatabaseTableDetails("db", "wh", "events"), "created_at", "event_ts")


_WORLD = []


def world():
    if not _WORLD:
        _WORLD.append(World())
    return _WORLD[0]


# ------------------------------------------------------------------ kinds of argument


class Kind:
    """What goes in one parameter: a fresh valid value and the hostile pool."""

    def __init__(self, valid, pool=lambda w: []):
        self._valid, self._pool, self._cache = valid, pool, None

    def valid(self, w):
        return self._valid(w)

    def pool(self, w):
        if self._cache is None:
            self._cache = list(self._pool(w)) + GENERIC
        return self._cache


def fresh(attr):
    return lambda w: clone(getattr(w, attr))


def Int(value):
    return Kind(lambda w: value, lambda w: INT)


def Float(value):
    return Kind(lambda w: value, lambda w: FLOAT + INT[:8])


def Text(value, *more):
    return Kind(lambda w: value, lambda w: TEXT + values(**{f"text{i}": (lambda t=t: t) for i, t in enumerate(more)}))


def Bool(value=False):
    return Kind(lambda w: value, lambda w: BOOL)


def Stamp(attr):
    return Kind(fresh(attr), lambda w: TIMESTAMP)


def Frame(attr):
    return Kind(fresh(attr), lambda w: frame_pool(getattr(w, attr)))


def Series(make):
    return Kind(lambda w: make(w).copy(), lambda w: series_pool(make(w)))


def Array(make):
    return Kind(lambda w: make(w).copy(), lambda w: array_pool(make(w)))


def List(make):
    return Kind(lambda w: clone(make(w)), lambda w: list_pool(make(w)))


def Map(make, keys=None):
    """A dict; `keys` maps a key to a Kind whose pool also goes in that key."""
    return Kind(lambda w: clone(make(w)),
                lambda w: dict_pool(make(w), {k: kind.pool(w) for k, kind in (keys or {}).items()}))


def Any(make, pool=lambda w: []):
    return Kind(make, pool)


def Record(name, attr=None):
    """A record of the table entry `name` (its constructor's kinds give the
    hostile values of each field), or a stand-in without its fields."""
    attr = attr or snake(name)

    def pool(w):
        good = getattr(w, attr) if isinstance(attr, str) else attr(w)
        fields = CONSTRUCTORS[name]
        out = values(namespace=lambda: types.SimpleNamespace(), other_record=lambda: w.report_section,
                     attrs_that_raise=BadAttr)
        for field, kind in fields.items():
            for v in kind.pool(w):
                out.append(V(f"{field}={v.label}", lambda f=field, v=v: replaced(good, f, v.make())))
        return out

    return Kind(lambda w: clone(getattr(w, attr) if isinstance(attr, str) else attr(w)), pool)


def snake(name):
    return name[0].lower() + "".join("_" + c.lower() if c.isupper() else c for c in name[1:])


def replaced(record, field, value):
    out = object.__new__(type(record))
    vars(out).update(vars(record))
    setattr(out, field, value)
    return out


JSON_TEXTS = values(
    truncated=lambda: '{"a": [1, 2',
    not_object=lambda: "[]",
    null=lambda: "null",
    number=lambda: "1e999",
    nan=lambda: "NaN",
    deep=lambda: "[" * 100_000 + "]" * 100_000,
    surrogate=lambda: '{"\\ud800": "\\udfff"}',
    raw_surrogate=lambda: '["\ud800"]',
    columns_only=lambda: '{"columns": ["a"], "data": [[1, 2]], "index": [0]}',
    split_mismatch=lambda: '{"a": {"0": 1}, "b": {"1": 2, "2": 3}}',
    huge_int=lambda: '{"a": {"0": ' + "9" * 5000 + "}}",
    array_ragged=lambda: "[[1, 2], [3]]",
    bool_=lambda: "true",
)


def DictForm(record_attr):
    """The dictionary form of a record: keys removed, values replaced, JSON
    texts corrupted."""

    def make(w):
        return getattr(w, record_attr).dict()

    def pool(w):
        good = make(w)
        out = dict_pool(good, {k: JSON_TEXTS + INT[:6] for k in good})
        # one level down: the forms of nested records
        for key, inner in good.items():
            if isinstance(inner, dict):
                for v in dict_pool(inner, {k: JSON_TEXTS for k in inner}):
                    out.append(V(f"{key}.{v.label}", lambda key=key, v=v: dict(clone(good), **{key: v.make()})))
        return out

    return Kind(lambda w: make(w), pool)


# ------------------------------------------------------------------ fake executors


def executor_pool(w):
    """Executors that answer with wrong frames, raise, or misbehave as
    awaitables."""

    def answering(transform):
        async def execute(sql):
            await asyncio.sleep(0)
            return transform(sql)
        return execute

    async def raising(sql):
        await asyncio.sleep(0)
        raise Boom("executor")

    async def raising_stop(sql):
        raise StopIteration

    def plain(sql):
        return w.answer(sql)

    class BadYield:
        def __await__(self):
            yield "not a future"
            return w.answer("EVENT_INDEX")

    class AwaitNotIterator:
        def __await__(self):
            return 5

    out = values(
        raises=lambda: raising,
        raises_stop_iteration=lambda: raising_stop,
        not_awaitable=lambda: plain,
        bad_yield=lambda: (lambda sql: BadYield()),
        await_not_iterator=lambda: (lambda sql: AwaitNotIterator()),
        returns_none=lambda: answering(lambda sql: None),
        returns_dict=lambda: answering(lambda sql: {"LAST_TIMESTAMP": [1]}),
        returns_empty=lambda: answering(lambda sql: pd.DataFrame()),
        returns_bad_eq=lambda: answering(lambda sql: BadEq()),
        not_callable=lambda: 5,
        takes_no_argument=lambda: (lambda: None),
    )
    for marker, good in w.answers.items():
        for v in frame_pool(good):
            def transform(sql, marker=marker, v=v):
                return v.make() if marker in sql else w.answer(sql)
            out.append(V(f"{marker}:{v.label}", lambda t=transform: answering(t)))
    return out


EXECUTOR = Kind(lambda w: w.executor(), executor_pool)
DATABASE_TYPE = Text("bigquery", "snowflake", "os", "..", "bigquery.templates", "BigQuery", "sql", "__init__",
                     "bigquery/../bigquery", "a" * 300)


def dataset_pool(w):
    out = [V(f"executor {v.label}", lambda v=v: w.dataset(v.make())) for v in EXECUTOR.pool(w)]
    for field, kind in CONSTRUCTORS["database.EventDataset"].items():
        if field == "sql_query_func":
            field = "_sql_query_func"
        for v in kind.pool(w):
            if field == "_sql_query_func":
                continue
            out.append(V(f"{field}={v.label}", lambda f=field, v=v: replaced(w.dataset(), f, v.make())))
    return out


DATASET = Kind(lambda w: w.dataset(), dataset_pool)


def figure(w):
    from matplotlib.figure import Figure
    fig = Figure(figsize=(2, 1))
    fig.subplots().plot([1, 2], [3, 4])
    return fig


# ------------------------------------------------------------------ the tables


class Entry:
    def __init__(self, params, awaitable=False, examples=1.0):
        self.params, self.awaitable, self.examples = params, awaitable, examples


def E(**params):
    return Entry(params)


def Async(**params):
    return Entry(params, awaitable=True)


def Slow(**params):
    """Draws charts: a smaller share of the budget."""
    return Entry(params, examples=0.5)


INDEX = Array(lambda w: w.missing_jobs_info.jobs_after_missing_jobs_index)
def busy_seconds(n=20_000, spoil=None):
    """Creation times of loads every 3 minutes, past the size from which
    candidates are scored without the GIL."""
    t = 1_704_067_200 + np.arange(n) * 180.0 + np.random.default_rng(1).normal(0, 3, n)
    if spoil is not None:
        t[n // 2] = spoil
    return pd.Series(t)


def busy_table(n=20_000, spoil=None):
    """A per-creation-date table as busy as busy_seconds."""
    stamps = pd.to_datetime(busy_seconds(n).round() * 1e9)
    if spoil is not None:
        stamps = stamps.astype(object)
        stamps[n // 2] = spoil
        stamps = pd.to_datetime(stamps)
    table = pd.DataFrame({"CREATION_DATE": stamps, "COUNT_PER_CREATION_DATE": np.full(n, 3)})
    table["job_interval"] = np.floor(table["CREATION_DATE"].diff().dt.total_seconds())
    return table


class ShrinkingFloat:
    """A candidate whose conversion empties the list it is in."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 3600.0


def shrinking_candidates():
    candidates = [60.0, 120.0]
    candidates.append(ShrinkingFloat(candidates))
    candidates += [3600.0, 7200.0]
    return candidates


SECONDS = Kind(lambda w: pd.Series(w.count_per_creation_date["CREATION_DATE"].astype("int64") / 1e9),
               lambda w: series_pool(pd.Series(w.count_per_creation_date["CREATION_DATE"].astype("int64") / 1e9))
               + values(busy=busy_seconds, busy_nan=lambda: busy_seconds(spoil=np.nan),
                        busy_inf=lambda: busy_seconds(spoil=np.inf), busy_huge=lambda: busy_seconds(spoil=1e300)))
CANDIDATES = Kind(lambda w: [60.0, 3600.0, 3599.0], lambda w: list_pool([60.0, 3600.0, 3599.0]) + values(
    shrinking=shrinking_candidates,
    mixed=lambda: [60.0, 180.0, BadFloat(), 3600.0, np.float64(180.0), FloatSub(360.0), 2**70, 540.0],
    non_finite=lambda: [180.0, math.nan, math.inf, -math.inf, 0.0, -180.0, 5e-324, 1e300],
    many=lambda: [float(c) for c in range(1, 2000)],
))
CUTOFF = Map(lambda w: w.cutoff, {"minute": Int(13), "second": Int(0)})
PARAMS_CUTOFF = Map(lambda w: w.params_cutoff, {"minute": Int(13), "second": Int(0)})
STATS = Map(lambda w: w.stats_on_wh_jobs, {
    "job_frequency": Map(lambda w: w.stats_on_wh_jobs["job_frequency"],
                         {"best_estimate": Int(PERIOD), "confidence": Text("high")}),
    "job_interval": Map(lambda w: w.stats_on_wh_jobs["job_interval"]),
    "job_time_modulo_frequency": Map(lambda w: w.stats_on_wh_jobs["job_time_modulo_frequency"],
                                     {"starts": Float(880.0), "ends": Float(2384.0), "ends_wo_late": Float(919.0)}),
    "late_jobs": List(lambda w: w.stats_on_wh_jobs["late_jobs"]),
    "jobs_after_missing_jobs": List(lambda w: w.stats_on_wh_jobs["jobs_after_missing_jobs"]),
    "affected_jobs": List(lambda w: w.stats_on_wh_jobs["affected_jobs"]),
    "jobs_count": Int(95),
    "missing_jobs_count": Int(1),
})
WARNINGS = List(lambda w: ["Note: a warning"])
PNG = Text("iVBORw0KGgo=")


def record_entries(name, fields):
    attr = snake(name)
    return {
        name: Entry(fields),
        f"{name}.dict": E(self=Record(name, attr)),
        f"{name}.from_dict": E(data=DictForm(attr)),
    }


SCHEMA_RECORDS = {
    "MissingJobsInfo": dict(
        normal_age_max=Float(4200.0), jobs_after_missing_jobs_index=INDEX, affected_jobs_index=INDEX,
        late_job_index=INDEX, late_event_index=Series(lambda w: w.count_data["EVENT_INDEX"].iloc[:5]),
        affected_event_index=Series(lambda w: w.count_data["EVENT_INDEX"].iloc[5:9])),
    "AnalysisOptions": dict(
        analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start"), analysis_length=Int(345600),
        blind_spot_buffer_setting=Int(5), exclude_late_job=Bool(), job_time_buffer_setting=Text("auto"),
        late_data_allowance=Float(5e-05), min_featurejob_period=Int(60)),
    "AnalysisParameters": dict(
        event_table_name=Text("events"), creation_date_column=Text("created_at"),
        event_timestamp_column=Text("event_ts"), blind_spot_buffer=Int(0), job_time_buffer=Int(60),
        frequency=Int(PERIOD), granularity=Int(GRANULARITY), reading_at=Int(0), job_time_modulo_frequency=Int(900)),
    "AnalysisData": dict(
        count_data=Frame("count_data"), count_per_creation_date=Frame("count_per_creation_date"),
        missing_jobs_info=Record("MissingJobsInfo", "missing_jobs_info")),
    "FeatureJobSetting": dict(
        period=Int(PERIOD), offset=Int(900), blind_spot=Int(180), feature_cutoff_modulo_frequency=Int(720)),
    "BlindSpotSearchResult": dict(
        pct_late_data=Float(0.00004), optimal_blind_spot=Int(180), results=Frame("search_results"), plot=PNG,
        thresholds=List(lambda w: [(99.5, 120), (100.0, 240)]), warnings=WARNINGS),
    "EventLandingTimeResult": dict(
        results=Frame("landing_results"), plot=PNG, thresholds=List(lambda w: [(780, 99.5, 60)]), warnings=WARNINGS),
    "BacktestResult": dict(
        results=Frame("late_series"), job_with_issues_count=Int(1), warnings=WARNINGS, plot=PNG),
    "AnalysisResult": dict(
        stats_on_wh_jobs=STATS, recommended_feature_job_setting=Record("FeatureJobSetting"),
        blind_spot_search_result=Record("BlindSpotSearchResult"),
        event_landing_time_result=Record("EventLandingTimeResult"), backtest_result=Record("BacktestResult"),
        blind_spot_search_exc_missing_jobs_result=Record("BlindSpotSearchResult")),
    "HistogramData": dict(
        title=Text("Job time"),
        data=Any(lambda w: np.histogram(w.count_per_creation_date["job_time_modulo_frequency"], bins=10),
                 lambda w: values(
                     lists=lambda: ([1, 2], [0.0, 1.0, 2.0]), one=lambda: (np.array([1]),),
                     three=lambda: (np.array([1]), np.array([0, 1]), None),
                     raising_tolist=lambda: (types.SimpleNamespace(tolist=BadIter), np.array([0, 1])),
                     tuple_sub=lambda: TupleSub((np.array([1]), np.array([0, 1]))),
                     wrong_lengths=lambda: (np.arange(5), np.arange(2)),
                     nan_edges=lambda: (np.array([1, 2]), np.array([np.nan, np.inf, -np.inf])),
                     strided=lambda: (strided(np.arange(4)), read_only(np.arange(5.0))),
                 ))),
    "PlotSeriesData": dict(x=List(lambda w: [1, 2, 3]), y=List(lambda w: [0.5, 0.25, 0.0]), label=Text("age")),
    "PlotData": dict(series=List(lambda w: [w.plot_series]), title=Text("t"), xlabel=Text("x"), ylabel=Text("y")),
    "AnalysisPlots": dict(
        wh_job_time_modulo_frequency_hist=Record("HistogramData", "histogram"),
        wh_intervals_hist=Record("HistogramData", "histogram"),
        wh_intervals_exclude_missing_jobs_hist=Record("HistogramData", "histogram"),
        affected_jobs_record_age=Record("PlotData")),
    "ReportSection": dict(title=Text("t"), description=Text("<div>d</div>"), chart=PNG),
}

CONSTRUCTORS = {name: fields for name, fields in SCHEMA_RECORDS.items()}
CONSTRUCTORS["database.EventDataset"] = dict(
    sql_query_func=EXECUTOR, event_table_name=Text("events"), database_type=DATABASE_TYPE,
    table_details=Any(lambda w: w.dataset().table_details), creation_date_column=Text("created_at"),
    event_timestamp_column=Text("event_ts"))
CONSTRUCTORS["database.DatabaseTableDetails"] = dict(
    database_name=Text("db"), schema_name=Text("wh"), table_name=Text("events"))
CONSTRUCTORS["database.EventDataset"]["table_details"] = Record("database.DatabaseTableDetails",
                                                                lambda w: w.dataset().table_details)


def schema_table():
    table = {
        "JsonDecoderOutputType": E(value=Text("dataframe", "DATAFRAME")),
        "NumpyEncoder": E(),
        "NumpyEncoder.default": E(
            self=Any(lambda w: importlib.import_module(f"{PKG}.schema").NumpyEncoder()),
            obj=Any(lambda w: np.int64(3), lambda w: values(
                array=lambda: np.arange(3), strided=lambda: strided(np.arange(6)), read_only=lambda: read_only([1.0]),
                float32=lambda: np.float32(1.5), uint64=lambda: np.uint64(2**64 - 1), bool_=lambda: np.bool_(True),
                datetime=lambda: np.datetime64("NaT"), complex_=lambda: np.complex128(1j), void=lambda: np.void(b"ab"),
                object_array=lambda: np.array([BadFloat(), self_list()], dtype=object),
                text_array=lambda: np.array(["\ud800"]),
                frame=lambda: pd.DataFrame({"a": [1]}), series=lambda: pd.Series([1.0]),
                timestamp=lambda: pd.Timestamp("2024-01-01"), set_=lambda: {1, 2}, deep=deep_list))),
        "to_json": E(data=Any(lambda w: w.search_results.copy(), lambda w: (
            frame_pool(w.search_results) + array_pool(np.arange(5)) + series_pool(pd.Series([1.0, 2.0]))
            + values(self_ref=self_list, deep=deep_list, timestamps=lambda: w.late_series.copy(),
                     utc_frame=lambda: pd.DataFrame({"t": [UTC_TS]}), text_nul=lambda: pd.DataFrame({"\ud800": [1]}),
                     bad_items=lambda: pd.DataFrame({"a": [BadFloat(), BadRepr()]}))))),
        "from_json": E(
            data=Any(lambda w: w.search_results.to_json(), lambda w: JSON_TEXTS),
            output_type=Any(lambda w: importlib.import_module(f"{PKG}.schema").JsonDecoderOutputType.DATAFRAME,
                            lambda w: values(series=lambda: importlib.import_module(f"{PKG}.schema")
                                             .JsonDecoderOutputType.SERIES,
                                             ndarray=lambda: importlib.import_module(f"{PKG}.schema")
                                             .JsonDecoderOutputType.NDARRAY,
                                             name=lambda: "DATAFRAME", value=lambda: "dataframe"))),
    }
    for name, fields in SCHEMA_RECORDS.items():
        table.update(record_entries(name, fields))
    return table


TABLES = {
    "tidewell.logging": lambda: {
        "get_logger": E(logger_name=Text("tidewell.hostile")),
        "CustomAdapter": E(logger=Any(lambda w: __import__("logging").getLogger("tidewell.hostile")),
                           extra=Map(lambda w: {"a": 1})),
        "CustomAdapter.process": E(
            self=Any(lambda w: importlib.import_module("tidewell.logging").get_logger("tidewell.hostile"),
                     lambda w: [V(f"extra={v.label}", lambda v=v: importlib.import_module("tidewell.logging")
                                  .CustomAdapter(__import__("logging").getLogger("tidewell.hostile"), v.make()))
                                for v in GENERIC]),
            msg=Text("message"),
            kwargs=Map(lambda w: {"extra": {"a": 1}, "exc_info": False}, {"extra": Map(lambda w: {"a": 1})})),
    },
    f"{PKG}.schema": schema_table,
    f"{PKG}.util": lambda: {
        "convert_dates_to_index": E(
            date_series=Array(lambda w: w.events["created_at"].to_numpy().astype("int64")),
            granularity=Int(GRANULARITY), reading_at=Int(30)),
        "round_job_time_modulo_frequency": E(
            job_time_modulo_frequency=Int(910), frequency=Int(PERIOD), granularity=Int(GRANULARITY),
            reading_at=Int(30), input_type=Text("job_time", "feature_cutoffs")),
        "round_blind_spot": E(blind_spot=Int(170), granularity=Int(GRANULARITY), job_time_modulo_frequency=Int(910)),
        "get_cutoff_in_minutes_and_seconds": E(cutoff_in_s=Int(790)),
    },
    f"{PKG}.sql": lambda: {},
    f"{PKG}.sql.bigquery.templates": lambda: {
        f"{name}.render": E(self=Any(lambda w, name=name: getattr(
            importlib.import_module(f"{PKG}.sql.bigquery.templates"), name)), **{
                key: Any(lambda w, v=v: v, lambda w: TEXT + INT[:8]) for key, v in dict(
                    event_timestamp_column="event_ts", creation_date_column="created_at", table_name="`db`.`t`",
                    analysis_date=pd.Timestamp("2024-01-05"), analysis_start=EPOCH, granularity_seconds=60,
                    reading_at=30, start_date_index=1, end_date_index=2).items()})
        for name in ("max_timestamp_sql", "unique_creation_date_ratio_sql", "count_per_creation_date_sql",
                     "count_data_sql")
    },
    f"{PKG}.database": lambda: {
        "DatabaseTableDetails": Entry(CONSTRUCTORS["database.DatabaseTableDetails"]),
        "DatabaseTableDetails.dict": E(self=Record("database.DatabaseTableDetails",
                                                   lambda w: w.dataset().table_details)),
        "EventDataset": Entry(CONSTRUCTORS["database.EventDataset"]),
        "EventDataset.dict": E(self=DATASET),
        "EventDataset.second_to_index": E(seconds=Int(1_704_067_230), granularity=Int(GRANULARITY),
                                          reading_at=Int(30)),
        "EventDataset.get_latest_timestamp": Async(self=DATASET),
        "EventDataset.get_unique_creation_date_ratio": Async(
            self=DATASET, analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start")),
        "EventDataset.get_count_per_creation_date": Async(
            self=DATASET, analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start")),
        "EventDataset.get_count_data": Async(
            self=DATASET, analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start"),
            granularity_seconds=Int(GRANULARITY), reading_at=Int(0)),
    },
    f"{PKG}.outlier": lambda: {
        "find_ueda_outliers": E(values=Array(lambda w: np.sort(w.count_per_creation_date["job_interval"][1:]
                                                                .to_numpy())), num_outliers=Int(5)),
        "stirling": E(value=Float(12.5)),
        "scale": E(value=Array(lambda w: np.sort(w.count_per_creation_date["job_interval"][1:].to_numpy()))),
        "ut": E(values=Array(lambda w: np.sort(w.count_per_creation_date["job_interval"][1:].to_numpy())),
                num_outliers=Int(3)),
    },
    f"{PKG}.stats": lambda: {
        "_search_rounded_values": E(created_at_in_s=SECONDS, percentile=Float(2.5)),
        "_search_neighboors": E(first_guess=Float(3600.0), lowest_guess=Float(2130.0), created_at_in_s=SECONDS,
                                percentile=Float(2.5), low_search=Int(-15), high_search=Int(15)),
        "_search_true_value": E(created_at_in_s=SECONDS, percentile=Float(2.5), candidates=CANDIDATES),
        "_search_frequency_best_estimate": E(first_guess=Float(3601.0), lowest_guess=Float(2130.0),
                                             created_at=SECONDS),
        "get_stats_on_wh_jobs": E(count_per_creation_date=Kind(
            fresh("count_per_creation_date_for_stats"),
            lambda w: frame_pool(w.count_per_creation_date_for_stats) + values(
                busy=busy_table, busy_nat=lambda: busy_table(spoil=pd.NaT),
                busy_far=lambda: busy_table(spoil=pd.Timestamp.max)))),
    },
    f"{PKG}.tiles": lambda: {
        "check_tile_info": E(granularity=Int(GRANULARITY), reading_at=Int(0), tile_size=Int(PERIOD), tile_at=CUTOFF),
        "larger_tile_index": E(date=Series(lambda w: w.raw_count_data["EVENT_INDEX"]), granularity=Int(GRANULARITY),
                               reading_at=Int(0), tile_size=Int(PERIOD), tile_at=CUTOFF),
        "get_count_data_for_tiles": E(count_data=Frame("raw_count_data"), granularity=Int(GRANULARITY),
                                      reading_at=Int(0), tile_info=Map(lambda w: w.tile_info, {
                                          "size": Int(PERIOD), "at": CUTOFF})),
        "get_count_matrix": E(count_data=Frame("raw_count_data")),
        "get_matrix_for_tiles": E(
            analysis_parameters=Record("AnalysisParameters"), missing_jobs_info=Record("MissingJobsInfo"),
            cutoff=PARAMS_CUTOFF, count_data=Frame("count_data"), exclude_event_affected_by_missing_jobs=Bool(True),
            exclude_event_affected_by_late_jobs=Bool(True)),
    },
    f"{PKG}.plots": lambda: {
        "fig_to_png_base64": Slow(fig=Any(figure)),
        "plot_histogram": Slow(hist_data=Record("HistogramData")),
        "plot": Slow(plot_data=Record("PlotData")),
        "generate_wh_intervals_histogram": E(count_per_creation_date=Frame("count_per_creation_date"),
                                             stats_on_wh_jobs=STATS, exclude_missing_jobs=Bool(True)),
        "generate_wh_job_time_modulo_frequency": E(count_per_creation_date=Frame("count_per_creation_date"),
                                                   stats_on_wh_jobs=STATS),
        "generate_time_for_events_to_land": Slow(
            feature_cutoffs_modulo_frequency=List(lambda w: [720, 790]), frequency=Int(PERIOD),
            count_data=Frame("count_data"), analysis_parameters=Record("AnalysisParameters"),
            missing_jobs_info=Record("MissingJobsInfo"), late_data_allowance=Float(5e-05),
            exclude_event_affected_by_missing_jobs=Bool(True), exclude_event_affected_by_late_jobs=Bool(True)),
        "generate_affected_jobs_record_age": E(count_data=Frame("count_data"),
                                               missing_jobs_info=Record("MissingJobsInfo")),
        "generate_late_data_per_blind_spot": Slow(
            results=Frame("search_results"), optimal_blind_spot=Int(180), frequency=Int(PERIOD),
            job_time_modulo_frequency=Int(900), late_job_index=INDEX, exclude_event_affected_by_missing_jobs=Bool(),
            exclude_event_affected_by_late_jobs=Bool(), late_data_allowance=Float(5e-05)),
        "generate_backtest_plot": Slow(
            late_series=Frame("late_series"), frequency=Int(PERIOD), job_time_modulo_frequency=Int(900),
            blind_spot=Int(180), total_pct_late_data=Float(0.5), pct_incomplete_jobs=Float(0.25)),
    },
    f"{PKG}.reports": lambda: {
        "generate_warehouse_jobs_report": Slow(
            analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start"), exclude_late_job=Bool(),
            analysis_parameters=Record("AnalysisParameters"), stats_on_wh_jobs=STATS,
            analysis_plots=Record("AnalysisPlots")),
        "generate_feature_job_setting_recommendation_report": E(
            blind_spot_buffer=Int(5), exclude_late_job=Bool(), analysis_result=Record("AnalysisResult")),
        "generate_job_frequency_recommendation_report": Slow(
            exclude_late_job=Bool(), missing_jobs_info=Record("MissingJobsInfo"),
            analysis_parameters=Record("AnalysisParameters"), analysis_result=Record("AnalysisResult"),
            analysis_plots=Record("AnalysisPlots")),
        "get_warnings": E(warnings=WARNINGS),
        "generate_blind_spot_search_report": E(blind_spot_search_result=Record("BlindSpotSearchResult")),
        "generate_blind_spot_searches_report": E(exclude_late_job=Bool(), analysis_result=Record("AnalysisResult")),
        "generate_event_landing_time_report": E(event_landing_time_result=Record("EventLandingTimeResult")),
        "generate_backtest_report": E(feature_job_setting=Record("FeatureJobSetting"),
                                      backtest_result=Record("BacktestResult")),
        "duration_format": E(time_in_s=Int(3661)),
        "duration_prettified": E(time_in_s=Float(3661.5)),
        "generate_summary_report": E(analysis_date=Stamp("analysis_date"), analysis_start=Stamp("analysis_start"),
                                     analysis_result=Record("AnalysisResult")),
    },
}

JOB_TIME_BUFFER = Kind(lambda w: "auto", lambda w: INT + TEXT + values(auto_sub=lambda: StrSub("auto"),
                                                                        upper=lambda: "AUTO"))
RESULT = Record("analysis.FeatureJobSettingsAnalysisResult", "result")
CONSTRUCTORS["analysis.FeatureJobSettingsAnalysisResult"] = dict(
    analysis_options=Record("AnalysisOptions"), analysis_parameters=Record("AnalysisParameters"),
    analysis_data=Record("AnalysisData"), analysis_result=Record("AnalysisResult"),
    analysis_plots=Record("AnalysisPlots"))

TABLES[f"{PKG}.core"] = lambda: {
    "get_analysis_parameters": E(
        exclude_late_job=Bool(), min_featurejob_period=Int(60), blind_spot_buffer_setting=Int(5),
        job_time_buffer_setting=JOB_TIME_BUFFER, stats_on_wh_jobs=STATS, event_dataset=DATASET),
    "find_jobs_affected_by_missing": E(stats_on_wh_jobs=STATS, analysis_parameters=Record("AnalysisParameters"),
                                       count_data=Frame("count_data")),
    "run_search_optimal_blind_spot": Slow(
        job_time_modulo_frequency=Int(900), frequency=Int(PERIOD), late_data_allowance=Float(5e-05),
        analysis_parameters=Record("AnalysisParameters"), missing_jobs_info=Record("MissingJobsInfo"),
        count_data=Frame("count_data"), exclude_event_affected_by_missing_jobs=Bool(True),
        exclude_event_affected_by_late_jobs=Bool(True)),
    "prepare_data": Async(
        exclude_late_job=Bool(), min_featurejob_period=Int(60), blind_spot_buffer_setting=Int(5),
        job_time_buffer_setting=JOB_TIME_BUFFER, event_dataset=DATASET, analysis_date=Stamp("analysis_date"),
        analysis_start=Stamp("analysis_start")),
    "get_recommended_job_settings": E(frequency=Int(PERIOD), job_time_modulo_frequency=Int(900),
                                      optimal_blind_spot=Int(180), blind_spot_buffer=Int(5)),
    "run_backtest": Slow(feature_job_setting=Record("FeatureJobSetting"),
                         analysis_parameters=Record("AnalysisParameters"),
                         missing_jobs_info=Record("MissingJobsInfo"), count_data=Frame("count_data")),
    "generate_plots": Slow(count_data=Frame("count_data"), count_per_creation_date=Frame("count_per_creation_date"),
                           missing_jobs_info=Record("MissingJobsInfo"), analysis_result=Record("AnalysisResult")),
}

TABLES[f"{PKG}.analysis"] = lambda: {
    "HighUpdateFrequencyError": E(),
    "FeatureJobSettingsAnalysisResult": Entry(CONSTRUCTORS["analysis.FeatureJobSettingsAnalysisResult"]),
    "FeatureJobSettingsAnalysisResult.from_dict": Slow(data=DictForm("result")),
    "FeatureJobSettingsAnalysisResult.dict": E(self=RESULT),
    "FeatureJobSettingsAnalysisResult.render_report": E(
        self=RESULT, title=Text("Report"), sections=List(lambda w: [w.report_section])),
    "FeatureJobSettingsAnalysisResult.to_html": Entry(dict(self=RESULT), examples=0.25),
    "FeatureJobSettingsAnalysisResult.backtest": Slow(self=RESULT, feature_job_setting=Record("FeatureJobSetting")),
    "FeatureJobSettingsAnalysisResult.plot_time_for_events_to_land": Slow(
        self=RESULT, feature_cutoffs_modulo_frequency=List(lambda w: [720, 790]), frequency=Int(PERIOD),
        late_data_allowance=Float(5e-05), exclude_event_affected_by_late_jobs=Bool(True),
        exclude_event_affected_by_missing_jobs=Bool(True)),
    "FeatureJobSettingsAnalysisResult.search_optimal_blind_spot": Slow(
        self=RESULT, job_time_modulo_frequency=Int(900), frequency=Int(PERIOD), late_data_allowance=Float(5e-05),
        exclude_event_affected_by_late_jobs=Bool(True), exclude_event_affected_by_missing_jobs=Bool(True)),
    "create_feature_job_settings_analysis": Entry(dict(
        event_dataset=DATASET, analysis_date=Stamp("analysis_date"), analysis_length=Int(DAYS * 86400),
        min_featurejob_period=Int(60), exclude_late_job=Bool(), blind_spot_buffer_setting=Int(5),
        job_time_buffer_setting=JOB_TIME_BUFFER, late_data_allowance=Float(5e-05)), awaitable=True, examples=0.5),
}


# ------------------------------------------------------------------ discovery


def load(module_name):
    try:
        return importlib.import_module(module_name)
    except ImportError as error:
        # Only a module that is not built on this branch may be missing.
        if getattr(error, "name", None) == module_name:
            return None
        raise


def is_ours(obj):
    return type(obj).__module__ == "tidewell" or (isinstance(obj, type) and obj.__module__.startswith("tidewell"))


def public_callables(module):
    """Module-level functions and classes of the module, and the methods
    each of its classes defines."""
    found = []
    for name, obj in vars(module).items():
        if name.startswith("__") or not callable(obj) or getattr(obj, "__module__", None) != module.__name__:
            continue
        if not (is_ours(obj) or isinstance(obj, type)):
            continue
        found.append(name)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                inner = getattr(member, "__func__", member)
                # __init__ is called through the class itself
                if type(inner).__module__ == "tidewell" and attr != "__init__":
                    found.append(f"{name}.{attr}")
    return found


def resolve(module, dotted, entry):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    if "self" in entry.params and inspect.ismethod(obj):
        obj = obj.__func__
    return obj


def table(module_name):
    return TABLES[module_name]()


TARGETS = [(m, name) for m in TABLES for name in table(m)]


def target_id(target):
    return f"{target[0].rsplit('.', 1)[-1]}.{target[1]}"


@pytest.mark.parametrize("module_name", list(TABLES))
def test_every_public_callable_is_listed(module_name):
    module = load(module_name)
    if module is None:
        pytest.skip(f"{module_name} is not built on this branch")
    listed = table(module_name)
    assert [n for n in public_callables(module) if n not in listed] == []
    for name, entry in listed.items():
        target = resolve(module, name, entry)
        if not is_ours(target) or (isinstance(target, type) and not is_ours(vars(target).get("__init__"))):
            continue  # a constructor or method of the standard library
        try:
            signature = inspect.signature(target)
        except ValueError:
            continue
        declared = [p for p in signature.parameters.values() if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        if any(p.kind == p.VAR_KEYWORD for p in signature.parameters.values()):
            continue
        assert [p.name for p in declared] == [p for p in entry.params if p != "self" or "self" in signature.parameters]


# ------------------------------------------------------------------ calling under guard


class Watchdog:
    """Ends the process with every thread's stack if a call overruns."""

    def __enter__(self):
        # the real standard error: pytest may hold a stand-in without a file
        faulthandler.dump_traceback_later(TIME_BOUND, exit=True, file=sys.__stderr__)

    def __exit__(self, *exc):
        faulthandler.cancel_dump_traceback_later()


def outcome(run):
    """Runs `run()`; a returned value or an Exception is fine."""
    with Watchdog(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            run()
        except SystemError as error:
            raise AssertionError(f"SystemError: {error!r}") from error
        except Exception:
            return
        except BaseException as error:
            raise AssertionError(f"a BaseException that is not an Exception: {error!r}") from error


def call(target, args, kwargs, awaitable):
    def run():
        result = target(*args, **kwargs)
        if awaitable and inspect.isawaitable(result):
            asyncio.run(result)
    outcome(run)


def parameters_of(target):
    try:
        return inspect.signature(target).parameters
    except (ValueError, TypeError):
        return {}


def shaped(target, entry, kwargs, shape):
    """(args, kwargs) of one call shape; `self` always goes first by position."""
    names = list(kwargs)
    params = parameters_of(target)
    args = []
    if "self" in kwargs:
        args.append(kwargs.pop("self"))
        names.remove("self")
    if shape == "positional":
        for name in names:
            p = params.get(name)
            if p is None or p.kind == p.KEYWORD_ONLY:
                break
            args.append(kwargs.pop(name))
    elif shape == "missing" and names:
        kwargs.pop(names[0])
    elif shape == "surplus":
        kwargs["surplus"] = BadEq()
    elif shape == "surplus_positional":
        args.extend([None] * (len(names) + 1))
    return args, kwargs


SHAPES = ["keyword", "keyword", "keyword", "positional", "positional", "missing", "surplus", "surplus_positional"]


@pytest.fixture
def loaded(request):
    module_name, name = request.param
    module = load(module_name)
    if module is None:
        pytest.skip(f"{module_name} is not built on this branch")
    entry = table(module_name)[name]
    return resolve(module, name, entry), entry


@pytest.mark.parametrize("loaded", TARGETS, ids=target_id, indirect=True)
def test_valid_call_succeeds(loaded):
    """The tables' valid arguments are valid: the hostile draws start from a
    call that works."""
    target, entry = loaded
    w = world()
    kwargs = {name: kind.valid(w) for name, kind in entry.params.items()}
    args, kwargs = shaped(target, entry, kwargs, "keyword")
    with Watchdog():
        result = target(*args, **kwargs)
        if entry.awaitable:
            asyncio.run(result)


@pytest.mark.parametrize("loaded", TARGETS, ids=target_id, indirect=True)
def test_hostile_arguments(loaded, request):
    target, entry = loaded
    module_name, name_ = request.node.callspec.params["loaded"]
    w = world()
    names = list(entry.params)

    @settings(HOSTILE, max_examples=max(1, int(HOSTILE.max_examples * entry.examples)))
    @given(st.data())
    def check(data):
        kwargs = {name: kind.valid(w) for name, kind in entry.params.items()}
        drawn = []
        if names:
            chosen = data.draw(st.lists(st.sampled_from(names), min_size=1, max_size=min(3, len(names)), unique=True))
            for name in chosen:
                value = data.draw(st.sampled_from(entry.params[name].pool(w)), label=name)
                drawn.append(f"{name}={value!r}")
                kwargs[name] = value.make()
        shape = data.draw(st.sampled_from(SHAPES), label="shape")
        if TRACE:  # the call about to be made, for a crash that leaves no report
            print(f"HOSTILE {target_id((module_name, name_))} {shape} {' '.join(drawn)}", file=sys.stderr, flush=True)
        args, kwargs = shaped(target, entry, kwargs, shape)
        call(target, args, kwargs, entry.awaitable)

    check()
    gc.collect()


# ------------------------------------------------------------------ faults found


def text_key_cases():
    surrogate, no_text = "\ud800", BadRepr()
    return [
        ("text index label", lambda: pd.DataFrame({"a": [1]}, index=[surrogate]), UnicodeEncodeError),
        ("text column label", lambda: pd.DataFrame({surrogate: [1]}), UnicodeEncodeError),
        ("label without text", lambda: pd.DataFrame({no_text: [1]}), Boom),
        ("series label", lambda: pd.Series([1], index=pd.CategoricalIndex([surrogate])), UnicodeEncodeError),
        ("key of a map in a cell", lambda: pd.DataFrame({"a": [[{surrogate: 1}]]}), UnicodeEncodeError),
        ("table in a cell", lambda: pd.DataFrame({"a": [pd.Series([1], index=[surrogate])]}), UnicodeEncodeError),
        ("string-typed labels", lambda: pd.DataFrame({"a": [1]}, index=pd.Index([surrogate], dtype="string")),
         UnicodeEncodeError),
    ]


FAULTS = [
    pytest.param(f"{PKG}.schema", "to_json", make, error, id=f"to_json: {label}")
    for label, make, error in text_key_cases()
] + [
    # 2k + 1 wrapped for an outlier count at the top of 64 bits
    pytest.param(f"{PKG}.outlier", "find_ueda_outliers", lambda: (np.array([]), 2**63 - 1), IndexError,
                 id="find_ueda_outliers: count at the top of 64 bits"),
]


@pytest.mark.parametrize("module_name, name, make, error", FAULTS)
def test_found_faults_raise(module_name, name, make, error):
    """Inputs that once crashed the interpreter (in a library the call hands
    them to) now raise."""
    module = load(module_name)
    if module is None:
        pytest.skip(f"{module_name} is not built on this branch")
    args = make()
    with Watchdog(), pytest.raises(error):
        getattr(module, name)(*(args if isinstance(args, tuple) else (args,)))


def test_to_json_of_plain_tables_is_pandas_own():
    from tidewell.feature_job_analysis.schema import to_json

    frame = pd.DataFrame({"a": [{"k": [1, {"j": 2}]}, None], "b": ["x", "é"]}, index=["r", "s"])
    assert to_json(frame) == frame.to_json()
    series = pd.Series([1.5, 2.5], index=pd.CategoricalIndex(["p", "q"]))
    assert to_json(series) == series.to_json()


# ------------------------------------------------------------------ awaitables by hand


class Thrown(BaseException):
    """Thrown into an awaitable: it may come back out, as a coroutine's does."""


def op_send(value):
    return lambda aw: aw.send(value)


def op_throw(make):
    return lambda aw: aw.throw(make())


def op_next(aw):
    return next(aw.__await__())


def op_run(aw):
    async def main():
        return await aw
    return asyncio.run(main())


OPS = values(
    send_none=lambda: op_send(None),
    send_value=lambda: op_send(BadEq()),
    throw_exception=lambda: op_throw(lambda: Boom("thrown")),
    throw_type=lambda: (lambda aw: aw.throw(Boom)),
    throw_stop=lambda: op_throw(StopIteration),
    throw_exit=lambda: op_throw(GeneratorExit),
    throw_base=lambda: op_throw(Thrown),
    throw_not_exception=lambda: (lambda aw: aw.throw(5)),
    close=lambda: (lambda aw: aw.close()),
    next_=lambda: op_next,
    run=lambda: op_run,
    await_iterator=lambda: (lambda aw: list(aw.__await__())),
)


def protocol_step(aw, op):
    with Watchdog(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            op(aw)
        except SystemError as error:
            raise AssertionError(f"SystemError: {error!r}") from error
        except (Exception, GeneratorExit, Thrown):
            pass
        except BaseException as error:
            raise AssertionError(f"a BaseException that is not an Exception: {error!r}") from error


AWAITABLE_TARGETS = [t for t in TARGETS if table(t[0])[t[1]].awaitable]


@pytest.mark.parametrize("loaded", AWAITABLE_TARGETS, ids=target_id, indirect=True)
def test_awaitable_protocol_in_any_order(loaded):
    """send, throw, close and await in any order, over executors that answer
    wrongly or raise: never a SystemError, and every awaitable can be
    dropped (closed or not) and collected."""
    target, entry = loaded
    w = world()

    @settings(HOSTILE)
    @given(st.data())
    def check(data):
        kwargs = {name: kind.valid(w) for name, kind in entry.params.items()}
        name = data.draw(st.sampled_from(list(entry.params)), label="hostile")
        value = data.draw(st.sampled_from([V("valid", lambda: kwargs[name])] + entry.params[name].pool(w)),
                          label=name)
        kwargs[name] = value.make()
        args, kwargs = shaped(target, entry, kwargs, "keyword")
        try:
            aw = target(*args, **kwargs)
        except Exception:
            return
        ops = data.draw(st.lists(st.sampled_from(OPS), max_size=6), label="ops")
        for op in ops:
            protocol_step(aw, op.make())
        if data.draw(st.booleans(), label="close"):
            protocol_step(aw, aw.__class__.close)
        del aw

    check()
    gc.collect()


def dataset_param(entry):
    return next(name for name, kind in entry.params.items() if kind is DATASET)


@pytest.mark.parametrize("reentry", ["send", "throw", "close", "await", "second task"])
@pytest.mark.parametrize("loaded", AWAITABLE_TARGETS, ids=target_id, indirect=True)
def test_awaitable_reentered_from_its_executor(loaded, reentry):
    """The executor drives the very awaitable that is waiting on it: refused
    as a coroutine refuses it, and the cycle it makes is collected."""
    target, entry = loaded
    w = world()
    holder = {}

    async def execute(sql):
        aw = holder["aw"]
        if reentry == "send":
            aw.send(None)
        elif reentry == "throw":
            aw.throw(Boom("reentered"))
        elif reentry == "close":
            aw.close()
        elif reentry == "await":
            await aw
        else:
            await asyncio.get_running_loop().create_task(aw)
        return w.answer(sql)

    kwargs = {name: kind.valid(w) for name, kind in entry.params.items()}
    kwargs[dataset_param(entry)] = w.dataset(execute)
    args, kwargs = shaped(target, entry, kwargs, "keyword")
    holder["aw"] = target(*args, **kwargs)
    outcome(lambda: asyncio.run(holder["aw"]))
    del holder
    gc.collect()
