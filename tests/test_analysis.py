import asyncio
import base64
import builtins
import collections
import gc
import html.parser
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import types
import weakref
from pathlib import Path

import duckdb
import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import analysis
from tidewell.feature_job_analysis.analysis import (
    FeatureJobSettingsAnalysisResult,
    HighUpdateFrequencyError,
    create_feature_job_settings_analysis,
)
from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset
from tidewell.feature_job_analysis.schema import (
    AnalysisOptions,
    AnalysisParameters,
    FeatureJobSetting,
    MissingJobsInfo,
    ReportSection,
)

ROOT = Path(__file__).resolve().parents[1]
# The benchmark's executor answers tidewell's queries from a pandas table.
sys.path.insert(0, str(ROOT / "benchmarks"))
from bench_analysis import TableExecutor  # noqa: E402

TOO_FREQUENT = "Update frequency of event dataset is too high for analysis to be performed."
SECTION_TITLES = [
    "Warehouse Jobs Statistics",
    "Job Frequency Recommendation",
    "Blind Spot Search",
    "Feature Job Setting Recommendation",
    "Feature Tiles Event Landing Time",
    "Backtest Result",
    "Summary",
]


def load_demo():
    spec = importlib.util.spec_from_file_location("tidewell_demo", ROOT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


demo = load_demo()


def incorrect_type(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def run(coro):
    return asyncio.run(coro)


def parameters(**changes):
    values = dict(event_table_name="events", creation_date_column="created_at", event_timestamp_column="event_ts",
                  blind_spot_buffer=0, job_time_buffer=60, frequency=3600, granularity=60, reading_at=30,
                  job_time_modulo_frequency=810)
    values.update(changes)
    return AnalysisParameters(**values)


def options(**changes):
    values = dict(analysis_date=pd.Timestamp("2024-03-01"), analysis_start=pd.Timestamp("2024-02-02"),
                  analysis_length=2419200, blind_spot_buffer_setting=5, min_featurejob_period=60,
                  exclude_late_job=False, job_time_buffer_setting="auto", late_data_allowance=5e-05)
    values.update(changes)
    return AnalysisOptions(**values)


SETTING = FeatureJobSetting(period=3600, offset=810, blind_spot=120, feature_cutoff_modulo_frequency=690)


# ------------------------------------------------- a recording pipeline


class Pipeline:
    """Every collaborator of the analysis replaced by a recorder.

    `calls` lists (name, keyword arguments) in the order the analysis made
    the calls; the dataset's two queries are recorded there too.
    """

    def __init__(self, monkeypatch, latest=pd.Timestamp("2024-03-01 10:00"), ratio=24, no_affected_jobs=False):
        self.calls = []
        self.latest = latest
        self.ratio = ratio
        self.no_affected_jobs = no_affected_jobs
        self.prepared = (parameters(), types.SimpleNamespace(count_data="count data", count_per_creation_date="cpcd",
                                                              missing_jobs_info="missing"), {"jobs_count": 1})
        self.search_result = types.SimpleNamespace(optimal_blind_spot=120)
        self.dataset = types.SimpleNamespace(get_latest_timestamp=self.get_latest_timestamp,
                                             get_unique_creation_date_ratio=self.get_unique_creation_date_ratio)
        for name in ("prepare_data", "run_search_optimal_blind_spot", "get_recommended_job_settings",
                     "generate_time_for_events_to_land", "run_backtest", "generate_plots"):
            monkeypatch.setattr(analysis, name, getattr(self, name))

    def names(self):
        return [name for name, _ in self.calls]

    def kwargs(self, name, index=0):
        return [kw for n, kw in self.calls if n == name][index]

    async def get_latest_timestamp(self, **kw):
        self.calls.append(("get_latest_timestamp", kw))
        await asyncio.sleep(0)
        return self.latest

    async def get_unique_creation_date_ratio(self, **kw):
        self.calls.append(("get_unique_creation_date_ratio", kw))
        await asyncio.sleep(0)
        return self.ratio

    async def prepare_data(self, **kw):
        self.calls.append(("prepare_data", kw))
        await asyncio.sleep(0)
        return self.prepared

    def run_search_optimal_blind_spot(self, **kw):
        self.calls.append(("run_search_optimal_blind_spot", kw))
        if kw.get("exclude_event_affected_by_missing_jobs") and self.no_affected_jobs:
            return None
        return self.search_result

    def get_recommended_job_settings(self, **kw):
        self.calls.append(("get_recommended_job_settings", kw))
        return SETTING

    def generate_time_for_events_to_land(self, **kw):
        self.calls.append(("generate_time_for_events_to_land", dict(kw, feature_cutoffs_modulo_frequency=list(
            kw["feature_cutoffs_modulo_frequency"]))))
        kw["feature_cutoffs_modulo_frequency"][0] = 660  # snapped in place, as the study does
        return "landing"

    def run_backtest(self, **kw):
        self.calls.append(("run_backtest", kw))
        return "backtest"

    def generate_plots(self, **kw):
        self.calls.append(("generate_plots", kw))
        return "plots"


@pytest.fixture
def pipeline(monkeypatch):
    return Pipeline(monkeypatch)


# ------------------------------------------------------- entry point


def test_module_binds_its_names_in_order():
    names = [n for n in vars(analysis) if not n.startswith("__")]
    assert names == [
        "Any", "Dict", "List", "Literal", "Optional", "Tuple", "Union", "os", "re", "pd", "Template", "Timestamp",
        "feature_job_analysis", "generate_plots", "get_recommended_job_settings", "prepare_data", "run_backtest",
        "run_search_optimal_blind_spot", "EventDataset", "generate_time_for_events_to_land",
        "generate_backtest_report", "generate_blind_spot_search_report", "generate_blind_spot_searches_report",
        "generate_event_landing_time_report", "generate_feature_job_setting_recommendation_report",
        "generate_job_frequency_recommendation_report", "generate_summary_report", "generate_warehouse_jobs_report",
        "AnalysisData", "AnalysisOptions", "AnalysisParameters", "AnalysisPlots", "AnalysisResult", "BacktestResult",
        "BlindSpotSearchResult", "EventLandingTimeResult", "FeatureJobSetting", "ReportSection", "get_logger",
        "logger", "HighUpdateFrequencyError", "FeatureJobSettingsAnalysisResult",
        "create_feature_job_settings_analysis",
    ]
    assert analysis.__doc__ == "Feature Job Settings analysis"
    assert analysis.logger.logger.name == "tidewell.feature_job_analysis.analysis"
    assert HighUpdateFrequencyError.__mro__[1:] == (Exception, BaseException, object)
    assert HighUpdateFrequencyError.__doc__ == (
        "Analysis not possible due to dataset being updated with overly high frequency")
    assert asyncio.iscoroutinefunction(create_feature_job_settings_analysis)


def test_road_of_one_analysis(pipeline):
    result = run(create_feature_job_settings_analysis(pipeline.dataset, analysis_length=86400, exclude_late_job=True,
                                                      job_time_buffer_setting=30))
    assert pipeline.names() == [
        "get_latest_timestamp", "get_unique_creation_date_ratio", "prepare_data",
        "run_search_optimal_blind_spot", "run_search_optimal_blind_spot", "get_recommended_job_settings",
        "generate_time_for_events_to_land", "run_backtest", "generate_plots",
    ]
    opts = result.analysis_options
    assert opts.dict() == {
        "analysis_date": pd.Timestamp("2024-03-01 10:00"), "analysis_start": pd.Timestamp("2024-02-29 10:00"),
        "analysis_length": 86400, "blind_spot_buffer_setting": 5, "exclude_late_job": True,
        "job_time_buffer_setting": 30, "late_data_allowance": 5e-05, "min_featurejob_period": 60,
    }
    assert pipeline.kwargs("get_unique_creation_date_ratio") == {
        "analysis_date": opts.analysis_date, "analysis_start": opts.analysis_start}
    assert pipeline.kwargs("prepare_data") == {
        "exclude_late_job": True, "min_featurejob_period": 60, "blind_spot_buffer_setting": 5,
        "job_time_buffer_setting": 30, "analysis_date": opts.analysis_date, "analysis_start": opts.analysis_start,
        "event_dataset": pipeline.dataset}

    params, data, stats = pipeline.prepared
    search_keys = ["job_time_modulo_frequency", "frequency", "analysis_parameters", "missing_jobs_info",
                   "count_data", "late_data_allowance", "exclude_event_affected_by_late_jobs"]
    first, second = pipeline.kwargs("run_search_optimal_blind_spot", 0), pipeline.kwargs(
        "run_search_optimal_blind_spot", 1)
    assert list(first) == search_keys + ["exclude_event_affected_by_missing_jobs"]
    assert first["exclude_event_affected_by_missing_jobs"] is True
    assert list(second) == search_keys
    assert second == {k: first[k] for k in search_keys}
    assert second["analysis_parameters"] is params and second["count_data"] == "count data"
    assert second["job_time_modulo_frequency"] == 810 and second["exclude_event_affected_by_late_jobs"] is True

    assert pipeline.kwargs("get_recommended_job_settings") == {
        "frequency": 3600, "job_time_modulo_frequency": 810, "optimal_blind_spot": 120, "blind_spot_buffer": 0}
    landing = pipeline.kwargs("generate_time_for_events_to_land")
    assert landing["feature_cutoffs_modulo_frequency"] == [690]
    assert "exclude_event_affected_by_missing_jobs" not in landing
    assert landing["exclude_event_affected_by_late_jobs"] is True
    # the study snaps its own list: the recommended setting keeps its cutoff
    assert SETTING.feature_cutoff_modulo_frequency == 690
    assert pipeline.kwargs("run_backtest") == {
        "feature_job_setting": SETTING, "analysis_parameters": params, "missing_jobs_info": "missing",
        "count_data": "count data"}
    assert list(pipeline.kwargs("generate_plots")) == [
        "count_data", "count_per_creation_date", "missing_jobs_info", "analysis_result"]

    assert type(result) is FeatureJobSettingsAnalysisResult
    assert result.analysis_parameters is params and result.analysis_data is data
    assert result.analysis_plots == "plots"
    res = result.analysis_result
    assert res.stats_on_wh_jobs is stats
    assert res.recommended_feature_job_setting is SETTING
    assert res.blind_spot_search_result is pipeline.search_result
    assert res.blind_spot_search_exc_missing_jobs_result is pipeline.search_result
    assert (res.event_landing_time_result, res.backtest_result) == ("landing", "backtest")


@pytest.mark.parametrize(
    "latest, date, start",
    [
        (pd.Timestamp("2024-03-01 10:00", tz="+02:00"), "2024-03-01 08:00", "2024-02-02 08:00"),
        (pd.Timestamp("2024-03-01 10:00"), "2024-03-01 10:00", "2024-02-02 10:00"),
        ("2024-03-01T10:00:00Z", "2024-03-01 10:00", "2024-02-02 10:00"),
    ],
)
def test_latest_timestamp_in_utc_without_zone(pipeline, latest, date, start):
    pipeline.latest = latest
    result = run(create_feature_job_settings_analysis(pipeline.dataset))
    assert result.analysis_options.analysis_date == pd.Timestamp(date)
    assert result.analysis_options.analysis_date.tz is None
    assert result.analysis_options.analysis_start == pd.Timestamp(start)


@pytest.mark.parametrize("date", [None, "", 0, False])
def test_false_analysis_date_fetches_the_latest_timestamp(pipeline, date):
    result = run(create_feature_job_settings_analysis(pipeline.dataset, date))
    assert pipeline.names()[0] == "get_latest_timestamp"
    assert result.analysis_options.analysis_date == pd.Timestamp("2024-03-01 10:00")


def test_given_analysis_date_is_used_as_given(pipeline):
    date = pd.Timestamp("2024-03-01 10:00", tz="Europe/Paris")
    result = run(create_feature_job_settings_analysis(pipeline.dataset, analysis_date=date, analysis_length=3600))
    assert "get_latest_timestamp" not in pipeline.names()
    assert result.analysis_options.analysis_date is date
    assert result.analysis_options.analysis_start == pd.Timestamp("2024-03-01 09:00", tz="Europe/Paris")


@pytest.mark.parametrize("ratio, passes", [(8640, True), (8641, False), (0, True), (10**30, False)])
def test_update_frequency_guard(pipeline, ratio, passes):
    pipeline.ratio = ratio
    coro = create_feature_job_settings_analysis(pipeline.dataset)
    if passes:
        run(coro)
        assert "prepare_data" in pipeline.names()
        return
    with pytest.raises(HighUpdateFrequencyError) as info:
        run(coro)
    assert info.value.args == (TOO_FREQUENT,)
    assert pipeline.names() == ["get_latest_timestamp", "get_unique_creation_date_ratio"]


@pytest.mark.parametrize("ratio, passes", [(8640.9, True), (8641.0, False)])
def test_update_frequency_guard_on_the_dataset_ratio(pipeline, ratio, passes):
    async def executor(sql):
        assert "UNIQUE_CREATION_DATE_PER_DAY" in sql
        return pd.DataFrame({"UNIQUE_CREATION_DATE_PER_DAY": [ratio]})

    dataset = EventDataset(executor, "events", "bigquery", DatabaseTableDetails("db", "wh", "events"),
                           "created_at", "event_timestamp")
    coro = create_feature_job_settings_analysis(dataset, analysis_date=pd.Timestamp("2024-03-01"))
    if passes:
        assert run(coro).analysis_options.analysis_date == pd.Timestamp("2024-03-01")
    else:
        with pytest.raises(HighUpdateFrequencyError, match=re.escape(TOO_FREQUENT)):
            run(coro)


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        (dict(analysis_length=True), "analysis_length", "int", "bool"),
        (dict(min_featurejob_period=60.0), "min_featurejob_period", "int", "float"),
        (dict(blind_spot_buffer_setting=None), "blind_spot_buffer_setting", "int", "NoneType"),
        (dict(analysis_length=np.int64(5)), "analysis_length", "int", "numpy.int64"),
        (dict(min_featurejob_period="60", blind_spot_buffer_setting=1.5), "min_featurejob_period", "int", "str"),
    ],
)
def test_entry_checks_on_the_call(pipeline, kwargs, name, expected, got):
    with pytest.raises(TypeError, match=incorrect_type(name, expected, got)):
        create_feature_job_settings_analysis(pipeline.dataset, **kwargs)
    assert pipeline.calls == []


@pytest.mark.parametrize("allowance", ["0.1", None, [0.1]])
def test_allowance_is_converted_first(pipeline, allowance):
    with pytest.raises(TypeError, match="must be real number"):
        create_feature_job_settings_analysis(pipeline.dataset, late_data_allowance=allowance, analysis_length=None)
    assert pipeline.calls == []


@pytest.mark.parametrize("allowance, stored", [(1, 1.0), (True, 1.0), (np.float32(0.25), 0.25), (0.001, 0.001)])
def test_allowance_stored_as_float(pipeline, allowance, stored):
    result = run(create_feature_job_settings_analysis(pipeline.dataset, late_data_allowance=allowance))
    value = result.analysis_options.late_data_allowance
    assert type(value) is float and value == stored
    assert pipeline.kwargs("run_search_optimal_blind_spot")["late_data_allowance"] is value


def test_entry_argument_binding(pipeline):
    result = run(create_feature_job_settings_analysis(pipeline.dataset, None, 3600, 60, False, 5, "auto", 0.1,
                                                      unknown=1, other=object()))
    assert result.analysis_options.analysis_length == 3600
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'event_dataset'"):
        create_feature_job_settings_analysis()
    with pytest.raises(TypeError, match=r"takes from 1 to 8 positional arguments but 9 were given"):
        create_feature_job_settings_analysis(pipeline.dataset, None, 3600, 60, False, 5, "auto", 0.1, 1)


def test_nothing_runs_until_awaited_and_a_run_is_awaited_once(pipeline):
    coro = create_feature_job_settings_analysis(pipeline.dataset)
    assert pipeline.calls == []
    run(coro)
    with pytest.raises(RuntimeError):
        run(coro)


@pytest.mark.parametrize("date, suspensions", [(None, 3), (pd.Timestamp("2024-03-01"), 2)])
def test_suspends_only_on_the_queries(pipeline, date, suspensions):
    coro = create_feature_job_settings_analysis(pipeline.dataset, date)
    count = 0
    with pytest.raises(StopIteration) as stop:
        while True:
            coro.send(None)
            count += 1
    assert count == suspensions  # each recorded query and preparation yields once
    assert type(stop.value.value) is FeatureJobSettingsAnalysisResult


def test_a_run_held_by_its_dataset_is_collected(pipeline):
    class Dataset:
        get_latest_timestamp = pipeline.get_latest_timestamp
        get_unique_creation_date_ratio = pipeline.get_unique_creation_date_ratio

    dataset = Dataset()
    dataset.run = create_feature_job_settings_analysis(dataset)
    dataset.run.send(None)  # suspended on the first query
    alive = weakref.ref(dataset)
    del dataset
    gc.collect()
    assert alive() is None


def test_no_affected_jobs_keeps_none(monkeypatch):
    pipeline = Pipeline(monkeypatch, no_affected_jobs=True)
    result = run(create_feature_job_settings_analysis(pipeline.dataset))
    assert result.analysis_result.blind_spot_search_exc_missing_jobs_result is None
    assert result.analysis_result.blind_spot_search_result is pipeline.search_result


def test_search_without_result_is_a_bare_assertion(pipeline, monkeypatch):
    monkeypatch.setattr(analysis, "run_search_optimal_blind_spot", lambda **kw: None)
    with pytest.raises(AssertionError) as info:
        run(create_feature_job_settings_analysis(pipeline.dataset))
    assert info.value.args == ()
    assert "get_recommended_job_settings" not in pipeline.names()


@pytest.mark.parametrize("prepared, message", [
    ((1, 2), "not enough values to unpack"),
    ((1, 2, 3, 4), "too many values to unpack"),
])
def test_prepared_data_must_be_three_items(pipeline, prepared, message):
    pipeline.prepared = prepared
    with pytest.raises(ValueError, match=message):
        run(create_feature_job_settings_analysis(pipeline.dataset))


def test_failures_reach_the_caller_unchanged(pipeline, monkeypatch):
    error = LookupError("from the executor")

    async def failing(**kw):
        raise error

    pipeline.dataset.get_unique_creation_date_ratio = failing
    with pytest.raises(LookupError) as info:
        run(create_feature_job_settings_analysis(pipeline.dataset))
    assert info.value is error


def test_collaborators_are_looked_up_at_call_time(pipeline, monkeypatch):
    class Result:
        def __init__(self, **kw):
            self.kw = kw

    monkeypatch.setattr(analysis, "FeatureJobSettingsAnalysisResult", Result)
    result = run(create_feature_job_settings_analysis(pipeline.dataset))
    assert type(result) is Result
    assert list(result.kw) == ["analysis_options", "analysis_parameters", "analysis_data", "analysis_result",
                               "analysis_plots"]


# ------------------------------------------------------ result object


class Record:
    """A stand-in record: its map form, and a from_dict that logs the keys read."""

    log = []

    def __init__(self, form):
        self.form = form

    def dict(self):
        return self.form

    @classmethod
    def from_dict(cls, data):
        cls.log.append((cls.__name__, data))
        return cls(data)


@pytest.fixture
def records(monkeypatch):
    Record.log = []
    classes = {}
    for name in ("AnalysisOptions", "AnalysisParameters", "AnalysisData", "AnalysisResult", "AnalysisPlots"):
        classes[name] = type(name, (Record,), {})
        monkeypatch.setattr(analysis, name, classes[name])
    return classes


KEYS = ["analysis_options", "analysis_parameters", "analysis_data", "analysis_result", "analysis_plots"]


def test_result_fields_and_dict_order():
    values = {k: Record({"k": k}) for k in KEYS}
    result = FeatureJobSettingsAnalysisResult(**dict(reversed(values.items())), extra=1)
    assert list(vars(result)) == KEYS
    assert all(getattr(result, k) is values[k] for k in KEYS)
    form = result.dict()
    assert list(form) == KEYS and form["analysis_data"] == {"k": "analysis_data"}
    assert FeatureJobSettingsAnalysisResult(*values.values()).dict() == form
    assert FeatureJobSettingsAnalysisResult.__mro__ == (FeatureJobSettingsAnalysisResult, object)
    assert FeatureJobSettingsAnalysisResult.__doc__ == "Feature job settings analysis result"
    assert [n for n in vars(FeatureJobSettingsAnalysisResult) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "from_dict", "dict", "render_report", "to_html", "backtest", "plot_time_for_events_to_land",
        "search_optimal_blind_spot"]


@pytest.mark.parametrize("args, message", [
    ((1, 2, 3, 4), r"missing 1 required positional argument: 'analysis_plots'"),
    ((1, 2, 3, 4, 5, 6), r"takes 6 positional arguments but 7 were given"),
])
def test_result_constructor_binding(args, message):
    with pytest.raises(TypeError, match=message):
        FeatureJobSettingsAnalysisResult(*args)


def test_from_dict_rebuilds_each_record_in_order(records):
    data = {k: {"form": k} for k in reversed(KEYS)}
    data["unrelated"] = 1

    class Derived(FeatureJobSettingsAnalysisResult):
        pass

    result = Derived.from_dict(data)
    assert type(result) is Derived
    assert Record.log == [("AnalysisOptions", {"form": "analysis_options"}),
                          ("AnalysisParameters", {"form": "analysis_parameters"}),
                          ("AnalysisData", {"form": "analysis_data"}),
                          ("AnalysisResult", {"form": "analysis_result"}),
                          ("AnalysisPlots", {"form": "analysis_plots"})]
    assert result.dict() == {k: {"form": k} for k in KEYS}


def test_from_dict_missing_key(records):
    data = {k: {} for k in KEYS[:4]}
    with pytest.raises(KeyError, match="analysis_plots"):
        FeatureJobSettingsAnalysisResult.from_dict(data)
    assert [name for name, _ in Record.log] == ["AnalysisOptions", "AnalysisParameters", "AnalysisData",
                                                "AnalysisResult"]


@pytest.mark.parametrize("data, got", [
    (None, "NoneType"),
    ([("analysis_options", {})], "list"),
    (collections.OrderedDict(), "collections.OrderedDict"),
])
def test_from_dict_needs_exactly_a_map(data, got):
    with pytest.raises(TypeError, match=incorrect_type("data", "dict", got)):
        FeatureJobSettingsAnalysisResult.from_dict(data)


# ------------------------------------------------------------ report


@pytest.fixture
def template_dir(tmp_path, monkeypatch):
    """The package moved to tmp_path: the report template is tmp_path/templates/report.html."""
    (tmp_path / "templates").mkdir()
    monkeypatch.setattr(analysis, "feature_job_analysis", types.SimpleNamespace(__file__=str(tmp_path / "__init__.py")))

    def write(text, newline=""):
        (tmp_path / "templates" / "report.html").write_text(text, encoding="utf-8", newline=newline)

    return write


def bare_result(params=None, opts=None):
    return FeatureJobSettingsAnalysisResult(opts or options(), params or parameters(), None, None, None)


@pytest.mark.parametrize(
    "rendered, tidied",
    [
        ("a  \nb", "a\n\nb\n"),
        ("a\n\n\nb", "a\n\nb\n"),
        ("a\nb", "a\nb\n"),
        ("a\n    b", "a\n    b\n"),
        ("a \t b", "a \t b\n"),
        ("a\n", "a\n\n"),
        ("a \n \n\t", "a\n\n"),
        ("a\r\nb", "a\n\nb\n"),
        ("a \rb", "a \rb\n"),
        ("a\u00a0\u2003\nb", "a\n\nb\n"),
        ("a\n \n  b", "a\n\n  b\n"),
        ("", "\n"),
    ],
)
def test_report_white_space_is_tidied(template_dir, rendered, tidied):
    template_dir("{{ title }}")
    assert bare_result().render_report(rendered, []) == tidied


def test_render_report_variables_and_fresh_template(template_dir):
    template_dir("{{ title }}|{% for s in sections %}{{ s.title }}={{ s.description }};{% endfor %}|"
                 "{{ analysis_parameters.frequency }}")
    result = bare_result(parameters(frequency=7200))
    sections = [ReportSection(title="One", description="<b>x</b>"), ReportSection(title="Two", description="y")]
    assert result.render_report("T<", sections) == "T<|One=<b>x</b>;Two=y;|7200\n"
    assert result.render_report(title="E", sections=[]) == "E||7200\n"
    # read anew on every rendering, with its line ends read as line feeds
    template_dir("first\r\nsecond {{ title }}")
    assert result.render_report("2", []) == "first\nsecond 2\n"


@pytest.mark.parametrize("args, name, expected, got", [
    ((None, []), "title", "str", "NoneType"),
    (("t", ()), "sections", "list", "tuple"),
    ((b"t", None), "title", "str", "bytes"),
])
def test_render_report_checks_before_reading(template_dir, args, name, expected, got):
    # no template file exists: the checks come first
    with pytest.raises(TypeError, match=incorrect_type(name, expected, got)):
        bare_result().render_report(*args)


def test_render_report_binding_and_missing_template(template_dir):
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        bare_result().render_report("t", [], extra=1)
    with pytest.raises(FileNotFoundError):
        bare_result().render_report("t", [])


@pytest.mark.parametrize("content, error", [
    (b"{% for %}", "TemplateSyntaxError"),
    (b"\xff\xfe{{ title }}", "UnicodeDecodeError"),
    (b"{{ title.missing.deeper }}", "UndefinedError"),
])
def test_template_failures_pass_through_and_close_the_file(template_dir, tmp_path, monkeypatch, content, error):
    (tmp_path / "templates" / "report.html").write_bytes(content)
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: opened.append(real_open(*a, **k)) or opened[-1])
    with pytest.raises(Exception) as info:
        bare_result().render_report("t", [])
    assert type(info.value).__name__ == error
    assert len(opened) == 1 and opened[0].closed


@pytest.fixture
def sections(monkeypatch):
    """The seven section functions replaced by recorders returning a fragment naming them."""
    calls = []

    def recorder(name):
        def section(*args, **kwargs):
            calls.append((name, args, kwargs))
            return f"<p>{name}</p>\nline two"
        return section

    for name in ("generate_warehouse_jobs_report", "generate_job_frequency_recommendation_report",
                 "generate_blind_spot_searches_report", "generate_feature_job_setting_recommendation_report",
                 "generate_event_landing_time_report", "generate_backtest_report", "generate_summary_report",
                 "generate_blind_spot_search_report"):
        monkeypatch.setattr(analysis, name, recorder(name))
    return calls


class Logger:
    def __init__(self):
        self.lines = []

    def debug(self, *args, **kwargs):
        self.lines.append((args, kwargs))


def stub_result(**opts):
    results = types.SimpleNamespace(stats_on_wh_jobs={"s": 1}, recommended_feature_job_setting=SETTING,
                                    event_landing_time_result="landing", backtest_result="backtest")
    data = types.SimpleNamespace(missing_jobs_info="missing", count_data="count data")
    return FeatureJobSettingsAnalysisResult(options(**opts), parameters(), data, results, "plots")


def test_to_html_sections_in_order(template_dir, sections, monkeypatch):
    logger = Logger()
    monkeypatch.setattr(analysis, "logger", logger)
    template_dir("{{ title }}\n{% for s in sections %}{{ s.title }}: {{ s.description }} {{ s.chart }}\n{% endfor %}")
    result = stub_result(exclude_late_job=True)
    page = result.to_html()
    assert logger.lines == [(("Generating Report for Analysis",), {})]
    assert [c[0] for c in sections] == [
        "generate_warehouse_jobs_report", "generate_job_frequency_recommendation_report",
        "generate_blind_spot_searches_report", "generate_feature_job_setting_recommendation_report",
        "generate_event_landing_time_report", "generate_backtest_report", "generate_summary_report"]
    lines = page.split("\n")
    assert lines[0] == "Feature Job Setting Analysis"
    assert [line.split(":")[0] for line in lines[1::2][:7]] == SECTION_TITLES
    assert lines[1] == "Warehouse Jobs Statistics: <p>generate_warehouse_jobs_report</p>"
    assert lines[2] == "line two None"

    opts, results = result.analysis_options, result.analysis_result
    args = {name: (a, kw) for name, a, kw in sections}
    assert args["generate_warehouse_jobs_report"] == ((), dict(
        analysis_date=opts.analysis_date, analysis_start=opts.analysis_start, exclude_late_job=True,
        analysis_parameters=result.analysis_parameters, stats_on_wh_jobs={"s": 1}, analysis_plots="plots"))
    assert args["generate_job_frequency_recommendation_report"] == ((), dict(
        exclude_late_job=True, missing_jobs_info="missing", analysis_parameters=result.analysis_parameters,
        analysis_result=results, analysis_plots="plots"))
    assert args["generate_blind_spot_searches_report"] == ((), dict(exclude_late_job=True, analysis_result=results))
    assert args["generate_feature_job_setting_recommendation_report"] == ((), dict(
        exclude_late_job=True, blind_spot_buffer=0, analysis_result=results))
    assert args["generate_event_landing_time_report"] == (("landing",), {})
    assert args["generate_backtest_report"] == ((), dict(feature_job_setting=SETTING, backtest_result="backtest"))
    assert args["generate_summary_report"] == ((), dict(
        analysis_date=opts.analysis_date, analysis_start=opts.analysis_start, analysis_result=results))


def test_to_html_without_template_fails_after_the_sections(template_dir, sections):
    with pytest.raises(FileNotFoundError):
        stub_result().to_html()
    assert len(sections) == 7


# ----------------------------------------------------- the real template


class Page(html.parser.HTMLParser):
    """Tags, text by enclosing tag, and images of a page; unbalanced tags fail."""

    VOID = {"meta", "img", "br", "hr", "link", "input"}

    def __init__(self, text):
        super().__init__()
        self.stack, self.text, self.images, self.tags = [], collections.defaultdict(list), [], []
        self.feed(text)
        self.close()
        assert self.stack == [], f"unclosed {self.stack}"

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "img":
            self.images.append(dict(attrs)["src"])
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        assert self.stack and self.stack[-1] == tag, f"</{tag}> closes {self.stack[-1:]}"
        self.stack.pop()

    def handle_data(self, data):
        if self.stack:
            self.text[self.stack[-1]].append(data)


def test_report_template_ships_with_the_package():
    import tidewell.feature_job_analysis as package

    assert analysis.feature_job_analysis is package
    assert (Path(package.__file__).parent / "templates" / "report.html").is_file()


def test_report_escapes_title_and_parameters_and_keeps_sections_as_markup():
    hostile = '<script>alert("x")</script>&'
    result = bare_result(parameters(event_table_name=hostile, creation_date_column="a<b",
                                    event_timestamp_column="c\"'d"))
    page = result.render_report(hostile, [ReportSection(title="One", description="<ul><li>kept</li></ul>\nnext")])
    assert "<script>" not in page
    assert "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&amp;" in page
    assert "a&lt;b" in page and "c&#34;&#39;d" in page
    assert "<ul><li>kept</li></ul>\nnext" in page
    parsed = Page(page)
    assert parsed.text["title"] == [hostile] and parsed.text["h1"] == [hostile]
    assert parsed.text["h2"] == ["One", "Analysis Parameters"]
    cells = [c for c in parsed.text["td"]]
    assert cells[:2] == ["event_table_name", hostile]
    assert cells[-2:] == ["job_time_modulo_frequency", "810"]
    assert "script" not in parsed.tags


# ----------------------------------------------------------- re-runs


@pytest.fixture
def reruns(monkeypatch, template_dir):
    """The re-run steps replaced by recorders; a template showing the report title and sections."""
    template_dir("{{ title }}{% for s in sections %}|{{ s.title }}|{{ s.description }}|{{ s.chart }}{% endfor %}")
    calls = []

    def recorder(name, value):
        def step(*args, **kwargs):
            calls.append((name, args, kwargs))
            return value
        return step

    monkeypatch.setattr(analysis, "run_backtest", recorder("run_backtest", "backtest record"))
    monkeypatch.setattr(analysis, "run_search_optimal_blind_spot", recorder("search", "search record"))
    monkeypatch.setattr(analysis, "generate_time_for_events_to_land", recorder("landing", "landing record"))
    for name in ("generate_backtest_report", "generate_blind_spot_search_report",
                 "generate_event_landing_time_report"):
        monkeypatch.setattr(analysis, name, recorder(name, f"<{name}>"))
    return calls


def test_backtest_rerun(reruns):
    result = stub_result()
    record, report = result.backtest(SETTING, anything=1)
    assert record == "backtest record"
    assert report == "Backtest Result|Backtest Result|<generate_backtest_report>|None\n"
    assert reruns == [
        ("run_backtest", (), dict(feature_job_setting=SETTING, analysis_parameters=result.analysis_parameters,
                                  missing_jobs_info="missing", count_data="count data")),
        ("generate_backtest_report", (), dict(feature_job_setting=SETTING, backtest_result="backtest record")),
    ]
    assert list(reruns[0][2]) == ["feature_job_setting", "analysis_parameters", "missing_jobs_info", "count_data"]
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        result.backtest(SETTING, 1)


def test_search_rerun(reruns):
    result = stub_result()
    record, report = result.search_optimal_blind_spot(900, 7200, 0.01, exclude_event_affected_by_missing_jobs=True)
    assert record == "search record"
    assert report == ("Optimal Blind Spot Search Result|Blind Spot Search|<generate_blind_spot_search_report>|"
                      "None\n")
    name, args, kwargs = reruns[0]
    assert (name, args) == ("search", ())
    assert list(kwargs.items()) == [
        ("job_time_modulo_frequency", 900), ("frequency", 7200), ("late_data_allowance", 0.01),
        ("analysis_parameters", result.analysis_parameters), ("missing_jobs_info", "missing"),
        ("count_data", "count data"), ("exclude_event_affected_by_missing_jobs", True),
        ("exclude_event_affected_by_late_jobs", False)]
    assert reruns[1] == ("generate_blind_spot_search_report", ("search record",), {})


def test_landing_rerun(reruns):
    result = stub_result()
    cutoffs = [1800]
    record, report = result.plot_time_for_events_to_land(cutoffs, None, None, True, whatever=2)
    assert record == "landing record"
    assert report == ("Feature Tiles Event Landing Time Result|Feature Tiles Event Landing Time|"
                      "<generate_event_landing_time_report>|None\n")
    name, args, kwargs = reruns[0]
    assert list(kwargs.items()) == [
        ("feature_cutoffs_modulo_frequency", cutoffs), ("frequency", 3600), ("count_data", "count data"),
        ("analysis_parameters", result.analysis_parameters), ("missing_jobs_info", "missing"),
        ("late_data_allowance", 5e-05), ("exclude_event_affected_by_missing_jobs", False),
        ("exclude_event_affected_by_late_jobs", True)]
    assert kwargs["feature_cutoffs_modulo_frequency"] is cutoffs
    assert reruns[1] == ("generate_event_landing_time_report", ("landing record",), {})


@pytest.mark.parametrize("method, first", [
    ("search_optimal_blind_spot", 900),
    ("plot_time_for_events_to_land", [900]),
])
@pytest.mark.parametrize("frequency, allowance, used_frequency, used_allowance", [
    (None, None, 3600, 5e-05),
    (0, 0.0, 3600, 5e-05),
    (1800, 0.001, 1800, 0.001),
    (0, 1.0, 3600, 1.0),
])
def test_rerun_defaults(reruns, method, first, frequency, allowance, used_frequency, used_allowance):
    getattr(stub_result(), method)(first, frequency=frequency, late_data_allowance=allowance)
    kwargs = reruns[0][2]
    assert kwargs["frequency"] == used_frequency and type(kwargs["frequency"]) is int
    assert kwargs["late_data_allowance"] == used_allowance
    assert (kwargs["exclude_event_affected_by_late_jobs"], kwargs["exclude_event_affected_by_missing_jobs"]) == (
        False, False)


@pytest.mark.parametrize("method", ["search_optimal_blind_spot", "plot_time_for_events_to_land"])
def test_rerun_flags_by_position(reruns, method):
    first = 900 if method == "search_optimal_blind_spot" else [900]
    getattr(stub_result(), method)(first, None, None, "late")
    kwargs = reruns[0][2]
    assert kwargs["exclude_event_affected_by_late_jobs"] == "late"
    assert kwargs["exclude_event_affected_by_missing_jobs"] is False
    reruns.clear()
    getattr(stub_result(), method)(first, None, None, False, "missing")
    assert reruns[0][2]["exclude_event_affected_by_missing_jobs"] == "missing"


@pytest.mark.parametrize("method, args, name, expected, got", [
    ("search_optimal_blind_spot", (900.0,), "job_time_modulo_frequency", "int", "float"),
    ("search_optimal_blind_spot", (True,), "job_time_modulo_frequency", "int", "bool"),
    ("search_optimal_blind_spot", (900, "3600"), "frequency", "int", "str"),
    ("search_optimal_blind_spot", (900, None, 0), "late_data_allowance", "float", "int"),
    ("search_optimal_blind_spot", (900, None, 1), "late_data_allowance", "float", "int"),
    ("search_optimal_blind_spot", (900, 3600.0, 1), "frequency", "int", "float"),
    ("plot_time_for_events_to_land", ((900,),), "feature_cutoffs_modulo_frequency", "list", "tuple"),
    ("plot_time_for_events_to_land", ([900], False), "frequency", "int", "bool"),
    ("plot_time_for_events_to_land", ([900], None, np.float64(0.1)), "late_data_allowance", "float",
     "numpy.float64"),
    ("plot_time_for_events_to_land", (None, "x", "y"), "feature_cutoffs_modulo_frequency", "list", "NoneType"),
])
def test_rerun_checks_before_any_work(reruns, method, args, name, expected, got):
    with pytest.raises(TypeError, match=incorrect_type(name, expected, got)):
        getattr(stub_result(), method)(*args)
    assert reruns == []


def test_rerun_binding(reruns):
    result = stub_result()
    with pytest.raises(TypeError, match="takes from 2 to 6 positional arguments but 7 were given"):
        result.search_optimal_blind_spot(1, 2, 0.1, False, False, 6)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'feature_cutoffs_modulo_frequency'"):
        result.plot_time_for_events_to_land()


def test_rerun_without_template_fails_after_the_step(reruns, template_dir, tmp_path):
    (tmp_path / "templates" / "report.html").unlink()
    with pytest.raises(FileNotFoundError):
        stub_result().backtest(SETTING)
    assert [c[0] for c in reruns] == ["run_backtest", "generate_backtest_report"]


def test_search_rerun_without_affected_jobs_returns_none_and_a_report(reruns, monkeypatch):
    monkeypatch.setattr(analysis, "run_search_optimal_blind_spot", lambda **kw: None)
    record, report = stub_result().search_optimal_blind_spot(900, exclude_event_affected_by_missing_jobs=True)
    assert record is None
    title, section_title, description, chart = report.rstrip("\n").split("|")
    assert (title, section_title, chart) == ("Optimal Blind Spot Search Result", "Blind Spot Search", "None")
    assert description.startswith("No job has been found abnormal")
    assert reruns == []  # no section function for a search that did not run


# ------------------------------------------- whole analyses, end to end

@pytest.fixture(scope="module")
def analyses():
    """The demo's synthetic loads analysed twice: through a fake executor
    answering from a pandas table, and on DuckDB through the demo's executor."""
    events = demo.synthetic_events()
    out = {}
    executor = TableExecutor(events, "event_timestamp", "created_at")
    dataset = EventDataset(executor, "events", "bigquery", DatabaseTableDetails("db", "wh", "events"),
                           "created_at", "event_timestamp")
    out["pandas"] = run(create_feature_job_settings_analysis(dataset))
    assert len(executor.queries) == 4
    con = duckdb.connect()
    try:
        demo.create_table(con, "events", events)
        out["duckdb"] = run(create_feature_job_settings_analysis(demo.make_dataset(con, "events")))
    finally:
        con.close()
    return out


ENGINES = ["pandas", "duckdb"]


@pytest.mark.parametrize("engine", ENGINES)
def test_whole_analysis_finds_the_hourly_loads(analyses, engine):
    result = analyses[engine]
    params = result.analysis_parameters
    assert (params.frequency, params.granularity) == (3600, 60)
    assert (params.event_table_name, params.creation_date_column, params.event_timestamp_column) == (
        "events", "created_at", "event_timestamp")
    res = result.analysis_result
    stats = res.stats_on_wh_jobs
    assert stats["job_frequency"] == {"best_estimate": 3600, "confidence": "high"}
    assert stats["missing_jobs_count"] == 2 and len(stats["late_jobs"]) == 2
    setting = res.recommended_feature_job_setting
    assert setting.period == 3600
    # the loads run about 12 minutes past the hour, two of them 25 minutes late
    assert setting.offset == params.job_time_modulo_frequency
    assert 12 * 60 <= setting.offset <= 40 * 60
    # the events a missing load left behind wait two hours; without them
    # less than one period of blind spot does
    assert len(stats["affected_jobs"]) == 2
    assert setting.blind_spot >= res.blind_spot_search_result.optimal_blind_spot > 3600
    assert 0 < res.blind_spot_search_exc_missing_jobs_result.optimal_blind_spot < 3600
    opts = result.analysis_options
    assert opts.analysis_date == pd.Timestamp(demo.synthetic_events()["event_timestamp"].max())
    assert opts.analysis_start == opts.analysis_date - pd.Timedelta(days=28)


def test_both_engines_agree(analyses):
    pandas_form, duckdb_form = analyses["pandas"].dict(), analyses["duckdb"].dict()
    for key in ("analysis_options", "analysis_parameters", "analysis_result"):
        assert pandas_form[key] == duckdb_form[key], key
    # DuckDB orders the rows of one event index as it likes
    by = ["EVENT_INDEX", "CREATION_INDEX"]
    pd.testing.assert_frame_equal(analyses["pandas"].analysis_data.count_data.sort_values(by, ignore_index=True),
                                  analyses["duckdb"].analysis_data.count_data.sort_values(by, ignore_index=True),
                                  check_dtype=False)


def png_images(page):
    images = []
    for src in page.images:
        prefix, _, text = src.partition(",")
        assert prefix == "data:image/png;base64"
        # white space in the text is skipped, as browsers skip it
        data = base64.b64decode(text.strip(), validate=True)
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
        from PIL import Image

        with Image.open(io.BytesIO(data)) as image:
            image.verify()
            assert image.format == "PNG"
        images.append(data)
    return images


@pytest.mark.parametrize("engine", ENGINES)
def test_whole_analysis_report(analyses, engine):
    page = Page(analyses[engine].to_html())
    assert page.text["title"] == ["Feature Job Setting Analysis"]
    assert page.text["h2"] == SECTION_TITLES + ["Analysis Parameters"]
    assert len(png_images(page)) >= 4


def same_content(a, b):
    """Map forms equal, tables compared by the values their JSON text holds:
    pandas reads a float column of whole numbers back as integers."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same_content(a[k], b[k]) for k in a)
    if isinstance(a, str) and isinstance(b, str) and a.startswith("{"):
        return json.loads(a) == json.loads(b)
    return a == b


@pytest.mark.parametrize("engine", ENGINES)
def test_whole_analysis_survives_its_map_form(analyses, engine):
    result = analyses[engine]
    form = result.dict()
    assert list(form) == KEYS
    rebuilt = FeatureJobSettingsAnalysisResult.from_dict(form)
    assert same_content(rebuilt.dict(), form)
    assert FeatureJobSettingsAnalysisResult.from_dict(rebuilt.dict()).dict() == rebuilt.dict()
    assert rebuilt.to_html() == result.to_html()


@pytest.mark.parametrize("engine", ENGINES)
def test_whole_analysis_reruns(analyses, engine):
    result = analyses[engine]
    before = result.dict()
    res, params = result.analysis_result, result.analysis_parameters
    setting = res.recommended_feature_job_setting

    backtest, report = result.backtest(setting)
    assert backtest.job_with_issues_count == res.backtest_result.job_with_issues_count
    pd.testing.assert_frame_equal(backtest.results, res.backtest_result.results)
    assert Page(report).text["h2"] == ["Backtest Result", "Analysis Parameters"]

    search, report = result.search_optimal_blind_spot(params.job_time_modulo_frequency)
    assert search.optimal_blind_spot == res.blind_spot_search_result.optimal_blind_spot
    assert search.thresholds == res.blind_spot_search_result.thresholds
    assert Page(report).text["title"] == ["Optimal Blind Spot Search Result"]
    search, _ = result.search_optimal_blind_spot(params.job_time_modulo_frequency,
                                                 exclude_event_affected_by_missing_jobs=True)
    assert search.optimal_blind_spot == res.blind_spot_search_exc_missing_jobs_result.optimal_blind_spot

    cutoffs = [setting.feature_cutoff_modulo_frequency]
    landing, report = result.plot_time_for_events_to_land(cutoffs)
    assert landing.thresholds == res.event_landing_time_result.thresholds
    page = Page(report)
    assert page.text["h2"] == ["Feature Tiles Event Landing Time", "Analysis Parameters"]
    assert len(png_images(page)) == 1

    # a cutoff off the grid is snapped in the caller's own list
    off_grid = [params.reading_at + 600 + 7]
    result.plot_time_for_events_to_land(off_grid)
    assert off_grid == [params.reading_at + 600]

    assert result.dict() == before


def test_search_rerun_with_no_affected_job_on_a_whole_analysis(analyses):
    result = analyses["pandas"]
    info = result.analysis_data.missing_jobs_info
    no_affected = MissingJobsInfo(normal_age_max=info.normal_age_max,
                                  jobs_after_missing_jobs_index=info.jobs_after_missing_jobs_index,
                                  affected_jobs_index=np.array([], dtype=np.int64),
                                  late_job_index=info.late_job_index, late_event_index=info.late_event_index,
                                  affected_event_index=None)
    data = types.SimpleNamespace(count_data=result.analysis_data.count_data, missing_jobs_info=no_affected)
    unaffected = FeatureJobSettingsAnalysisResult(result.analysis_options, result.analysis_parameters, data,
                                                  result.analysis_result, result.analysis_plots)
    search, report = unaffected.search_optimal_blind_spot(result.analysis_parameters.job_time_modulo_frequency,
                                                          exclude_event_affected_by_missing_jobs=True)
    assert search is None
    page = Page(report)
    assert page.text["h2"] == ["Blind Spot Search", "Analysis Parameters"]
    assert "No job has been found abnormal" in "".join(page.text["div"])


def test_demo_writes_a_report(tmp_path, capsys):
    output = tmp_path / "report.html"
    assert demo.main(["--output", str(output)]) == str(output)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2] == str(output)
    assert lines[-1].startswith("Recommended feature job setting: period 3600 s, offset ")
    page = Page(output.read_text(encoding="utf-8"))
    assert page.text["h2"] == SECTION_TITLES + ["Analysis Parameters"]
    assert len(png_images(page)) >= 4


# ------------------------------------ the demo on a user's own file

# Names that neither DuckDB's quoting nor sqlglot's reading of BigQuery's
# backticks may split or end: quotes of both kinds, a backslash, a dot.  The
# column "ev.ts" of a table named "ev", split at its dot, would read the
# table's other column "ts".
ODD_SCHEMA = 'we"ird'
ODD_COLUMNS = {"event": "ev.ts", "created": "lo`a'd\\ed"}


@pytest.fixture(scope="module")
def user_file(tmp_path_factory):
    """A DuckDB file of the user's own: the demo's loads in a schema of their
    own, with columns of their own names, and tables the demo must refuse."""
    path = tmp_path_factory.mktemp("user") / "warehouse.duckdb"
    events = demo.synthetic_events()
    con = duckdb.connect(str(path))
    try:
        con.register("source", events)
        as_own = "CAST(event_timestamp AS TIMESTAMP) AS ts, CAST(created_at AS TIMESTAMP) AS loaded_at"
        con.execute("CREATE SCHEMA analytics")
        con.execute(f"CREATE TABLE analytics.app_events AS SELECT {as_own} FROM source")
        con.execute(f'CREATE TABLE analytics."app.events" AS SELECT {as_own} FROM source')
        con.execute(f"CREATE SCHEMA {demo.quoted(ODD_SCHEMA)}")
        con.execute(f"CREATE TABLE {demo.quoted(ODD_SCHEMA)}.ev AS SELECT "
                    f"CAST(event_timestamp AS TIMESTAMP) AS {demo.quoted(ODD_COLUMNS['event'])}, "
                    f"CAST(created_at AS TIMESTAMP) AS {demo.quoted(ODD_COLUMNS['created'])}, "
                    f"CAST(event_timestamp AS TIMESTAMP) + INTERVAL 30 DAY AS ts FROM source")
        con.execute("CREATE TABLE empty_events AS SELECT * FROM analytics.app_events LIMIT 0")
        con.execute("CREATE TABLE text_events AS SELECT CAST(ts AS VARCHAR) AS ts, loaded_at FROM analytics.app_events")
    finally:
        con.close()
    return path, pd.Timestamp(events["event_timestamp"].max())


OWN_COLUMNS = ["--event-timestamp-column", "ts", "--creation-date-column", "loaded_at"]


def test_demo_reads_a_table_of_the_users_own_schema_read_only(user_file, tmp_path, capsys):
    path, _ = user_file
    before = path.read_bytes()
    output = tmp_path / "report.html"
    assert demo.main([str(path), "analytics.app_events", *OWN_COLUMNS, "--output", str(output)]) == str(output)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Analysing 33600 rows of 'analytics.app_events' ..."
    assert lines[-1].startswith("Recommended feature job setting: period 3600 s, offset ")
    assert path.read_bytes() == before
    assert Page(output.read_text(encoding="utf-8")).text["h2"] == SECTION_TITLES + ["Analysis Parameters"]


@pytest.mark.parametrize("table, event, created", [
    ("analytics.app_events", "ts", "loaded_at"),
    ("main.analytics.app_events", "ts", "loaded_at"),  # no such table: the first dot ends the schema
    ("analytics.app.events", "ts", "loaded_at"),
    (f"{ODD_SCHEMA}.ev", ODD_COLUMNS["event"], ODD_COLUMNS["created"]),
])
def test_demo_queries_reach_the_table_and_columns_named(user_file, table, event, created):
    # Each name reaches DuckDB whole, whatever its quotes and dots: the
    # latest event timestamp is the one of the column named.
    path, latest = user_file
    con = duckdb.connect(str(path), read_only=True)
    try:
        dataset = demo.make_dataset(con, table, event, created)
        if table.startswith("main."):
            with pytest.raises(duckdb.CatalogException):
                run(dataset.get_latest_timestamp())
        else:
            assert pd.Timestamp(run(dataset.get_latest_timestamp())) == latest
            assert len(run(dataset.get_count_per_creation_date(latest, latest - pd.Timedelta(days=7)))) > 100
    finally:
        con.close()


@pytest.mark.parametrize("args, message", [
    (["{dir}/wherehouse.duckdb", "analytics.app_events"], "no DuckDB file at {dir}/wherehouse.duckdb"),
    (["{dir}", "analytics.app_events"], "no DuckDB file at {dir}"),
    (["{db}", "analytics.app_event"], "no table analytics.app_event in {db}"),
    (["{db}", "app_events"], "no table app_events in {db}"),
    (["{db}", "Analytix.app_events"], "no table Analytix.app_events in {db}"),
    (["{db}", "analytics."], "name the table as TABLE or SCHEMA.TABLE, not 'analytics.'"),
    (["{db}", ".app_events"], "name the table as TABLE or SCHEMA.TABLE, not '.app_events'"),
    (["{db}", "analytics.app_events", "--creation-date-column", "created"],
     "table analytics.app_events in {db} has no column created"),
    (["{db}", "text_events"], "column ts of table text_events is VARCHAR, not a timestamp"),
    (["{db}", "empty_events"], "table empty_events in {db} has no rows"),
    ([":memory:", "events"], "no table events in :memory:"),
    (["{text}", "events"], "cannot open {text}: IO Error: "),
])
def test_demo_stops_on_one_line_and_changes_nothing(user_file, tmp_path, capsys, args, message):
    path, _ = user_file
    text = tmp_path / "notes.txt"
    text.write_text("not a database\n")
    before = path.read_bytes()
    names = {"db": path, "dir": tmp_path, "text": text}
    argv = [a.format(**names) for a in args] + OWN_COLUMNS[:len(OWN_COLUMNS) - 2 * ("--creation-date-column" in args)]
    output = tmp_path / "report.html"
    assert demo.main([*argv, "--output", str(output)]) is None
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [captured.err.rstrip("\n")]
    assert captured.err.startswith("demo.py: " + message.format(**names))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]  # no database, no report
    assert path.read_bytes() == before


def test_demo_command_line_exits_non_zero_on_a_mistyped_path(tmp_path):
    missing = tmp_path / "evnets.duckdb"
    # the package the tests import, wherever it was built or installed
    env = dict(os.environ, PYTHONPATH=str(Path(analysis.__file__).resolve().parents[2]))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), str(missing), "events"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stdout == "" and done.stderr == f"demo.py: no DuckDB file at {missing}\n"
    assert list(tmp_path.iterdir()) == []


# ------------------------------------ timestamps as engines hand them over

TIMESTAMP_TYPES = ["TIMESTAMP_NS", "TIMESTAMP", "TIMESTAMP_MS", "TIMESTAMP_S", "TIMESTAMPTZ"]


def in_local_zone(execute, zone):
    """The demo's executor, its zoned columns handed over in `zone` (as a
    client in that session zone gets them)."""

    async def local(sql):
        frame = await execute(sql)
        for column in frame.columns:
            if isinstance(frame[column].dtype, pd.DatetimeTZDtype):
                frame[column] = frame[column].dt.tz_convert(zone)
        return frame

    return local


@pytest.fixture(scope="module")
def typed_analyses():
    """The demo's synthetic loads stored with each timestamp type of DuckDB,
    in a session whose zone is New York's, analysed through the demo's
    executor; TIMESTAMPTZ once more with its frames in the session's zone."""
    events = demo.synthetic_events()
    out = {}
    for kind in TIMESTAMP_TYPES + ["TIMESTAMPTZ in New York"]:
        con = duckdb.connect()
        try:
            con.execute("SET TimeZone = 'America/New_York'")
            con.register("source", events)
            if kind.startswith("TIMESTAMPTZ"):  # the same instants, stored with their zone
                cast = "timezone('UTC', CAST({0} AS TIMESTAMP)) AS {0}"
            else:  # DuckDB casts to TIMESTAMP_S and TIMESTAMP_MS from TIMESTAMP only
                cast = f"CAST(CAST({{0}} AS TIMESTAMP) AS {kind}) AS {{0}}"
            columns = ", ".join(cast.format(c) for c in events.columns)
            con.execute(f"CREATE TABLE events AS SELECT {columns} FROM source")
            executor = demo.make_executor(con)
            if kind == "TIMESTAMPTZ in New York":
                executor = in_local_zone(executor, "America/New_York")
            catalog, schema = con.execute("SELECT current_database(), current_schema()").fetchone()
            dataset = EventDataset(executor, "events", "bigquery", DatabaseTableDetails(catalog, schema, "events"),
                                   "created_at", "event_timestamp")
            out[kind] = run(create_feature_job_settings_analysis(dataset))
        finally:
            con.close()
    return out


def canonical(form):
    """A map form as text, NaN equal to NaN."""
    return json.dumps(form, default=repr)


def test_every_timestamp_type_gives_the_same_analysis(typed_analyses):
    reference = typed_analyses["TIMESTAMP_NS"]
    assert reference.analysis_result.stats_on_wh_jobs["job_frequency"]["best_estimate"] == 3600
    assert reference.analysis_options.analysis_date == pd.Timestamp(demo.synthetic_events()["event_timestamp"].max())
    expected = reference.dict()
    by = ["EVENT_INDEX", "CREATION_INDEX"]
    for kind, result in typed_analyses.items():
        form = result.dict()
        # DuckDB orders the rows of one event index as it likes
        pd.testing.assert_frame_equal(result.analysis_data.count_data.sort_values(by, ignore_index=True),
                                      reference.analysis_data.count_data.sort_values(by, ignore_index=True))
        for key in form:
            if key == "analysis_data":
                form[key] = {k: v for k, v in form[key].items() if k != "count_data"}
                assert canonical(form[key]) == canonical({k: v for k, v in expected[key].items()
                                                           if k != "count_data"}), kind
            else:
                assert canonical(form[key]) == canonical(expected[key]), (kind, key)


def daily_events(seed=0, days=30, per_load=200, jitter=60):
    """A load a day at about 03:00, a minute early or late, bringing events of
    the day before it; times to the millisecond."""
    rng = np.random.default_rng(seed)
    created = np.round(np.arange(1, days + 1) * 86400.0 + 3 * 3600 + rng.uniform(-jitter, jitter, days), 3)
    events = np.concatenate([c - rng.uniform(3600, 86400, per_load) for c in created])
    start = pd.Timestamp("2024-01-01")
    return pd.DataFrame({"event_timestamp": start + pd.to_timedelta(events, unit="s"),
                         "created_at": start + pd.to_timedelta(np.repeat(created, per_load), unit="s")})


def test_daily_table_whose_period_the_grid_does_not_divide():
    # The period search settles on a period near a day that 600 s does not
    # divide: the analysis runs on a grid that divides it, to the backtest.
    dataset = EventDataset(TableExecutor(daily_events()), "events", "bigquery",
                           DatabaseTableDetails("db", "wh", "events"), "created_at", "event_timestamp")
    result = run(create_feature_job_settings_analysis(dataset))
    params = result.analysis_parameters
    assert params.frequency != 86400 and abs(params.frequency - 86400) < 60
    assert params.frequency % params.granularity == 0 and 0 <= params.reading_at < params.granularity
    setting = result.analysis_result.recommended_feature_job_setting
    assert setting.period == params.frequency and setting.blind_spot % params.granularity == 0
    assert result.analysis_result.backtest_result is not None
    assert result.backtest(setting)[0].results is not None


def punctual_events(period, days=35, per_load=50, seed=0):
    """A load every `period` seconds, 20 minutes into each cycle and stamped
    in whole seconds (the same second or the one before), bringing the events
    of the period before it."""
    rng = np.random.default_rng(seed)
    count = days * 86400 // period
    created = np.floor(np.arange(1, count + 1) * period + 20 * 60 + rng.uniform(-0.5, 0.5, count))
    events = np.concatenate([c - rng.uniform(60, period, per_load) for c in created])
    start = pd.Timestamp("2024-01-01")
    return pd.DataFrame({"event_timestamp": start + pd.to_timedelta(events, unit="s"),
                         "created_at": start + pd.to_timedelta(np.repeat(created, per_load), unit="s")})


def test_four_hourly_loads_in_duckdb():
    # Four hours lies between the rounded periods of the period search; the
    # table holds plain TIMESTAMP columns, as DuckDB users have them.
    con = duckdb.connect()
    try:
        demo.create_table(con, "events", punctual_events(4 * 3600))
        result = run(create_feature_job_settings_analysis(demo.make_dataset(con, "events")))
    finally:
        con.close()
    stats = result.analysis_result.stats_on_wh_jobs
    assert stats["job_frequency"] == {"best_estimate": 14400, "confidence": "high"}
    window = stats["job_time_modulo_frequency"]
    assert 1199 <= window["starts"] <= window["ends"] <= 1200
    assert result.analysis_parameters.frequency == 14400
    setting = result.analysis_result.recommended_feature_job_setting
    assert setting.period == 14400 and 1200 <= setting.offset < 1200 + 600
