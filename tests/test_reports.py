import collections
import inspect
import math
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import reports

OPEN = '<div><img src="data:image/png;base64, '
CLOSE = '" /></div>'
HOUR_NS = 3600 * 10**9


def chart(png):
    return OPEN + png + CLOSE


def warnings_block(*texts):
    return '<div class="warning">WARNING(S):<ul><li>' + "</li><li>".join(texts) + "</li></ul></div>"


@pytest.fixture
def charts(monkeypatch):
    """Chart functions replaced by stand-ins: a record (here a tag) draws as
    H:<tag> or P:<tag>, None as None; the calls are recorded."""
    calls = []

    def plot_histogram(hist_data):
        calls.append(("plot_histogram", hist_data))
        return None if hist_data is None else f"H:{hist_data}"

    def plot(plot_data):
        calls.append(("plot", plot_data))
        return None if plot_data is None else f"P:{plot_data}"

    monkeypatch.setattr(reports, "plot_histogram", plot_histogram)
    monkeypatch.setattr(reports, "plot", plot)
    return calls


# ------------------------------------------------------------ text helpers


@pytest.mark.parametrize(
    "seconds, text",
    [
        (0, ""),
        (1, "1 second"),
        (59, "59 seconds"),
        (60, "1 minute"),
        (61, "1 minute 1 second"),
        (119, "1 minute 59 seconds"),
        (3600, "1 hour"),
        (3601, "1 hour 1 second"),
        (3661, "1 hour 1 minute 1 second"),
        (7322, "2 hours 2 minutes 2 seconds"),
        (86400, "24 hours"),
        (10**20, "27777777777777777 hours 46 minutes 40 seconds"),
        (0.0, ""),
        (90.5, "1.0 minute 30.5 seconds"),
        (3600.0, "1.0 hour"),
        (120.5, "2.0 minutes 0.5 second"),
        (1.5, "1.5 seconds"),
        (0.25, "0.25 second"),
        (-30, "-1 hour 59 minutes 30 seconds"),
        (-3600, "-1 hour"),
        (-0.5, "-1.0 hour 59.0 minutes 59.5 seconds"),
        (math.nan, "nan hour nan minute nan second"),
        (math.inf, "nan hour nan minute nan second"),
        (np.int64(3661), "1 hour 1 minute 1 second"),
        (np.float64(90.5), "1.0 minute 30.5 seconds"),
        (True, "1 second"),
    ],
)
def test_duration_prettified(seconds, text):
    assert reports.duration_prettified(seconds) == text
    assert reports.duration_prettified(time_in_s=seconds) == text


@pytest.mark.parametrize("bad", ["60", None, [60]])
def test_duration_prettified_refuses_what_cannot_be_divided(bad):
    with pytest.raises(TypeError):
        reports.duration_prettified(bad)


@pytest.mark.parametrize(
    "seconds, text",
    [(120, "2 min"), (3600, "60 min"), (0, "0 min"), (-60, "-1 min"), (90, "90 s"), (-30, "-30 s"), (1, "1 s")],
)
def test_duration_format(seconds, text):
    assert reports.duration_format(seconds) == text


@pytest.mark.parametrize("bad, got", [(True, "bool"), (60.0, "float"), (np.int64(60), "numpy.int64"), (None, "NoneType")])
def test_duration_format_takes_exactly_an_int(bad, got):
    with pytest.raises(TypeError, match=rf"Argument 'time_in_s' has incorrect type \(expected int, got {got}\)"):
        reports.duration_format(bad)


def test_get_warnings():
    assert reports.get_warnings([]) == ""
    one = reports.get_warnings(["Note: a"])
    assert one == '<div class="warning">WARNING(S):<ul><li>Note: a</li></ul></div>'
    assert one.index("Note") == 40
    assert reports.get_warnings(["a", "b"]) == '<div class="warning">WARNING(S):<ul><li>a</li><li>b</li></ul></div>'
    # warning texts are the system's own and stay as they are
    assert reports.get_warnings(["<b>x</b>"]) == warnings_block("<b>x</b>")


@pytest.mark.parametrize("bad", [("a",), None, "a"])
def test_get_warnings_takes_exactly_a_list(bad):
    with pytest.raises(TypeError, match=r"Argument 'warnings' has incorrect type \(expected list"):
        reports.get_warnings(bad)


def test_get_warnings_refuses_items_that_are_not_text():
    with pytest.raises(TypeError, match="expected str instance, int found"):
        reports.get_warnings(["a", 1])


def test_module_binds_its_names_and_declares_types():
    from tidewell.feature_job_analysis import plots, schema

    assert reports.pd is pd
    assert reports.plot is plots.plot and reports.plot_histogram is plots.plot_histogram
    for name in ["AnalysisParameters", "AnalysisPlots", "AnalysisResult", "BacktestResult", "BlindSpotSearchResult",
                 "EventLandingTimeResult", "FeatureJobSetting", "MissingJobsInfo"]:
        assert getattr(reports, name) is getattr(schema, name)
    assert not hasattr(reports, "pluralize")

    declared = {
        "generate_warehouse_jobs_report": "(analysis_date: 'pd.Timestamp', analysis_start: 'pd.Timestamp', "
        "exclude_late_job: 'bool', analysis_parameters: 'AnalysisParameters', stats_on_wh_jobs: 'Dict[str, Any]', "
        "analysis_plots: 'AnalysisPlots') -> 'str'",
        "generate_feature_job_setting_recommendation_report": "(blind_spot_buffer: 'int', exclude_late_job: 'bool', "
        "analysis_result: 'AnalysisResult') -> 'str'",
        "generate_job_frequency_recommendation_report": "(exclude_late_job: 'bool', missing_jobs_info: "
        "'MissingJobsInfo', analysis_parameters: 'AnalysisParameters', analysis_result: 'AnalysisResult', "
        "analysis_plots: 'AnalysisPlots') -> 'str'",
        "get_warnings": "(warnings: 'List[str]') -> 'str'",
        "generate_blind_spot_search_report": "(blind_spot_search_result: 'BlindSpotSearchResult') -> 'str'",
        "generate_blind_spot_searches_report": "(exclude_late_job: 'bool', analysis_result: 'AnalysisResult') -> 'str'",
        "generate_event_landing_time_report": "(event_landing_time_result: 'EventLandingTimeResult') -> 'str'",
        "generate_backtest_report": "(feature_job_setting: 'FeatureJobSetting', backtest_result: 'BacktestResult') "
        "-> 'str'",
        "duration_format": "(time_in_s: 'int') -> 'str'",
        "duration_prettified": "(time_in_s: 'Union[int, float]') -> 'str'",
        "generate_summary_report": "(analysis_date: 'pd.Timestamp', analysis_start: 'pd.Timestamp', "
        "analysis_result: 'AnalysisResult') -> 'str'",
    }
    for name, signature in declared.items():
        assert str(inspect.signature(getattr(reports, name))) == signature, name
    # the declared texts name what the module binds
    for name in declared:
        for text in getattr(reports, name).__annotations__.values():
            eval(text, vars(reports))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: reports.generate_backtest_report(NS()), "missing 1 required positional argument: 'backtest_result'"),
        (lambda: reports.generate_summary_report(1, 2, 3, 4), "takes 3 positional arguments but 4 were given"),
        (lambda: reports.get_warnings([], warnings=[]), "got multiple values for argument 'warnings'"),
        (lambda: reports.duration_format(time_in_seconds=1), "got an unexpected keyword argument 'time_in_seconds'"),
    ],
)
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_collaborators_are_found_by_name_at_each_call(charts, monkeypatch):
    monkeypatch.setattr(reports, "duration_prettified", lambda s: f"<{s}>")
    monkeypatch.setattr(reports, "get_warnings", lambda w: f"[{len(w)}]")
    setting = NS(period=3600, offset=1800, blind_spot=150)
    result = NS(
        stats_on_wh_jobs={"job_frequency": {"best_estimate": 3600}, "job_time_modulo_frequency": {"starts": 1.0,
                          "ends": 2.0}, "affected_jobs": [], "late_jobs": []},
        recommended_feature_job_setting=setting,
    )
    summary = reports.generate_summary_report(pd.Timestamp(0), pd.Timestamp(0), result)
    assert "updated <1.0> after the start of each <3600> within a <1.0> interval" in summary
    landing = NS(warnings=["a", "b"], thresholds=[], plot="png")
    assert reports.generate_event_landing_time_report(landing) == "[2]" + chart("png")
    monkeypatch.delattr(reports, "get_warnings")
    with pytest.raises(NameError, match="name 'get_warnings' is not defined"):
        reports.generate_event_landing_time_report(landing)


# ------------------------------------------------------------ text forms


@pytest.mark.parametrize(
    "value, text",
    [
        (3600, "3600"),
        (-5, "-5"),
        (50.0, "50.0"),
        (2.0, "2.0"),
        (12.375, "12.375"),
        (0.0001, "0.0001"),
        (5e-05, "5e-05"),
        (1e16, "1e+16"),
        (1.5e16, "1.5e+16"),
        (math.nan, "nan"),
        (-math.inf, "-inf"),
        (np.float64(50.0), "50.0"),
        (np.int64(7), "7"),
        (True, "True"),
        (None, "None"),
        (10**30, "1" + "0" * 30),
    ],
)
def test_values_take_their_text_form(value, text):
    setting = NS(period=value, offset=0, blind_spot=0)
    report = reports.generate_backtest_report(feature_job_setting=setting, backtest_result=NS(job_with_issues_count=0))
    assert report.startswith(f"For the feature job setting: \n- Period = {text} s / Offset = 0 s")


# ------------------------------------------------------------ warehouse jobs

DATE = pd.Timestamp("2024-03-29 12:00:00.123456789")
START = pd.Timestamp("2024-03-01")

OPENING = (
    "The analysis is for the event table: events\n"
    "The analysis period starts at 2024-03-01 00:00:00 and ends at 2024-03-29 12:00:00.123456\n"
    "The column used for the event timestamp is event_ts\n"
    "The column used for the record creation timestamp for events is created_at\n\n"
    "STATISTICS ON TIME BETWEEN events RECORDS CREATIONS\n"
    "- Average time is 3600.0 s\n- Median time is 3600.0 s\n- Lowest time is 1800.5 s\n- Largest time is 7200.0 s\n"
    "based on a total of 672 unique record creation timestamps.\n\n"
)


def wh_stats(**changes):
    stats = {
        "job_interval": {"avg": 3600.0, "median": 3600.0, "min": 1800.5, "max": 7200.0},
        "jobs_count": 672,
        "job_frequency": {"best_estimate": 3600, "confidence": "high"},
        "missing_jobs_count": 0,
        "job_time_modulo_frequency": {"starts": 120.0, "ends": 300.5, "ends_wo_late": 240.0},
        "late_jobs": [],
    }
    stats.update(changes)
    return stats


def wh_report(stats=None, exclude_late_job=False, plots=None, names=("events", "event_ts", "created_at"),
              dates=(DATE, START)):
    table, event_ts, created_at = names
    params = NS(event_table_name=table, event_timestamp_column=event_ts, creation_date_column=created_at)
    if plots is None:
        plots = NS(wh_intervals_hist="ivl", wh_intervals_exclude_missing_jobs_hist="ivl_wo",
                   wh_job_time_modulo_frequency_hist="jobtime")
    return reports.generate_warehouse_jobs_report(
        analysis_date=dates[0], analysis_start=dates[1], exclude_late_job=exclude_late_job,
        analysis_parameters=params, stats_on_wh_jobs=wh_stats() if stats is None else stats, analysis_plots=plots)


def test_warehouse_jobs_plain(charts):
    assert wh_report() == (
        OPENING + chart("H:ivl") + "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 1 hour\n\n"
        "events UPDATE TIME starts 2.0 minutes and ends 5.0 minutes 0.5 second after the start of each 1 hour\n\n"
        + chart("H:jobtime")
    )
    assert charts == [("plot_histogram", "ivl"), ("plot_histogram", "jobtime")]


@pytest.mark.parametrize(
    "confidence, missing, best, middle",
    [
        ("high", 0, 3600, "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 1 hour\n\n"),
        ("low", 5, 3600, "NO BEST ESTIMATE HAS BEEN FOUND. events UPDATE FREQUENCY is probably higher than 1 hour\n\n"
         + chart("H:ivl_wo")),
        ("high", 100, 10, "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 10 seconds\n\n"
         "The longer time between record creations are due to 100 MISSING UPDATES.\n\n" + chart("H:ivl_wo")),
        ("high", 101, 10, "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 10 seconds\n\n"
         "The longer time between record creations are due to 101 MISSING UPDATES.\n\n"
         "As events updates period is high, this is probably due to a lack of data to process.\n\n"
         + chart("H:ivl_wo")),
        ("high", 101, 11, "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 11 seconds\n\n"
         "The longer time between record creations are due to 101 MISSING UPDATES.\n\n" + chart("H:ivl_wo")),
    ],
)
def test_warehouse_jobs_update_frequency(charts, confidence, missing, best, middle):
    stats = wh_stats(job_frequency={"best_estimate": best, "confidence": confidence}, missing_jobs_count=missing)
    text = wh_report(stats)
    assert text.startswith(OPENING + chart("H:ivl"))
    assert text[len(OPENING + chart("H:ivl")):text.index("events UPDATE TIME")] == middle


@pytest.mark.parametrize(
    "starts, ends, line",
    [
        (120.0, 300.5, "starts 2.0 minutes and ends 5.0 minutes 0.5 second after the start of each 1 hour\n\n"),
        (300.0, 300.0, "starts 5.0 minutes and ends 5.0 minutes after the start of each 1 hour\n\n"),
        (3540.0, 60.0, "starts 1.0 minute before the end of each 1 hour and ends 1.0 minute after\n\n"),
    ],
)
def test_warehouse_jobs_update_time(charts, starts, ends, line):
    stats = wh_stats(job_time_modulo_frequency={"starts": starts, "ends": ends, "ends_wo_late": 0.0})
    assert wh_report(stats).endswith("\n\nevents UPDATE TIME " + line + chart("H:jobtime"))


LATE_JOBS = [1709272800 * 10**9, 1709359200 * 10**9 + 123456789, 1709445600 * 10**9]


@pytest.mark.parametrize(
    "late_jobs, exclude_late_job, block",
    [
        ([], True, ""),
        (LATE_JOBS, False,
         "WARNING:\n3 JOBS are found to have run LATE in relation with other jobs.\n\n"
         "The late jobs are:\n2024-03-01 06:00:00\n2024-03-02 06:00:00.123456\n2024-03-03 06:00:00\n\n"
         "WITHOUT THE LATE JOBS, events updates ends 4.0 minutes after the start of each 1 hour\n\n "
         "If you believe this won't repeat in the future, you can rerun the analysis by \n"
         "setting the parameter exclude_late_job to True\n"),
        (LATE_JOBS[:1], "yes",
         "WARNING:\n1 JOB is found to have run LATE in relation with other jobs.\n\n"
         "The late jobs are:\n2024-03-01 06:00:00\n\n"
         "WITHOUT THE LATE JOBS, events updates ends 4.0 minutes after the start of each 1 hour\n\n "
         + chart("H:ivl_wo") +
         "By setting the parameter exclude_late_job to True, you chose to exclude the late jobs from the analysis.\n"
         "This ASSUMES SUCH LATE JOBS ARE NOT EXPECTED TO HAPPEN IN THE FUTURE again.\n"),
    ],
)
def test_warehouse_jobs_late_jobs(charts, late_jobs, exclude_late_job, block):
    text = wh_report(wh_stats(late_jobs=late_jobs), exclude_late_job=exclude_late_job)
    assert text.endswith("after the start of each 1 hour\n\n" + block + chart("H:jobtime"))


def test_warehouse_jobs_missing_charts_are_left_out(charts):
    plots = NS(wh_intervals_hist=None, wh_intervals_exclude_missing_jobs_hist=None,
               wh_job_time_modulo_frequency_hist=None)
    text = wh_report(wh_stats(missing_jobs_count=3, late_jobs=LATE_JOBS[:1]), exclude_late_job=True, plots=plots)
    assert "<div>" not in text and "None" not in text
    assert OPENING + "The BEST ESTIMATE" in text
    assert "MISSING UPDATES.\n\nevents UPDATE TIME" in text
    # the job-time chart is left out when there is none, instead of None in the markup
    assert text.endswith("after the start of each 1 hour\n\n ""By setting the parameter exclude_late_job to True, "
                         "you chose to exclude the late jobs from the analysis.\nThis ASSUMES SUCH LATE JOBS ARE NOT "
                         "EXPECTED TO HAPPEN IN THE FUTURE again.\n")


def test_warehouse_jobs_empty_chart_text_is_left_out(monkeypatch):
    monkeypatch.setattr(reports, "plot_histogram", lambda h: "")
    assert wh_report() == (
        OPENING + "The BEST ESTIMATE FOR events UPDATE FREQUENCY is every 1 hour\n\n"
        "events UPDATE TIME starts 2.0 minutes and ends 5.0 minutes 0.5 second after the start of each 1 hour\n\n"
    )


@pytest.mark.parametrize(
    "names",
    [
        ('<script>alert("x")</script>', "<img src=x onerror='alert(1)'>", "a&b"),
        ("&lt;", "it's", '"quoted"'),
    ],
)
def test_warehouse_jobs_names_are_inert_html(charts, names):
    # every place a name is written: opening, best estimate, both count lines,
    # update time, late jobs
    stats = wh_stats(job_frequency={"best_estimate": 10, "confidence": "high"}, missing_jobs_count=101,
                     late_jobs=LATE_JOBS[:1])
    plain = wh_report(stats, names=("TABLE", "EVENT_TS", "CREATED_AT"))
    assert plain.count("TABLE") == 7
    hostile = wh_report(stats, names=names)

    def escaped(s):
        return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
                .replace("'", "&#x27;"))

    expected = (plain.replace("TABLE", escaped(names[0])).replace("EVENT_TS", escaped(names[1]))
                .replace("CREATED_AT", escaped(names[2])))
    assert hostile == expected
    for name in names:
        assert name not in hostile
    assert hostile.count("<div>") == plain.count("<div>")


def test_warehouse_jobs_timestamps(charts):
    zoned = (pd.Timestamp("2024-03-29 12:00:00.5", tz="Europe/Paris"), pd.Timestamp("2024-03-01", tz="UTC"))
    text = wh_report(dates=zoned)
    assert "starts at 2024-03-01 00:00:00+00:00 and ends at 2024-03-29 12:00:00.500000+01:00\n" in text
    before_epoch = (pd.Timestamp(-1), pd.Timestamp(-1500))
    assert "starts at 1969-12-31 23:59:59.999998 and ends at 1969-12-31 23:59:59.999999\n" in wh_report(dates=before_epoch)


def test_warehouse_jobs_checks_and_failures(charts):
    with pytest.raises(TypeError, match=r"Argument 'stats_on_wh_jobs' has incorrect type \(expected dict, got "
                                        r"collections.OrderedDict\)"):
        reports.generate_warehouse_jobs_report(None, None, None, None, collections.OrderedDict(), None)
    stats = wh_stats()
    del stats["jobs_count"]
    with pytest.raises(KeyError, match="jobs_count"):
        wh_report(stats)
    with pytest.raises(AttributeError):
        wh_report(dates=("2024-03-29", START))
    with pytest.raises(TypeError):
        wh_report(wh_stats(missing_jobs_count="5"))
    with pytest.raises(ValueError):
        wh_report(wh_stats(late_jobs=["not a date"]))


# ------------------------------------------------------------ job frequency recommendation


def jf_report(exclude_late_job=False, best=3600, late=(), affected=(), after_missing=(), job_time=125,
              frequency=3600, buffer=0, record_age="age", stats=None):
    if stats is None:
        stats = {"late_jobs": list(late), "job_frequency": {"best_estimate": best}, "affected_jobs": list(affected)}
    return reports.generate_job_frequency_recommendation_report(
        exclude_late_job=exclude_late_job,
        missing_jobs_info=NS(jobs_after_missing_jobs_index=np.array(after_missing, dtype=np.int64)),
        analysis_parameters=NS(job_time_modulo_frequency=job_time, frequency=frequency, job_time_buffer=buffer),
        analysis_result=NS(stats_on_wh_jobs=stats),
        analysis_plots=NS(affected_jobs_record_age=record_age),
    )


RECOMMENDATION = "The RECOMMENDED FEATURE JOB FREQUENCY is 2 minutes 5 seconds after the start of each 1 hour.\n"


def test_job_frequency_plain(charts):
    assert jf_report() == RECOMMENDATION
    assert jf_report(job_time=0) == "The RECOMMENDED FEATURE JOB FREQUENCY is  after the start of each 1 hour.\n"
    assert jf_report(buffer=30) == RECOMMENDATION + "This includes a buffer of 30 s to allow for late jobs.\n"
    assert charts == []


@pytest.mark.parametrize(
    "exclude_late_job, late, opens",
    [(True, [1], True), (True, [], False), (False, [1], False), (None, [1], False)],
)
def test_job_frequency_without_late_jobs_heading(charts, exclude_late_job, late, opens):
    text = jf_report(exclude_late_job=exclude_late_job, late=late)
    assert text == ("WITHOUT THE LATE JOBS,\n" if opens else "") + RECOMMENDATION


def test_job_frequency_reads_late_jobs_only_when_excluding(charts):
    assert jf_report(stats={"job_frequency": {"best_estimate": 3600}, "affected_jobs": []}) == RECOMMENDATION
    with pytest.raises(KeyError, match="late_jobs"):
        jf_report(exclude_late_job=True, stats={"job_frequency": {"best_estimate": 3600}, "affected_jobs": []})


@pytest.mark.parametrize(
    "best, frequency, hint",
    [(30, 120, 60), (60, 60, None), (900, 3600, 900), (3600, 3600, None), (59.5, 61, 60), (7200, 7201, 7200)],
)
def test_job_frequency_period_hint(charts, best, frequency, hint):
    text = jf_report(best=best, frequency=frequency, job_time=0)
    expected = f"The RECOMMENDED FEATURE JOB FREQUENCY is  after the start of each {reports.duration_prettified(frequency)}.\n"
    if hint is not None:
        expected += (f"The feature job period can be higher and be equal to every {hint} s or one of its multiples.\n"
                     "To set a higher period for the analysis, you can set it as an argument of the analysis.\n")
    assert text == expected


def test_job_frequency_affected_jobs(charts):
    one = jf_report(affected=[HOUR_NS * 24 * 19783 + 123456789], after_missing=[5, 6])
    assert one == (
        RECOMMENDATION + "\nWARNING:\n1 JOBS appear to have recorded late records from missing jobs.\n"
        "To measure the IMPACT ON THE RECOMMENDATION, the optimal blind spot is computed with and without those jobs.\n"
        + chart("P:age") + "Those jobs are: \n2024-03-01 00:00:00.123456\n\n"
        "PLEASE CHECK IF THOSE ACCIDENTS ARE EXPECTED IN THE FUTURE\n"
    )
    two = jf_report(affected=[0, HOUR_NS], record_age=None)
    assert two.endswith("without those jobs.\nThose jobs are: \n1970-01-01 00:00:00\n1970-01-01 01:00:00\n\n"
                        "PLEASE CHECK IF THOSE ACCIDENTS ARE EXPECTED IN THE FUTURE\n")
    assert "\n2 JOBS appear" in two and "don't seem" not in one + two
    # a bad entry fails before the warning is written
    with pytest.raises(ValueError):
        jf_report(affected=["nope"])
    assert ("plot", "age") in charts and ("plot", None) in charts


def test_job_frequency_jobs_after_missing_jobs(charts):
    assert jf_report(after_missing=[1, 2, 3]) == (
        RECOMMENDATION + "\nThe 3 jobs that occurred after missing jobs don't seem to have processed significantly "
        "older records.\n"
    )


def test_job_frequency_failures(charts):
    with pytest.raises(KeyError, match="affected_jobs"):
        jf_report(stats={"late_jobs": [], "job_frequency": {"best_estimate": 3600}})
    with pytest.raises(TypeError):
        jf_report(best="3600")
    with pytest.raises(AttributeError):
        reports.generate_job_frequency_recommendation_report(False, None, NS(), NS(), NS())


# ------------------------------------------------------------ blind spot searches


def search(optimal=150, pct=4.2e-05, thresholds=(), plot="png", warnings=()):
    return NS(optimal_blind_spot=optimal, pct_late_data=pct, thresholds=list(thresholds), plot=plot,
              warnings=list(warnings), results=None)


def test_blind_spot_search_report(charts):
    assert reports.generate_blind_spot_search_report(search()) == (
        "The OPTIMAL BLIND SPOT setting is 150 s to keep late data at less than 0.0042 %\n"
        "Search for optimal blind spot\n\n" + chart("png")
    )
    two = search(thresholds=[(99.5, 120), (100.0, 150)], warnings=["Note: a", "b"])
    assert reports.generate_blind_spot_search_report(blind_spot_search_result=two) == (
        warnings_block("Note: a", "b") + "The OPTIMAL BLIND SPOT setting is 150 s to keep late data at less than "
        "0.0042 %\nSearch for optimal blind spot\n- blind spot for 99.5 % of events to land: 120 s\n"
        "- blind spot for 100.0 % of events to land: 150 s\n" + chart("png")
    )
    assert charts == []


@pytest.mark.parametrize(
    "pct, text",
    [
        (4.2e-05, "0.0042"),
        (0, "0.0"),
        (0.0, "0.0"),
        (1e-09, "0.0"),
        (0.5, "50.0"),
        (1, "100.0"),
        (0.123456789, "12.3457"),
        (np.float64(0.5), "50.0"),
        # correctly rounded from the float's exact value (scaled rounding gives 84.1236)
        (0.8412354999999999, "84.1235"),
        (np.float64(0.8412354999999999), "84.1235"),
        (0.4951855, "49.5185"),
        (math.nan, "nan"),
    ],
)
def test_blind_spot_late_percentage(pct, text):
    report = reports.generate_blind_spot_search_report(search(pct=pct, optimal=0))
    assert report.startswith(f"The OPTIMAL BLIND SPOT setting is 0 s to keep late data at less than {text} %\n")


@pytest.mark.parametrize("bad", [(99.5,), (99.5, 120, 1)])
def test_blind_spot_threshold_pairs(bad):
    with pytest.raises(ValueError, match="unpack"):
        reports.generate_blind_spot_search_report(search(thresholds=[bad]))


EXC = search(optimal=300, pct=0.5, thresholds=[(99.5, 240)], plot="p1", warnings=["w1"])
ALL = search(optimal=150, pct=0.0, plot="p2", warnings=["w2"])
EXC_LINES = (",\nThe OPTIMAL BLIND SPOT setting would have been 300 s to keep late data at less than 50.0 %\n"
             "Search for optimal blind spot\n- blind spot for 99.5 % of events to land: 240 s\n" + chart("p1"))
ALL_LINES = warnings_block("w2") + ("The OPTIMAL BLIND SPOT setting is 150 s to keep late data at less than 0.0 %\n"
                                    "Search for optimal blind spot\n\n" + chart("p2"))


@pytest.mark.parametrize(
    "exclude_late_job, late, affected, exc, everything, text",
    [
        (False, [], [], None, ALL, ALL_LINES),
        (True, [1], [], None, ALL, "WITHOUT THE LATE JOBS,\n" + ALL_LINES),
        (True, [], [], None, ALL, ALL_LINES),
        (True, [1], [1], EXC, ALL, warnings_block("w1") + "WITHOUT THE JOB AFFECTED BY MISSING JOBS AND THE LATE JOBS"
         + EXC_LINES + "BUT WITH THE JOBS AFFECTED BY MISSING JOBS,\n" + ALL_LINES),
        (True, [], [1], EXC, ALL, warnings_block("w1") + "WITHOUT THE JOB AFFECTED BY MISSING JOBS" + EXC_LINES
         + "BUT WITH THE JOBS AFFECTED BY MISSING JOBS,\n" + ALL_LINES),
        (None, [1], [1], EXC, ALL, warnings_block("w1") + "WITHOUT THE JOB AFFECTED BY MISSING JOBS" + EXC_LINES
         + "BUT WITH THE JOBS AFFECTED BY MISSING JOBS,\n" + ALL_LINES),
        # the first part follows the record, the heading the statistics
        (True, [1], [], EXC, ALL, warnings_block("w1") + "WITHOUT THE JOB AFFECTED BY MISSING JOBS AND THE LATE JOBS"
         + EXC_LINES + "WITHOUT THE LATE JOBS,\n" + ALL_LINES),
        (True, [1], [1], EXC, None, warnings_block("w1") + "WITHOUT THE JOB AFFECTED BY MISSING JOBS AND THE LATE JOBS"
         + EXC_LINES),
        (True, [1], [1], None, None, ""),
    ],
)
def test_blind_spot_searches_report(charts, exclude_late_job, late, affected, exc, everything, text):
    result = NS(stats_on_wh_jobs={"late_jobs": late, "affected_jobs": affected},
                blind_spot_search_exc_missing_jobs_result=exc, blind_spot_search_result=everything)
    assert reports.generate_blind_spot_searches_report(exclude_late_job=exclude_late_job, analysis_result=result) == text


def test_blind_spot_searches_need_both_statistics_keys():
    result = NS(stats_on_wh_jobs={"late_jobs": []}, blind_spot_search_exc_missing_jobs_result=None,
                blind_spot_search_result=None)
    with pytest.raises(KeyError, match="affected_jobs"):
        reports.generate_blind_spot_searches_report(False, result)


# ------------------------------------------------------------ feature job setting recommendation

SETTING = NS(period=3600, offset=1800, blind_spot=150, feature_cutoff_modulo_frequency=1650)
SUMMARY_PIECE = ("\nIn SUMMARY, the recommended FEATUREJOB DEFAULT setting is:\nperiod: 3600\noffset: 1800\n"
                 "blind_spot: 150\n\nThe resulting FEATURE CUTOFF offset is 1650 s.")
REMINDER = ("AS A REMINDER, the recommendation is done WITHOUT the impact of the LATE JOBS.\nIf a late job happens in "
            "the future, this could lead to features computed on severely incomplete data such as here.\n")


def fjs_report(buffer=5, exclude_late_job=False, late=(), affected=()):
    result = NS(stats_on_wh_jobs={"late_jobs": list(late), "affected_jobs": list(affected)},
                recommended_feature_job_setting=SETTING)
    return reports.generate_feature_job_setting_recommendation_report(
        blind_spot_buffer=buffer, exclude_late_job=exclude_late_job, analysis_result=result)


def test_feature_job_setting_recommendation():
    assert fjs_report() == "The RECOMMENDED BLIND SPOT setting is 150 s\nIt includes a buffer of 5 s.\n" + SUMMARY_PIECE
    assert fjs_report(buffer=0) == "The RECOMMENDED BLIND SPOT setting is 150 s\n" + SUMMARY_PIECE
    assert fjs_report(buffer=-5).startswith("The RECOMMENDED BLIND SPOT setting is 150 s\nIt includes a buffer of -5 s.")


@pytest.mark.parametrize(
    "exclude_late_job, late, affected, without",
    [(True, [1], [], True), (True, [1], [2], False), (True, [], [], False), (False, [1], [], False),
     (None, [1], [], False)],
)
def test_feature_job_setting_late_jobs_reminder(exclude_late_job, late, affected, without):
    text = fjs_report(buffer=0, exclude_late_job=exclude_late_job, late=late, affected=affected)
    body = "The RECOMMENDED BLIND SPOT setting is 150 s\n" + SUMMARY_PIECE
    assert text == ("WITHOUT THE LATE JOBS,\n" + body + REMINDER if without else body)


@pytest.mark.parametrize("bad, got", [(True, "bool"), (None, "NoneType"), (5.0, "float"), (np.int64(5), "numpy.int64")])
def test_feature_job_setting_buffer_is_exactly_an_int(bad, got):
    with pytest.raises(TypeError, match=rf"Argument 'blind_spot_buffer' has incorrect type \(expected int, got {got}\)"):
        reports.generate_feature_job_setting_recommendation_report(bad, True, None)


# ------------------------------------------------------------ event landing time


def landing(thresholds, warnings=(), plot="png"):
    return NS(thresholds=list(thresholds), warnings=list(warnings), plot=plot, results=None)


@pytest.mark.parametrize(
    "thresholds, warnings, text",
    [
        ([(1650, 99.5, 300), (1650, 100.0, 450)], [],
         "\nFor a feature cutoff at 1650 s:\n- time for 99.5 % of events to land: 300 s\n"
         "- time for 100.0 % of events to land: 450 s\n"),
        ([(60, 95.0, 10), (60, 99.0, 20), (120, 95.0, 30)], ["Note: w"],
         warnings_block("Note: w") + "\nFor a feature cutoff at 60 s:\n- time for 95.0 % of events to land: 10 s\n"
         "- time for 99.0 % of events to land: 20 s\n\nFor a feature cutoff at 120 s:\n"
         "- time for 95.0 % of events to land: 30 s\n"),
        ([(60, 95.0, 10), (120, 95.0, 30), (60, 99.0, 20)], [],
         "\nFor a feature cutoff at 60 s:\n- time for 95.0 % of events to land: 10 s\n"
         "\nFor a feature cutoff at 120 s:\n- time for 95.0 % of events to land: 30 s\n"
         "\nFor a feature cutoff at 60 s:\n- time for 99.0 % of events to land: 20 s\n"),
        ([], ["a"], warnings_block("a")),
        ([], [], ""),
    ],
)
def test_event_landing_time_report(thresholds, warnings, text):
    assert reports.generate_event_landing_time_report(landing(thresholds, warnings)) == text + chart("png")


def test_event_landing_time_failures():
    with pytest.raises(ValueError, match="unpack"):
        reports.generate_event_landing_time_report(landing([(60, 95.0)]))
    with pytest.raises(TypeError, match="Argument 'warnings'"):
        reports.generate_event_landing_time_report(NS(warnings=(), thresholds=[], plot="png"))
    with pytest.raises(AttributeError):
        reports.generate_event_landing_time_report(NS(warnings=[], thresholds=[]))


# ------------------------------------------------------------ backtest

BACKTEST_SETTING = "For the feature job setting: \n- Period = 3600 s / Offset = 1800 s / Blind spot = 150 s\n"


@pytest.mark.parametrize(
    "result, tail",
    [
        (NS(job_with_issues_count=0), "The backtest found that all records would have been processed on time."),
        (NS(job_with_issues_count=1, plot="bt"),
         "The backtest found that new records would have failed to be processed on time by 1 feature job."
         + chart("bt")),
        (NS(job_with_issues_count=2, plot="bt"),
         "The backtest found that new records would have failed to be processed on time by 2 feature jobs."
         + chart("bt")),
    ],
)
def test_backtest_report(result, tail):
    setting = NS(period=3600, offset=1800, blind_spot=150)
    assert reports.generate_backtest_report(feature_job_setting=setting, backtest_result=result) == BACKTEST_SETTING + tail


# ------------------------------------------------------------ summary

SUMMARY_TAIL = (
    "</li><li>The features computation jobs are recommended to be scheduled after the table updates completion and be "
    "set 30 minutes after the start of each 1 hour.</li><li>Based on the analysis of the records latency, the "
    "blind_spot parameter used to determine the window of the features aggregation is recommended to be set at 150 "
    "s.</li></ul>The recommended Default Feature Job setting is:<ul><li>period: 3600 s</li><li>offset: 1800 s</li>"
    "<li>blind_spot: 150 s</li></ul>"
)


def summary(starts=120.0, ends=300.5, best=3600, affected=(), late=(), setting=SETTING,
            dates=(pd.Timestamp("2024-01-29 06:30:00"), pd.Timestamp("2024-01-01 06:30:00"))):
    stats = {"job_frequency": {"best_estimate": best}, "job_time_modulo_frequency": {"starts": starts, "ends": ends},
             "affected_jobs": list(affected), "late_jobs": list(late)}
    result = NS(stats_on_wh_jobs=stats, recommended_feature_job_setting=setting)
    return reports.generate_summary_report(analysis_date=dates[0], analysis_start=dates[1], analysis_result=result)


def test_summary_report():
    assert summary() == (
        "Key findings:<ul><li>Based on the past records created from 2024-01-01 06:00:00 to 2024-01-29 06:00:00, the "
        "table is regularly updated 2.0 minutes after the start of each 1 hour within a 3.0 minutes 0.5 second "
        "interval. No job failure or late job has been detected." + SUMMARY_TAIL
    )


@pytest.mark.parametrize(
    "affected, late, statement",
    [
        (0, 0, "No job failure or late job has been detected."),
        (0, 1, "No job failure and 1 late job have been detected."),
        (0, 3, "No job failure and 3 late jobs have been detected."),
        (1, 0, "At least 1 job failure has been detected."),
        (2, 5, "At least 2 job failures have been detected."),
    ],
)
def test_summary_failure_statement(affected, late, statement):
    text = summary(affected=[0] * affected, late=[0] * late)
    assert f" interval. {statement}</li><li>" in text


@pytest.mark.parametrize(
    "starts, ends, best, window",
    [
        (300.0, 300.0, 3600, ""),
        (120.0, 300.5, 3600, "3.0 minutes 0.5 second"),
        (0.1, 0.3, 3600, "0.2 second"),  # rounded to 3 places
        # a window that wraps past the end of the cycle has its real length
        (3540.0, 60.0, 3600, "2.0 minutes"),
        (3599.5, 0.25, 3600, "0.75 second"),
        (80000.0, 3600.0, 86400, "2.0 hours 46.0 minutes 40.0 seconds"),
    ],
)
def test_summary_update_window(starts, ends, best, window):
    assert f" within a {window} interval. " in summary(starts=starts, ends=ends, best=best)


def test_summary_dates_and_offset():
    zoned = (pd.Timestamp("2024-01-29 06:59:59.999", tz="Europe/Paris"), pd.Timestamp("2024-01-01 06:30", tz="UTC"))
    assert "created from 2024-01-01 06:00:00+00:00 to 2024-01-29 06:00:00+01:00, the" in summary(dates=zoned)
    text = summary(setting=NS(period=3600, offset=0, blind_spot=0))
    assert "and be set  after the start of each 1 hour." in text
    assert "recommended to be set at 0 s.</li></ul>" in text
    assert text.endswith("<li>period: 3600 s</li><li>offset: 0 s</li><li>blind_spot: 0 s</li></ul>")


def test_summary_failures():
    with pytest.raises(AttributeError):
        summary(dates=("2024-01-29", "2024-01-01"))
    with pytest.raises(KeyError, match="late_jobs"):
        reports.generate_summary_report(None, None, NS(stats_on_wh_jobs={
            "job_frequency": {"best_estimate": 60}, "job_time_modulo_frequency": {"starts": 0.0, "ends": 1.0},
            "affected_jobs": []}))


# ------------------------------------------------------------ with the real charts


def test_sections_embed_the_drawn_charts():
    import base64

    from tidewell.feature_job_analysis.schema import HistogramData, PlotData, PlotSeriesData

    hist = HistogramData(title="intervals", data=np.histogram([1.0, 2.0, 2.0, 3.0], bins=3))
    plots = NS(wh_intervals_hist=hist, wh_intervals_exclude_missing_jobs_hist=None,
               wh_job_time_modulo_frequency_hist=hist)
    text = wh_report(plots=plots)
    pngs = [piece.split(CLOSE)[0] for piece in text.split(OPEN)[1:]]
    assert len(pngs) == 2 and pngs[0] == pngs[1]
    assert base64.b64decode(pngs[0], validate=True).startswith(b"\x89PNG\r\n\x1a\n")
    assert text.startswith(OPENING + OPEN) and text.endswith(CLOSE)

    age = PlotData(series=[PlotSeriesData(x=[60, 120], y=[0.5, 1.0], label="normal jobs")], title="age",
                   xlabel="age of records", ylabel="%")
    text = jf_report(affected=[0], record_age=age)
    png = text.split(OPEN)[1].split(CLOSE)[0]
    assert base64.b64decode(png, validate=True).startswith(b"\x89PNG\r\n\x1a\n")
