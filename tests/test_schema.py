import collections
import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import schema as s

K = s.JsonDecoderOutputType
RECORDS = [
    "MissingJobsInfo", "AnalysisOptions", "AnalysisParameters", "AnalysisData", "FeatureJobSetting",
    "BlindSpotSearchResult", "EventLandingTimeResult", "BacktestResult", "AnalysisResult", "HistogramData",
    "PlotSeriesData", "PlotData", "AnalysisPlots", "ReportSection",
]


def message(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


# ----------------------------------------------------------------- fixtures

def table():
    return pd.DataFrame({"blind_spot": [0, 60], "pct_late_data": [0.5, 0.0]})


def missing_jobs_info():
    return s.MissingJobsInfo(
        normal_age_max=300.0,
        jobs_after_missing_jobs_index=np.array([10, 20]),
        affected_jobs_index=np.array([20]),
        late_job_index=np.array([3]),
        late_event_index=pd.Series([1, 2], index=[4, 9]),
        affected_event_index=pd.Series([5]),
    )


def feature_job_setting():
    return s.FeatureJobSetting(period=3600, offset=120, blind_spot=90, feature_cutoff_modulo_frequency=30)


def blind_spot_search_result():
    return s.BlindSpotSearchResult(pct_late_data=0.0, optimal_blind_spot=60, results=table(), plot="png",
                                   thresholds=[(99.5, 60)], warnings=[])


def histogram():
    return s.HistogramData(title="intervals", data=np.histogram([1, 2, 2, 3], bins=2))


# Valid keyword arguments for every record, built fresh per call.
VALID = {
    "MissingJobsInfo": lambda: dict(normal_age_max=1.0, jobs_after_missing_jobs_index=np.array([1]),
                                    affected_jobs_index=np.array([], dtype=np.int64)),
    "AnalysisOptions": lambda: dict(analysis_date=pd.Timestamp("2023-02-01"), analysis_start=pd.Timestamp("2023-01-04"),
                                    analysis_length=2419200, blind_spot_buffer_setting=5, exclude_late_job=False,
                                    job_time_buffer_setting="auto", late_data_allowance=5e-05,
                                    min_featurejob_period=60),
    "AnalysisParameters": lambda: dict(event_table_name="events", creation_date_column="created",
                                       event_timestamp_column="ts", blind_spot_buffer=5, job_time_buffer=0,
                                       frequency=3600, granularity=60, reading_at=30, job_time_modulo_frequency=600),
    "AnalysisData": lambda: dict(count_data=table(), count_per_creation_date=table(),
                                 missing_jobs_info=missing_jobs_info()),
    "FeatureJobSetting": lambda: dict(period=3600, offset=120, blind_spot=90, feature_cutoff_modulo_frequency=30),
    "BlindSpotSearchResult": lambda: dict(pct_late_data=0.1, optimal_blind_spot=60, results=table(), plot="png",
                                          thresholds=[], warnings=[]),
    "EventLandingTimeResult": lambda: dict(results=table(), plot="png", thresholds=[], warnings=[]),
    "BacktestResult": lambda: dict(results=table(), job_with_issues_count=0, warnings=[], plot=None),
    "AnalysisResult": lambda: dict(stats_on_wh_jobs={"jobs_count": 3}, recommended_feature_job_setting=feature_job_setting(),
                                   blind_spot_search_result=blind_spot_search_result(),
                                   event_landing_time_result=s.EventLandingTimeResult(results=table(), plot="p",
                                                                                      thresholds=[], warnings=[]),
                                   backtest_result=s.BacktestResult(results=table(), job_with_issues_count=0,
                                                                    warnings=[])),
    "HistogramData": lambda: dict(title="t", data=([1], [0.0, 1.0])),
    "PlotSeriesData": lambda: dict(x=[1, 2], y=[3, 4], label="line"),
    "PlotData": lambda: dict(series=[s.PlotSeriesData(x=[1], y=[2])], title="t", xlabel="x", ylabel="y"),
    "AnalysisPlots": lambda: dict(wh_job_time_modulo_frequency_hist=histogram()),
    "ReportSection": lambda: dict(title="t", description="<div>d</div>", chart=None),
}


def build(name, **changes):
    kwargs = VALID[name]()
    kwargs.update(changes)
    return getattr(s, name)(**kwargs)


# ------------------------------------------------------------ module shape

def test_module_defines_its_names_in_order_with_their_texts():
    names = [n for n in vars(s) if n in {"JsonDecoderOutputType", "NumpyEncoder", "to_json", "from_json", *RECORDS}]
    assert names == ["JsonDecoderOutputType", "NumpyEncoder", "to_json", "from_json", *RECORDS]
    assert s.__doc__ == "Data schema"
    assert s.JsonDecoderOutputType.__doc__ == "JsonDecoder output type"
    assert s.NumpyEncoder.__doc__ == "Special json encoder for numpy types"
    assert s.to_json.__doc__ == "Converts data to json"
    assert s.from_json.__doc__ == "Converts json to data"
    docs = [getattr(s, n).__doc__ for n in RECORDS]
    assert docs == [
        "Data that summarizes late and missing jobs information", "Options use for analysis",
        "Parameters use for analysis", "Data used for analysis", "Feature Job Setting",
        "Optimal blind spot search result", "Time for events to land", "Backtest result", "Analysis results",
        "Histogram data", "Plot data", "Plot data", "Plots for analysis", "Report Section",
    ]


def test_json_decoder_output_type_is_a_plain_enumeration():
    assert [(m.name, m.value) for m in K] == [("DATAFRAME", "dataframe"), ("SERIES", "series"), ("NDARRAY", "ndarray")]
    assert not isinstance(K.DATAFRAME, str)
    assert K.DATAFRAME != "dataframe" and "series" != K.SERIES
    assert K("ndarray") is K.NDARRAY


@pytest.mark.parametrize("name", RECORDS)
def test_records_are_plain_classes(name):
    cls = getattr(s, name)
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "tidewell.feature_job_analysis.schema"
    # __slotnames__ is the cache copy and pickle leave on any plain class
    own = set(vars(cls)) - {"__module__", "__doc__", "__dict__", "__weakref__", "__slotnames__"}
    assert own == {"__init__", "dict", "from_dict"}
    assert isinstance(vars(cls)["from_dict"], classmethod)
    assert cls.dict.__doc__ == "Return dict representation of the object"
    assert cls.from_dict.__doc__ == "Create object from dict"

    record = build(name)
    assert record.__init__.__name__ == "__init__"
    # no equality, text form or truth rule of its own
    other = build(name)
    assert record == record and record != other and bool(record)
    assert cls.__eq__ is object.__eq__ and cls.__repr__ is object.__repr__ and cls.__hash__ is object.__hash__


def test_fields_are_ordinary_attributes_and_dict_reads_them_now():
    section = s.ReportSection("t", "d")
    section.title = 42
    section.extra = "kept"
    assert section.dict() == {"title": 42, "description": "d", "chart": None}
    assert vars(section)["extra"] == "kept"


def test_from_dict_builds_the_class_it_is_called_on():
    class Section(s.ReportSection):
        pass

    made = Section.from_dict({"title": "t", "description": "d", "chart": None})
    assert type(made) is Section and made.title == "t"

    class Plots(s.AnalysisPlots):
        pass

    plots = Plots.from_dict(histogram_plots_form())
    assert type(plots) is Plots
    # nested conversions use the module's own classes
    assert type(plots.wh_job_time_modulo_frequency_hist) is s.HistogramData


def histogram_plots_form():
    return {"wh_intervals_hist": None, "wh_intervals_exclude_missing_jobs_hist": None,
            "wh_job_time_modulo_frequency_hist": histogram().dict(), "affected_jobs_record_age": None}


# ------------------------------------------------------- declared kinds

class SubInt(int):
    pass


class SubStr(str):
    pass


class SubFloat(float):
    pass


class SubList(list):
    pass


class SubTuple(tuple):
    pass


class SubDict(dict):
    pass


KINDS = {  # kind: (expected name in the message, a right value, a value of a derived type)
    "int": ("int", 5, SubInt(5)),
    "str": ("str", "text", SubStr("text")),
    "optional str": ("str", "text", SubStr("text")),
    "float": (None, 2.5, SubFloat(2.5)),
    "list": ("list", [1], SubList([1])),
    "tuple": ("tuple", ([1], [0.0, 1.0]), SubTuple(([1], [0.0, 1.0]))),
    "dict": ("dict", {"a": 1}, SubDict(a=1)),
    "unchecked": (None, object(), SubDict()),
}

FIELDS = [  # record, field, declared kind
    ("AnalysisOptions", "analysis_length", "int"),
    ("AnalysisOptions", "min_featurejob_period", "int"),
    ("AnalysisOptions", "late_data_allowance", "float"),
    ("AnalysisOptions", "exclude_late_job", "unchecked"),
    ("AnalysisOptions", "job_time_buffer_setting", "unchecked"),
    ("AnalysisParameters", "event_table_name", "str"),
    ("AnalysisParameters", "reading_at", "int"),
    ("FeatureJobSetting", "period", "int"),
    ("FeatureJobSetting", "feature_cutoff_modulo_frequency", "int"),
    ("MissingJobsInfo", "normal_age_max", "float"),
    ("MissingJobsInfo", "late_event_index", "unchecked"),
    ("AnalysisData", "missing_jobs_info", "unchecked"),
    ("BlindSpotSearchResult", "pct_late_data", "float"),
    ("BlindSpotSearchResult", "optimal_blind_spot", "int"),
    ("BlindSpotSearchResult", "plot", "str"),
    ("BlindSpotSearchResult", "thresholds", "list"),
    ("EventLandingTimeResult", "warnings", "list"),
    ("BacktestResult", "job_with_issues_count", "int"),
    ("BacktestResult", "plot", "optional str"),
    ("AnalysisResult", "stats_on_wh_jobs", "dict"),
    ("AnalysisResult", "backtest_result", "unchecked"),
    ("HistogramData", "title", "str"),
    ("HistogramData", "data", "tuple"),
    ("PlotSeriesData", "x", "list"),
    ("PlotSeriesData", "label", "optional str"),
    ("PlotData", "series", "list"),
    ("PlotData", "ylabel", "str"),
    ("AnalysisPlots", "affected_jobs_record_age", "unchecked"),
    ("ReportSection", "chart", "optional str"),
]

PROBES = ["right", "bool", "numpy integer", "subclass", "none"]


@pytest.mark.parametrize("record, field, kind", FIELDS)
@pytest.mark.parametrize("probe", PROBES)
def test_declared_kinds(record, field, kind, probe):
    expected, right, derived = KINDS[kind]
    value = {"right": right, "bool": True, "numpy integer": np.int64(5), "subclass": derived, "none": None}[probe]
    accepted = (
        kind == "unchecked"
        or probe == "right"
        or (kind == "float" and probe != "none")
        or (kind == "optional str" and probe == "none")
    )
    if accepted:
        made = build(record, **{field: value})
        stored = getattr(made, field)
        if kind == "float":
            assert type(stored) is float and stored == float(value)
        else:
            assert stored is value
    elif kind == "float":
        with pytest.raises(TypeError, match="must be real number, not NoneType"):
            build(record, **{field: value})
    else:
        got = {"bool": "bool", "numpy integer": "numpy.int64", "none": "NoneType"}.get(probe, type(value).__name__)
        with pytest.raises(TypeError, match=message(field, expected, got)):
            build(record, **{field: value})


@pytest.mark.parametrize("value", [5.0, 2419200.0])
def test_float_is_no_int(value):
    with pytest.raises(TypeError, match=message("analysis_length", "int", "float")):
        build("AnalysisOptions", analysis_length=value)


def test_integer_zero_is_stored_as_float_zero():
    options = build("AnalysisOptions", late_data_allowance=0)
    assert type(options.late_data_allowance) is float and options.late_data_allowance == 0.0
    assert type(build("MissingJobsInfo", normal_age_max=np.float32(300)).normal_age_max) is float


def test_fractional_conversion_is_reported_before_an_earlier_mistyped_field():
    with pytest.raises(TypeError, match="must be real number, not str"):
        build("AnalysisOptions", analysis_length=2419200.0, late_data_allowance="0.1")


@pytest.mark.parametrize("record, changes, first", [
    ("AnalysisParameters", dict(reading_at="30", event_table_name=None), "event_table_name"),
    # checked in parameter order, not in the order the attributes are stored
    ("BacktestResult", dict(plot=1, warnings=(), job_with_issues_count=0), "warnings"),
    ("BlindSpotSearchResult", dict(warnings=None, plot=None), "plot"),
    ("AnalysisPlots", dict(wh_job_time_modulo_frequency_hist=None), None),
])
def test_first_mismatch_in_parameter_order_is_reported(record, changes, first):
    if first is None:
        build(record, **changes)  # unchecked fields take anything
        return
    with pytest.raises(TypeError, match=rf"^Argument '{first}'"):
        build(record, **changes)


@pytest.mark.parametrize("changes", [dict(min_featurejob_period=None), dict(late_data_allowance=None)])
def test_failed_construction_sets_no_attribute(changes):
    blank = s.AnalysisOptions.__new__(s.AnalysisOptions)
    kwargs = VALID["AnalysisOptions"]()
    kwargs.update(changes)
    with pytest.raises(TypeError):
        s.AnalysisOptions.__init__(blank, **kwargs)
    assert vars(blank) == {}


@pytest.mark.parametrize("call, text", [
    (lambda: s.ReportSection("t"), "ReportSection.__init__() missing 1 required positional argument: 'description'"),
    (lambda: s.ReportSection("t", "d", None, 1),
     "ReportSection.__init__() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: s.ReportSection("t", "d", colour=1), "ReportSection.__init__() got an unexpected keyword argument 'colour'"),
    (lambda: s.FeatureJobSetting(3600, 120, 90, 30),
     "FeatureJobSetting.__init__() takes 1 positional argument but 5 were given"),
    (lambda: s.FeatureJobSetting(period=3600, offset=1, blind_spot=2),
     "FeatureJobSetting.__init__() missing 1 required keyword-only argument: 'feature_cutoff_modulo_frequency'"),
    (lambda: s.ReportSection.from_dict(), "ReportSection.from_dict() missing 1 required positional argument: 'data'"),
])
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_positional_construction_and_defaults():
    made = s.AnalysisParameters("e", "c", "t", 1, 2, 3, 4, 5, 6)
    assert list(vars(made).values()) == ["e", "c", "t", 1, 2, 3, 4, 5, 6]
    assert s.PlotSeriesData([1], [2]).label is None
    assert s.BacktestResult(table(), 0, []).plot is None


# ------------------------------------------------------- map forms: orders

def analysis_result(**changes):
    return build("AnalysisResult", **changes)


ORDERS = [
    ("AnalysisOptions", ["analysis_date", "analysis_start", "analysis_length", "blind_spot_buffer_setting",
                         "exclude_late_job", "job_time_buffer_setting", "late_data_allowance", "min_featurejob_period"]),
    ("FeatureJobSetting", ["period", "offset", "blind_spot", "feature_cutoff_modulo_frequency"]),
    ("BacktestResult", ["results", "plot", "job_with_issues_count", "warnings"]),
    ("AnalysisResult", ["stats_on_wh_jobs", "recommended_feature_job_setting", "blind_spot_search_result",
                        "blind_spot_search_exc_missing_jobs_result", "event_landing_time_result", "backtest_result"]),
    ("AnalysisPlots", ["wh_intervals_hist", "wh_intervals_exclude_missing_jobs_hist",
                       "wh_job_time_modulo_frequency_hist", "affected_jobs_record_age"]),
    ("MissingJobsInfo", ["normal_age_max", "jobs_after_missing_jobs_index", "affected_jobs_index", "late_job_index",
                         "late_event_index", "affected_event_index"]),
]


@pytest.mark.parametrize("name, order", ORDERS)
def test_attribute_and_key_orders(name, order):
    record = build(name)
    assert list(vars(record)) == order
    assert list(record.dict()) == order


# (FeatureJobSetting reads period and offset with fallbacks; tested on its own below)
@pytest.mark.parametrize("name, order", [o for o in ORDERS if o[0] != "FeatureJobSetting"])
def test_from_dict_reads_keys_in_key_order(name, order):
    form = build(name).dict()
    for missing in order:
        partial = {key: form[key] for key in order[: order.index(missing)]}
        with pytest.raises(KeyError) as caught:
            getattr(s, name).from_dict(partial)
        assert caught.value.args == (missing,)


# ---------------------------------------------- map forms: common rules

@pytest.mark.parametrize("data, got", [
    (collections.OrderedDict(), "collections.OrderedDict"), (None, "NoneType"), ([("title", "t")], "list"),
])
def test_from_dict_needs_exactly_a_map(data, got):
    with pytest.raises(TypeError, match=message("data", "dict", got)):
        s.ReportSection.from_dict(data)


def test_from_dict_ignores_extra_keys_and_passes_values_on():
    options = build("AnalysisOptions")
    form = options.dict()
    form["surplus"] = object()
    back = s.AnalysisOptions.from_dict(form)
    assert back.analysis_date is options.analysis_date and back.analysis_start is options.analysis_start
    assert back.dict() == options.dict()


def test_mistyped_value_fails_only_after_every_key_was_read():
    form = blind_spot_search_result().dict()
    form["optimal_blind_spot"] = 30.0
    del form["warnings"]
    with pytest.raises(KeyError, match="warnings"):
        s.BlindSpotSearchResult.from_dict(form)
    form["warnings"] = []
    with pytest.raises(TypeError, match=message("optimal_blind_spot", "int", "float")):
        s.BlindSpotSearchResult.from_dict(form)


def test_dict_shares_unconverted_values_and_makes_new_nested_maps():
    record = analysis_result()
    form = record.dict()
    assert form["stats_on_wh_jobs"] is record.stats_on_wh_jobs
    form["stats_on_wh_jobs"]["affected_jobs"] = []
    assert "affected_jobs" in record.stats_on_wh_jobs
    nested = form["blind_spot_search_result"]
    assert nested["thresholds"] is record.blind_spot_search_result.thresholds
    assert form["recommended_feature_job_setting"] is not record.recommended_feature_job_setting.dict()
    assert form is not record.dict()


def test_records_keep_the_objects_they_are_given():
    counts = table()
    info = missing_jobs_info()
    data = s.AnalysisData(counts, counts, info)
    assert data.count_data is counts and data.missing_jobs_info is info


def test_module_names_are_looked_up_when_methods_run(monkeypatch):
    seen = []
    original = s.from_json

    def spy(data, output_type):
        seen.append(output_type)
        return original(data, output_type)

    form = build("AnalysisData").dict()
    monkeypatch.setattr(s, "from_json", spy)
    s.AnalysisData.from_dict(form)
    assert seen == [K.DATAFRAME, K.DATAFRAME, K.NDARRAY, K.NDARRAY, K.NDARRAY, K.SERIES, K.SERIES]


# ------------------------------------------------------- optional nesting

@pytest.mark.parametrize("value", [None, {}])
def test_optional_nested_record_reads_false_values_as_none(value):
    form = analysis_result().dict()
    assert form["blind_spot_search_exc_missing_jobs_result"] is None
    form["blind_spot_search_exc_missing_jobs_result"] = value
    assert s.AnalysisResult.from_dict(form).blind_spot_search_exc_missing_jobs_result is None

    plots = histogram_plots_form()
    plots["affected_jobs_record_age"] = value
    plots["wh_intervals_hist"] = value
    back = s.AnalysisPlots.from_dict(plots)
    assert back.affected_jobs_record_age is None and back.wh_intervals_hist is None


def test_optional_nested_record_round_trip_and_failures():
    record = analysis_result(blind_spot_search_exc_missing_jobs_result=blind_spot_search_result())
    form = record.dict()
    back = s.AnalysisResult.from_dict(form)
    assert back.blind_spot_search_exc_missing_jobs_result.optimal_blind_spot == 60
    assert back.recommended_feature_job_setting.dict() == record.recommended_feature_job_setting.dict()
    assert back.stats_on_wh_jobs is form["stats_on_wh_jobs"]

    del form["blind_spot_search_exc_missing_jobs_result"]["warnings"]
    with pytest.raises(KeyError, match="warnings"):
        s.AnalysisResult.from_dict(form)
    form = record.dict()
    form["backtest_result"] = None
    with pytest.raises(TypeError, match=message("data", "dict", "NoneType")):
        s.AnalysisResult.from_dict(form)
    with pytest.raises(AttributeError):
        analysis_result(backtest_result=None).dict()


def test_thresholds_come_back_as_they_arrive():
    form = blind_spot_search_result().dict()
    form["thresholds"] = [[99.5, 60], [100.0, 120, 3]]
    assert s.BlindSpotSearchResult.from_dict(form).thresholds == [[99.5, 60], [100.0, 120, 3]]


def test_event_landing_time_result_refuses_none_plot_from_its_map():
    form = s.EventLandingTimeResult(results=table(), plot="p", thresholds=[], warnings=[]).dict()
    form["plot"] = None
    with pytest.raises(TypeError, match=message("plot", "str", "NoneType")):
        s.EventLandingTimeResult.from_dict(form)


def test_backtest_without_plot_round_trip():
    form = s.BacktestResult(results=table(), job_with_issues_count=2, warnings=["w"]).dict()
    assert form["plot"] is None and json.loads(form["results"]) == json.loads(table().to_json())
    back = s.BacktestResult.from_dict(form)
    assert back.plot is None and back.job_with_issues_count == 2
    pd.testing.assert_frame_equal(back.results, table())


# ------------------------------------------------------ FeatureJobSetting

BASE = {"blind_spot": 90, "feature_cutoff_modulo_frequency": 30}


@pytest.mark.parametrize("form, outcome", [
    ({"frequency": 3600, "job_time_modulo_frequency": 120, **BASE}, (3600, 120)),
    ({"period": 1800, "frequency": 3600, "offset": 60, "job_time_modulo_frequency": 120, **BASE}, (1800, 60)),
    ({"period": None, "frequency": 3600, "offset": 60, **BASE}, TypeError("period")),
    ({"frequency": 3600, **BASE}, TypeError("offset")),
    ({}, KeyError("blind_spot")),
    ({"blind_spot": 90}, KeyError("feature_cutoff_modulo_frequency")),
])
def test_feature_job_setting_fallback_keys(form, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as caught:
            s.FeatureJobSetting.from_dict(form)
        if isinstance(outcome, KeyError):
            assert caught.value.args == outcome.args
        else:
            assert str(caught.value) == f"Argument '{outcome.args[0]}' has incorrect type (expected int, got NoneType)"
        return
    made = s.FeatureJobSetting.from_dict(form)
    assert made.dict() == {"period": outcome[0], "offset": outcome[1], **BASE}
    assert list(made.dict()) == ["period", "offset", "blind_spot", "feature_cutoff_modulo_frequency"]


# ------------------------------------------------------ MissingJobsInfo

def test_missing_jobs_info_round_trip():
    info = missing_jobs_info()
    form = info.dict()
    assert form["normal_age_max"] is info.normal_age_max
    assert form["jobs_after_missing_jobs_index"] == "[10, 20]"
    assert form["late_event_index"] == '{"4":1,"9":2}'
    back = s.MissingJobsInfo.from_dict(form)
    np.testing.assert_array_equal(back.jobs_after_missing_jobs_index, [10, 20])
    np.testing.assert_array_equal(back.late_job_index, [3])
    assert back.late_event_index.to_dict() == {"4": 1, "9": 2}
    assert back.affected_event_index.index.tolist() == ["0"]


def test_missing_jobs_info_tests_none_by_identity():
    empty = s.MissingJobsInfo(normal_age_max=np.int64(300), jobs_after_missing_jobs_index=np.array([], dtype=np.int64),
                              affected_jobs_index=np.array([], dtype=np.int64),
                              late_event_index=pd.Series([], dtype=float))
    assert empty.normal_age_max == 300.0 and type(empty.normal_age_max) is float
    form = empty.dict()
    assert form["affected_jobs_index"] == "[]"
    assert form["late_event_index"] == "{}"
    assert form["late_job_index"] is None and form["affected_event_index"] is None
    back = s.MissingJobsInfo.from_dict(form)
    assert back.affected_jobs_index.dtype == np.float64 and back.affected_jobs_index.size == 0
    assert isinstance(back.late_event_index, pd.Series) and back.late_event_index.empty
    assert back.late_job_index is None and back.affected_event_index is None

    with pytest.raises(AssertionError):
        s.MissingJobsInfo(normal_age_max=1.0, jobs_after_missing_jobs_index=None, affected_jobs_index=np.array([])).dict()
    form["jobs_after_missing_jobs_index"] = None
    with pytest.raises(TypeError, match=message("data", "str", "NoneType")):
        s.MissingJobsInfo.from_dict(form)


def test_analysis_data_round_trip():
    data = build("AnalysisData")
    back = s.AnalysisData.from_dict(data.dict())
    pd.testing.assert_frame_equal(back.count_data, data.count_data)
    assert type(back.missing_jobs_info) is s.MissingJobsInfo and back.missing_jobs_info is not data.missing_jobs_info
    np.testing.assert_array_equal(back.missing_jobs_info.affected_jobs_index, [20])
    with pytest.raises(AttributeError):
        build("AnalysisData", missing_jobs_info=None).dict()


# -------------------------------------------------- chart and report records

class Exploding:
    def tolist(self):
        raise ValueError("boom")


@pytest.mark.parametrize("data, stored", [
    ((np.array([1, 2]), np.array([0.0, 0.5, 1.0])), ([1, 2], [0.0, 0.5, 1.0])),
    ((np.array([1]), np.array([0, 1]), np.array([9])), ([1], [0, 1])),
    ((np.array([1]), [0, 1]), "as given"),
    (([1, 2], [0.0, 0.5, 1.0]), "as given"),
    ((object(),), "as given"),
    ((), IndexError),
    ((np.array([1]),), IndexError),
])
def test_histogram_pair_conversion(data, stored):
    if stored is IndexError:
        with pytest.raises(IndexError):
            s.HistogramData("t", data)
        return
    made = s.HistogramData("t", data)
    if stored == "as given":
        assert made.data is data
    else:
        assert type(made.data) is tuple and made.data == stored
        assert all(type(v) is list for v in made.data)
    assert made.dict()["data"] is made.data


def test_histogram_other_errors_pass_after_title_is_stored():
    blank = s.HistogramData.__new__(s.HistogramData)
    with pytest.raises(ValueError, match="boom"):
        s.HistogramData.__init__(blank, "t", (Exploding(), np.array([1])))
    assert vars(blank) == {"title": "t"}


def test_histogram_round_trip():
    made = s.HistogramData("t", ([1, 2.5], [0, 1, 2]))
    back = s.HistogramData.from_dict(made.dict())
    assert back.data == ([1.0, 2.5], [0, 1, 2])
    assert all(type(v) is float for v in back.data[0]) and all(type(v) is int for v in back.data[1])
    with pytest.raises(IndexError):
        s.HistogramData.from_dict({"title": "t", "data": [[1]]})


@pytest.mark.parametrize("entry", [
    [[1, 2], [0.0, 0.5, 1.0]],
    ([1, 2], [0.0, 0.5, 1.0], [9]),
    {1: [0.0, 0.5, 1.0], 0: [1, 2]},  # items are read by subscription, so a map keyed 0 and 1 serves
])
def test_histogram_from_dict_reads_items_zero_and_one(entry):
    back = s.HistogramData.from_dict({"title": "t", "data": entry})
    assert back.data == ([1, 2], [0.0, 0.5, 1.0])


def test_plot_data_series_of_nested_records():
    chart = s.PlotData(series=[s.PlotSeriesData([1], [2], "a"), s.PlotSeriesData([3], [4])],
                       title="t", xlabel="x", ylabel="y")
    form = chart.dict()
    assert form["series"] == [{"x": [1], "y": [2], "label": "a"}, {"x": [3], "y": [4], "label": None}]
    back = s.PlotData.from_dict(form)
    assert [type(item) for item in back.series] == [s.PlotSeriesData, s.PlotSeriesData]
    assert back.series[0].x is form["series"][0]["x"]

    empty = s.PlotData.from_dict(s.PlotData([], "t", "x", "y").dict())
    assert empty.series == []
    form["series"].append(collections.OrderedDict())
    with pytest.raises(TypeError, match=message("data", "dict", "collections.OrderedDict")):
        s.PlotData.from_dict(form)
    with pytest.raises(AttributeError):
        s.PlotData([object()], "t", "x", "y").dict()


def test_analysis_plots_required_histogram():
    plots = s.AnalysisPlots(wh_job_time_modulo_frequency_hist=histogram())
    back = s.AnalysisPlots.from_dict(plots.dict())
    assert back.wh_job_time_modulo_frequency_hist.data == plots.wh_job_time_modulo_frequency_hist.data
    with pytest.raises(AttributeError):
        s.AnalysisPlots(None).dict()


# ------------------------------------------------------------ JSON forms

def test_table_round_trip_losses():
    created = pd.to_datetime(["2023-01-01 00:00:00.123456", "2023-01-01 01:00:00.000000"])
    frame = pd.DataFrame({"CREATION_DATE": created, "COUNT": [1, None], "N": [1, 2]})
    text = s.to_json(frame)
    assert text == frame.to_json() and " " not in text
    back = s.from_json(text, K.DATAFRAME)
    # timestamps come back as integer milliseconds, sub-millisecond parts lost
    assert back["CREATION_DATE"].tolist() == [1672531200123, 1672534800000]
    assert back["COUNT"].dtype == np.float64 and np.isnan(back["COUNT"][1])
    assert back["N"].tolist() == [1, 2]


def test_series_round_trip_labels_become_text():
    series = pd.Series([0.5, 1.5], name="share")
    text = s.to_json(series)
    assert text == '{"0":0.5,"1":1.5}'
    back = s.from_json(text, K.SERIES)
    assert back.index.tolist() == ["0", "1"] and back.tolist() == [0.5, 1.5] and back.name is None


@pytest.mark.parametrize("array, text, dtype", [
    (np.array([], dtype=np.int64), "[]", np.float64),
    (np.array([1, 2]), "[1, 2]", np.int64),
    (np.array([1.0, np.nan, np.inf, -np.inf]), "[1.0, NaN, Infinity, -Infinity]", np.float64),
    (np.array([[1, 2], [3, 4]]), "[[1, 2], [3, 4]]", np.int64),
    (np.array([True, False]), "[true, false]", np.bool_),
    (np.array([np.int64(7), 0.5], dtype=object), "[7, 0.5]", np.float64),
])
def test_array_round_trip(array, text, dtype):
    assert s.to_json(array) == text
    back = s.from_json(text, K.NDARRAY)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, array.astype(dtype))


@pytest.mark.parametrize("call, error", [
    (lambda: s.to_json([1, 2]), AssertionError),
    (lambda: s.to_json(None), AssertionError),
    (lambda: s.from_json("[]", "ndarray"), AssertionError),
    (lambda: s.from_json(b"[]", K.NDARRAY), TypeError),
    (lambda: s.from_json(None, K.NDARRAY), TypeError),
    (lambda: s.from_json("{", K.SERIES), ValueError),
    (lambda: s.to_json(np.array([pd.Timestamp(0)], dtype=object)), TypeError),
])
def test_json_helper_failures(call, error):
    with pytest.raises(error) as caught:
        call()
    if error is AssertionError:
        assert caught.value.args == ()


def test_assertions_hold_with_assertions_disabled():
    code = (
        "from tidewell.feature_job_analysis import schema as s\n"
        "for call in (lambda: s.to_json([1]), lambda: s.from_json('[]', 'dataframe')):\n"
        "    try:\n        call()\n    except AssertionError:\n        print('raised')\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["raised", "raised"]


def test_table_text_that_names_a_file_is_not_read(tmp_path):
    stored = tmp_path / "table.json"
    stored.write_text(table().to_json())
    for text in (str(stored), stored.as_uri()):
        with pytest.raises(ValueError):
            s.from_json(text, K.DATAFRAME)
    form = build("EventLandingTimeResult").dict()
    form["results"] = str(stored)
    with pytest.raises(ValueError):
        s.EventLandingTimeResult.from_dict(form)


@pytest.mark.parametrize("value, written", [
    (np.int64(3), "3"),
    (np.uint8(255), "255"),
    (np.float32(0.5), "0.5"),
    (np.float64(0.25), "0.25"),
    (np.array([[1, 2]]), "[[1, 2]]"),
    (np.array([np.int32(1), "a", None], dtype=object), '[1, "a", null]'),
])
def test_numpy_encoder_writes_numpy_values(value, written):
    assert json.dumps(value, cls=s.NumpyEncoder) == written


@pytest.mark.parametrize("value", [np.bool_(True), pd.Timestamp(0), np.datetime64(0, "ns"), object()])
def test_numpy_encoder_refuses_what_the_standard_encoder_refuses(value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        json.dumps(value, cls=s.NumpyEncoder)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        s.to_json(np.array([value], dtype=object))


def test_numpy_encoder_overrides_only_default():
    assert s.NumpyEncoder.__bases__ == (json.JSONEncoder,)
    assert set(vars(s.NumpyEncoder)) - {"__module__", "__doc__"} == {"default"}
    assert s.NumpyEncoder().default(np.int16(4)) == 4 and type(s.NumpyEncoder().default(np.int16(4))) is int


@pytest.mark.parametrize(
    "record, declared",
    [
        ("AnalysisOptions", {"analysis_date": "Timestamp", "job_time_buffer_setting": "Union[int, Literal['auto']]",
                             "late_data_allowance": "float", "min_featurejob_period": "int"}),
        ("MissingJobsInfo", {"jobs_after_missing_jobs_index": "npt.NDArray[Any]",
                             "late_event_index": "Optional[pd.Series]"}),
        ("BlindSpotSearchResult", {"thresholds": "List[Tuple[float, int]]", "results": "pd.DataFrame"}),
        ("AnalysisPlots", {"wh_intervals_hist": "Optional[HistogramData]",
                           "wh_job_time_modulo_frequency_hist": "HistogramData"}),
        ("HistogramData", {"data": "Tuple[npt.NDArray[Any], npt.NDArray[Any]]"}),
    ],
)
def test_records_carry_declared_types(record, declared):
    cls = getattr(s, record)
    annotations = cls.__init__.__annotations__
    assert {name: annotations[name] for name in declared} == declared
    assert annotations["return"] == "None"
    assert cls.dict.__annotations__ == {"return": "Dict[str, Any]"}
    assert cls.from_dict.__annotations__ == {"data": "Dict[str, Any]", "return": record}
