import base64
import struct
from collections import OrderedDict

import matplotlib.ticker as mtick
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from scipy.sparse import csr_matrix

from tidewell.feature_job_analysis import plots, schema, tiles

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
DEFAULT_ALLOWANCE = 5e-05
BASE_PERCENTS = [99.5, 99.9, 99.95, 99.99, 99.995, 100.0]


@pytest.fixture
def figures(monkeypatch):
    """Every figure handed to fig_to_png_base64, which then renders nothing."""
    made = []

    def capture(fig):
        made.append(fig)
        return "PNG"

    monkeypatch.setattr(plots, "fig_to_png_base64", capture)
    return made


def only_axes(fig):
    (ax,) = fig.axes
    return ax


def lines_of(ax):
    return [(list(line.get_xdata()), list(line.get_ydata())) for line in ax.get_lines()]


def png_size(text):
    raw = base64.b64decode(text, validate=True)
    assert raw.startswith(PNG_SIGNATURE)
    return struct.unpack(">II", raw[16:24])


def params(frequency=3600, granularity=60, reading_at=30):
    return schema.AnalysisParameters("table", "created", "event", 0, 0, frequency, granularity, reading_at, 0)


def missing_jobs_info(**fields):
    base = dict(normal_age_max=0.0, jobs_after_missing_jobs_index=np.array([], dtype=int),
                affected_jobs_index=np.array([], dtype=int))
    base.update(fields)
    return schema.MissingJobsInfo(**base)


# --- Chart images -------------------------------------------------------------


def test_png_text_is_plain_base64_of_a_png_without_software_name():
    fig = Figure(figsize=(1, 1))
    fig.subplots().plot([0, 1], [0, 1])
    text = plots.fig_to_png_base64(fig)
    assert isinstance(text, str)
    assert "\n" not in text and not text.startswith("data:")
    raw = base64.b64decode(text, validate=True)
    assert raw.startswith(PNG_SIGNATURE)
    assert b"Software" not in raw and b"atplotlib" not in raw
    assert plots.fig_to_png_base64(fig=fig) == text


NO_LABELS = "ignore:No artists with labels found"


@pytest.mark.filterwarnings(NO_LABELS)
@pytest.mark.parametrize("draw, record, size", [
    (plots.plot_histogram, schema.HistogramData(title="h", data=([1, 2], [0, 1, 2])), (800, 500)),
    (plots.plot, schema.PlotData(series=[], title="t", xlabel="x", ylabel="y"), (1000, 800)),
])
def test_chart_records_render_at_their_sizes_on_agg(draw, record, size, monkeypatch):
    made = []

    class Recording(Figure):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(plots, "Figure", Recording)
    assert png_size(draw(record)) == size
    (fig,) = made
    assert isinstance(fig.canvas, FigureCanvasAgg)


@pytest.mark.parametrize("draw, keyword", [(plots.plot_histogram, "hist_data"), (plots.plot, "plot_data")])
def test_no_record_draws_nothing(draw, keyword, monkeypatch):
    def no_figure(*args, **kwargs):
        raise AssertionError("a figure was made")

    monkeypatch.setattr(plots, "Figure", no_figure)
    assert draw(None) is None
    assert draw(**{keyword: None}) is None


def test_histogram_record_as_filled_steps(figures):
    hist = schema.HistogramData(title="Histogram of x", data=(np.array([3, 0, 5]), np.array([0.0, 1.0, 2.0, 3.0])))
    assert plots.plot_histogram(hist) == "PNG"
    (fig,) = figures
    assert tuple(fig.get_size_inches()) == (8, 5)
    ax = only_axes(fig)
    (steps,) = ax.patches
    assert steps.get_fill()
    np.testing.assert_array_equal(steps.get_data().values, [3, 0, 5])
    np.testing.assert_array_equal(steps.get_data().edges, [0, 1, 2, 3])
    assert ax.get_title() == "Histogram of x"
    assert ax.get_xlabel() == "" and ax.get_legend() is None


def test_plot_record_lines_labels_and_percent_axis(figures):
    data = schema.PlotData(
        series=[schema.PlotSeriesData(x=[1, 2], y=[0.5, 1.0], label="first"),
                schema.PlotSeriesData(x=[1, 2], y=[0.25, 1.0]),
                schema.PlotSeriesData(x=[1, 3], y=[0.0, 1.0], label="third")],
        title="Title", xlabel="age", ylabel="%")
    plots.plot(data)
    (fig,) = figures
    assert tuple(fig.get_size_inches()) == (10, 8)
    ax = only_axes(fig)
    assert lines_of(ax) == [([1, 2], [0.5, 1.0]), ([1, 2], [0.25, 1.0]), ([1, 3], [0.0, 1.0])]
    colours = [line.get_color() for line in ax.get_lines()]
    assert len(set(colours)) == 3
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["first", "third"]
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == ("Title", "age", "%")
    formatter = ax.yaxis.get_major_formatter()
    assert isinstance(formatter, mtick.PercentFormatter) and formatter.xmax == 1.0


@pytest.mark.filterwarnings(NO_LABELS)
def test_plot_record_without_series_keeps_labels(figures):
    plots.plot(schema.PlotData(series=[], title="T", xlabel="X", ylabel="Y"))
    ax = only_axes(figures[0])
    assert ax.get_lines() == []
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == ("T", "X", "Y")


# --- Warehouse job histograms -------------------------------------------------

S = 1_000_000_000


def per_creation_date():
    return pd.DataFrame({
        "CREATION_DATE": pd.to_datetime([0, 3600 * S, 10800 * S]),
        "COUNT_PER_CREATION_DATE": [5, 10, 20],
        "job_interval": [np.nan, 3600.0, 7200.0],
        "job_time_modulo_frequency": [0.0, 10.0, 3590.0],
    })


def test_interval_histogram_skips_the_first_row():
    # No statistics key is read by the plain variant, even with jobs missing.
    hist = plots.generate_wh_intervals_histogram(per_creation_date(), {})
    counts, edges = hist.data
    assert sum(counts) == 30 and len(counts) == 50 and len(edges) == 51
    assert (edges[0], edges[-1]) == (3600.0, 7200.0)
    assert (counts[0], counts[-1]) == (10, 20)
    assert hist.title == "Histogram of time intervals between record creation timestamps (in seconds)"
    same = plots.generate_wh_intervals_histogram(per_creation_date(), {"missing_jobs_count": 2}, False)
    assert same.data == hist.data


def test_interval_histogram_of_one_row_is_empty():
    counts, edges = plots.generate_wh_intervals_histogram(per_creation_date().iloc[:1], {}).data
    assert counts == [0.0] * 50 and (edges[0], edges[-1]) == (0.0, 1.0)


@pytest.mark.parametrize("flag", [True, None, 0, [], np.False_])
def test_interval_histogram_without_missing_jobs_impact(flag):
    stats = {"missing_jobs_count": 1, "jobs_after_missing_jobs": [10800 * S]}
    hist = plots.generate_wh_intervals_histogram(per_creation_date(), stats, flag)
    assert hist.title == ("WITHOUT IMPACT OF MISSING JOBS \nHistogram of time intervals between record "
                          "creation timestamps (in seconds)")
    counts, edges = hist.data
    assert sum(counts) == 10 and (edges[0], edges[-1]) == (3599.5, 3600.5)
    # no missing job: no chart, and the job list is never read
    assert plots.generate_wh_intervals_histogram(per_creation_date(), {"missing_jobs_count": 0}, flag) is None


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", [None, "UTC", "America/New_York"])
def test_interval_histogram_without_missing_jobs_reads_any_resolution_and_zone(unit, zone):
    # The job after the missing one is found by its instant, however the
    # creation dates are held.
    stats = {"missing_jobs_count": 1, "jobs_after_missing_jobs": [10800 * S]}
    expected = plots.generate_wh_intervals_histogram(per_creation_date(), stats, True).data
    table = per_creation_date()
    dates = table["CREATION_DATE"].dt.as_unit(unit)
    table["CREATION_DATE"] = dates.dt.tz_localize("UTC").dt.tz_convert(zone) if zone else dates
    assert plots.generate_wh_intervals_histogram(table, stats, True).data == expected
    counts, _ = expected
    assert sum(counts) == 10


def test_job_time_histogram_bins_and_title():
    stats = {"job_time_modulo_frequency": {"job_at_end_of_cycle": False}, "job_frequency": {"best_estimate": 3600.7}}
    hist = plots.generate_wh_job_time_modulo_frequency(per_creation_date(), stats)
    assert hist.title == "Histogram of job time modulo 3600 (in seconds)"
    counts, edges = hist.data
    assert len(counts) == 50 and (counts[0], counts[-1]) == (15, 20)  # every row counts, the first too
    stats["job_time_modulo_frequency"]["job_at_end_of_cycle"] = True
    counts, edges = plots.generate_wh_job_time_modulo_frequency(
        count_per_creation_date=per_creation_date(), stats_on_wh_jobs=stats).data
    assert (len(counts), len(edges)) == (300, 301)


@pytest.mark.parametrize("make", [
    lambda stats: plots.generate_wh_intervals_histogram(per_creation_date(), stats),
    lambda stats: plots.generate_wh_job_time_modulo_frequency(per_creation_date(), stats),
])
@pytest.mark.parametrize("stats", [OrderedDict(), None])
def test_job_histograms_want_a_plain_map(make, stats):
    with pytest.raises(TypeError, match="Argument 'stats_on_wh_jobs' has incorrect type"):
        make(stats)


# --- Record-age chart of affected jobs ----------------------------------------


def ages_table():
    return pd.DataFrame({
        "EVENT_INDEX": [1, 2, 3, 4],
        "CREATION_INDEX": [10, 11, 12, 20],
        "COUNTS": [10, 10, 20, 5],
        "record_age": [60, 60, 120, 600],
    })


def test_record_age_of_affected_jobs():
    count_data = ages_table()
    before = count_data.copy()
    info = missing_jobs_info(jobs_after_missing_jobs_index=np.array([20]), affected_jobs_index=np.array([20]))
    data = plots.generate_affected_jobs_record_age(count_data, info)
    pd.testing.assert_frame_equal(count_data, before)
    assert (data.title, data.xlabel, data.ylabel) == ("Cumulative distribution of records age", "age of records", "%")
    affected, non_affected, others = data.series
    assert [s.label for s in data.series] == [
        "jobs affected by missing jobs", "jobs non affected by missing jobs", "normal jobs"]
    assert all(s.x == [60, 120, 600] for s in data.series)
    assert affected.y == [0.0, 0.0, 1.0]
    assert others.y == [0.5, 1.0, 1.0]
    assert all(np.isnan(non_affected.y))


def test_record_age_without_affected_jobs_has_two_series():
    info = missing_jobs_info(jobs_after_missing_jobs_index=np.array([12, 20]))
    data = plots.generate_affected_jobs_record_age(count_data=ages_table(), missing_jobs_info=info)
    non_affected, others = data.series
    assert (non_affected.label, others.label) == ("jobs non affected by missing jobs", "normal jobs")
    assert non_affected.y == [0.0, 0.8, 1.0]
    assert others.y == [1.0, 1.0, 1.0]


# --- Late data per blind spot -------------------------------------------------

BLIND_SPOTS = pd.DataFrame({"blind_spot": [60, 120, 180, 240, 300, 360],
                            "pct_late_data": [0.02, 0.004, 0.0008, 0.00009, 0.00004, 0]})


def late_data(results=BLIND_SPOTS, allowance=DEFAULT_ALLOWANCE, **changes):
    kwargs = dict(results=results, optimal_blind_spot=240, frequency=3600, job_time_modulo_frequency=125,
                  late_job_index=None, exclude_event_affected_by_missing_jobs=False,
                  exclude_event_affected_by_late_jobs=False, late_data_allowance=allowance)
    kwargs.update(changes)
    return plots.generate_late_data_per_blind_spot(**kwargs)


DEFAULT_PAIRS = [(99.5, 120), (99.9, 180), (99.95, 240), (99.99, 240), (99.995, 300), (100.0, 360)]


@pytest.mark.parametrize("allowance, expected", [
    (DEFAULT_ALLOWANCE, DEFAULT_PAIRS),
    (0.002, DEFAULT_PAIRS[:1] + [(99.8, 180)] + DEFAULT_PAIRS[1:]),
    (0, DEFAULT_PAIRS),  # 1.0 equals the integer 1
    (0.0001, DEFAULT_PAIRS),
    (True, [(0.0, 60)] + DEFAULT_PAIRS),  # any number converts; all late data tolerated
])
def test_blind_spot_thresholds(allowance, expected, figures):
    thresholds, png = late_data(allowance=allowance)
    assert png == "PNG" and len(figures) == 1
    assert thresholds == expected
    assert all(type(p) is float for p, _ in thresholds)


def test_blind_spot_thresholds_compare_with_the_double_of_one_minus_threshold(figures):
    # 1 - 0.99995 is just below 5e-05 and 1 - 0.9999 just below 1e-04: a share
    # of exactly 5e-05 or 1e-04 does not meet them.
    results = pd.DataFrame({"blind_spot": [60, 120, 180], "pct_late_data": [1e-04, 5e-05, 0.0]})
    thresholds, _ = late_data(results)
    assert thresholds == [(99.5, 60), (99.9, 60), (99.95, 60), (99.99, 120), (99.995, 180), (100.0, 180)]


def test_blind_spot_thresholds_keep_the_table_values(figures):
    results = pd.DataFrame({"blind_spot": pd.Series([60, 120], dtype=object), "pct_late_data": [0.0, 0.0]})
    thresholds, _ = late_data(results)
    assert thresholds == [(p, 60) for p in BASE_PERCENTS]
    assert all(type(b) is int for _, b in thresholds)


@pytest.mark.parametrize("rows, first_zero, drawn", [(20, 2, 7), (3, 2, 3), (6, 0, 5)])
def test_late_data_chart_rows_drawn(rows, first_zero, drawn, figures):
    pct = [0.5 / (i + 1) if i < first_zero else 0.0 for i in range(rows)]
    results = pd.DataFrame({"blind_spot": [60 * (i + 1) for i in range(rows)], "pct_late_data": pct})
    late_data(results, optimal_blind_spot=120)
    ax = only_axes(figures[0])
    curve, marker = ax.get_lines()
    assert list(curve.get_xdata()) == results["blind_spot"].tolist()[:drawn]
    assert list(curve.get_ydata()) == pct[:drawn]
    assert list(marker.get_xdata()) == [120, 120]


@pytest.mark.parametrize("missing, late, late_job_index, prefix", [
    (False, False, None, ""),
    (False, True, np.array([1]), ""),
    (True, False, np.array([1]), "EXCLUDES EVENTS AFFECTED BY MISSING JOBS \n"),
    (True, True, None, "EXCLUDES EVENTS AFFECTED BY MISSING JOBS \n"),
    (True, True, np.array([1]), "EXCLUDES EVENTS AFFECTED BY MISSING JOBS AND LATE JOBS\n"),
    (1, "yes", np.array([], dtype=int), "EXCLUDES EVENTS AFFECTED BY MISSING JOBS AND LATE JOBS\n"),
])
def test_late_data_chart_title_and_labels(missing, late, late_job_index, prefix, figures):
    late_data(late_job_index=late_job_index, exclude_event_affected_by_missing_jobs=missing,
              exclude_event_affected_by_late_jobs=late)
    fig = figures[0]
    assert tuple(fig.get_size_inches()) == (10, 8)
    ax = only_axes(fig)
    assert ax.get_title() == (prefix + "% of late data in function of blind spot allowance in seconds \n"
                              "for feature job time every 3600 s at 125 s \n")
    assert (ax.get_ylabel(), ax.get_xlabel()) == ("% of late data", "blind spot allowance in seconds")
    assert ax.yaxis.get_major_formatter().xmax == 1.0
    assert ax.get_legend() is None


@pytest.mark.parametrize("name, value", [
    ("optimal_blind_spot", True), ("frequency", 3600.0), ("job_time_modulo_frequency", np.int64(125)),
])
def test_late_data_integer_arguments_are_exact(name, value):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        late_data(**{name: value})


def test_late_data_allowance_is_converted_first():
    with pytest.raises(TypeError, match="must be real number"):
        late_data(allowance="0.1", frequency=True)


@pytest.mark.parametrize("results, allowance, message", [
    (BLIND_SPOTS, -0.001, "late_data_allowance cannot be negative"),
    (BLIND_SPOTS, float("nan"), "late_data_allowance cannot be negative"),
    (BLIND_SPOTS.iloc[:5], DEFAULT_ALLOWANCE, "No blind spot in results reaches 100.0 % of data on time"),
    (BLIND_SPOTS.iloc[:0], DEFAULT_ALLOWANCE, "No blind spot in results reaches 99.5 % of data on time"),
])
def test_late_data_without_a_reachable_threshold(results, allowance, message, figures):
    with pytest.raises(ValueError, match=message):
        late_data(results, allowance=allowance)
    assert figures == []


# --- Backtest chart -----------------------------------------------------------

BACKTEST = pd.DataFrame({"job_date": pd.to_datetime(["2024-01-01 00:00", "2024-01-01 01:00"]),
                         "pct_late_data": [0.0, 0.25]})


def backtest_title(total, incomplete, figures):
    assert plots.generate_backtest_plot(BACKTEST, 3600, 1770, 120, total, incomplete) == "PNG"
    return only_axes(figures[-1]).get_title()


def test_backtest_chart(figures):
    title = backtest_title(0.0123456789, 0.125, figures)
    assert title == ("History of late data for feature job setting:\nPeriod = 3600 s / Offset = 1770 s / "
                     "Blind spot = 120 s\nTotal % of late data = 1.23457 %\n% of jobs with incomplete data = 12.5 %")
    fig = figures[0]
    assert tuple(fig.get_size_inches()) == (10, 8)
    ax = only_axes(fig)
    (line,) = ax.get_lines()
    assert list(line.get_ydata()) == [0.0, 0.25]
    assert len(line.get_xdata()) == 2
    assert (ax.get_ylabel(), ax.get_xlabel()) == ("% of late data", "feature job date")
    assert ax.yaxis.get_major_formatter().xmax == 1.0
    assert ax.get_legend() is None


@pytest.mark.parametrize("total, text", [
    (0.000123456, "0.01235"),
    (0.00012345, "0.01234"),  # 0.00012345 * 100 is stored just below 0.012345
    (5e-07, "5e-05"),
    (4.2e-08, "0.0"),
    (1, "100.0"),
    (np.float32(0.5), "50.0"),
])
def test_backtest_total_share_text(total, text, figures):
    assert f"\nTotal % of late data = {text} %\n" in backtest_title(total, 0, figures)


@pytest.mark.parametrize("incomplete, text", [(1 / 3, "33.333"), (1.0, "100.0"), (0, "0.0"), (0.0000004, "0.0")])
def test_backtest_incomplete_share_text(incomplete, text, figures):
    assert backtest_title(0.5, incomplete, figures).endswith(f"\n% of jobs with incomplete data = {text} %")


@pytest.mark.parametrize("position, name, value", [
    (1, "frequency", True), (2, "job_time_modulo_frequency", 1770.0), (3, "blind_spot", np.int64(120)),
])
def test_backtest_integer_arguments_are_exact(position, name, value):
    args = [BACKTEST, 3600, 1770, 120, 0.1, 0.1]
    args[position] = value
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        plots.generate_backtest_plot(*args)
    with pytest.raises(TypeError, match="must be real number"):
        plots.generate_backtest_plot(BACKTEST, 3600, 1770, True, 0.1, "0.1")


# --- Time for events to land --------------------------------------------------

ROUNDED_1800 = ("Note: feature_cutoffs_modulo_frequency 1800s was rounded to 1770s to match with the analysis "
                "granularity: 60s. The recommended job_time_modulo_frequency that is used as a basis can be adjusted "
                "via the job_time_buffer parameter in create_new_analysis.")


class Matrices:
    """Stands in for the tile matrix: one delay profile per cutoff (seconds),
    or `default`; records the keywords of every call."""

    def __init__(self):
        self.calls = []
        self.profiles = {}
        self.default = [1]

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        cutoff = kwargs["cutoff"]
        profile = self.profiles.get(cutoff["minute"] * 60 + cutoff["second"], self.default)
        return csr_matrix(np.array([profile], dtype=np.int64)), np.array([0])


@pytest.fixture
def matrices(monkeypatch):
    fake = Matrices()
    monkeypatch.setattr(plots, "get_matrix_for_tiles", fake)
    return fake


def landing(cutoffs, frequency=3600, count_data=None, parameters=None, allowance=DEFAULT_ALLOWANCE, **flags):
    return plots.generate_time_for_events_to_land(
        cutoffs, frequency, count_data, parameters or params(), None, allowance, **flags)


def landing_counts():
    """One complete tile of 3600 s at granularity 600, its events landing 6 to
    9 granules after the tile starts: the delay profile 0 x 6, 900, 96, 2, 2."""
    return pd.DataFrame({"EVENT_INDEX": [0, 0, 0, 5], "CREATION_INDEX": [6, 7, 8, 9], "COUNTS": [900, 96, 2, 2]})


def triples(cutoff, seconds, percents=BASE_PERCENTS):
    return [(cutoff, p, s) for p, s in zip(percents, seconds)]


def test_event_landing_worked_example(figures):
    cutoffs = [0]
    result = landing(cutoffs, count_data=landing_counts(), parameters=params(3600, 600, 0))
    assert cutoffs == [0] and result.warnings == []
    table = result.results
    assert list(table.columns) == ["seconds since window ends", "% landed for feature cutoff at 0 s"]
    assert table.index.tolist() == list(range(10))
    assert table["seconds since window ends"].dtype == np.int64
    assert table["seconds since window ends"].tolist() == [-3000, -2400, -1800, -1200, -600, 0, 600, 1200, 1800, 2400]
    assert table.iloc[:, 1].tolist() == [0, 0, 0, 0, 0, 0, 0.9, 0.996, 0.998, 1.0]
    assert result.thresholds == triples(0, [1200, 2400, 2400, 2400, 2400, 2400])
    assert all(type(t[1]) is float and type(t[2]) is int for t in result.thresholds)
    assert result.plot == "PNG" and len(figures) == 1

    fig = figures[0]
    assert tuple(fig.get_size_inches()) == (10, 8)
    ax = only_axes(fig)
    curve, window_end = ax.get_lines()
    assert list(curve.get_xdata()) == table["seconds since window ends"].tolist()
    assert list(curve.get_ydata()) == table.iloc[:, 1].tolist()
    assert curve.get_label() == "% landed for feature cutoff at 0 s"
    assert list(window_end.get_xdata()) == [0, 0]
    assert (window_end.get_linewidth(), window_end.get_color()) == (4, "r")
    assert ax.get_title() == "Time for events of a feature tile of 3600 s to land (feature cutoff: 0 s)."
    assert (ax.get_ylabel(), ax.get_xlabel()) == ("% data landed", "seconds since feature cutoff")
    assert ax.yaxis.get_major_formatter().xmax == 1.0
    assert ax.get_legend() is None


@pytest.mark.parametrize("cutoffs, snapped, warnings, distinct", [
    ([1800], [1770], [ROUNDED_1800], [1770]),
    ([1770], [1770], [], [1770]),
    ([1800, 1770], [1770, 1770], [ROUNDED_1800], [1770]),
    ([1800, 1800, 59], [1770, 1770, 30], [ROUNDED_1800, ROUNDED_1800, ROUNDED_1800.replace("1800", "59")
                                          .replace("1770s", "30s")], [1770, 30]),
])
def test_cutoffs_are_snapped_in_the_callers_list(cutoffs, snapped, warnings, distinct, matrices, figures):
    result = landing(cutoffs)
    assert cutoffs == snapped
    assert result.warnings == warnings
    # one matrix per distinct cutoff, each asked for by keyword with its minutes and seconds
    assert [call["cutoff"] for call in matrices.calls] == [{"minute": c // 60, "second": c % 60} for c in distinct]
    assert list(result.results.columns)[1:] == [f"% landed for feature cutoff at {c} s" for c in distinct]
    assert len(result.thresholds) == 6 * len(distinct)


def test_cutoff_at_or_above_the_period_stops_with_earlier_entries_written(matrices):
    cutoffs = [1800, 3600, 1800]
    with pytest.raises(ValueError, match="^feature_cutoffs_modulo_frequency cannot be higher than frequency$"):
        landing(cutoffs)
    assert cutoffs == [1770, 3600, 1800]
    assert matrices.calls == []


def test_cutoffs_of_different_lengths_share_one_table(matrices, figures):
    matrices.profiles = {1770: [0] * 59 + [1], 30: [0] * 61 + [1]}
    result = landing([1770, 30])
    table = result.results
    assert len(table) == 62
    short = table["% landed for feature cutoff at 1770 s"]
    assert short.tolist()[59:] == [1.0, 1.0, 1.0]
    assert table["seconds since window ends"].iloc[[0, 59, 61]].tolist() == [-3540, 0, 120]
    assert result.thresholds == triples(1770, [0] * 6) + triples(30, [120] * 6)
    ax = only_axes(figures[0])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == list(table.columns[1:])
    assert ax.get_title() == "Time for events of a feature tile of 3600 s to land."


@pytest.mark.parametrize("allowance, percents", [
    (0.002, [99.5, 99.8, 99.9, 99.95, 99.99, 99.995, 100.0]),
    (0, BASE_PERCENTS),
    (0.0001, BASE_PERCENTS),
    (1, [0.0] + BASE_PERCENTS),
])
def test_landing_thresholds_with_the_allowance_inserted(allowance, percents, matrices, figures):
    assert [t[1] for t in landing([1770], allowance=allowance).thresholds] == percents


def test_landing_threshold_reached_by_an_exactly_equal_share(matrices, figures):
    # 19999 / 20000 is the double 0.99995 itself, which 1 - 5e-05 also gives
    matrices.default = [19990, 9, 1]
    result = landing([1770])
    assert result.results.iloc[:, 1].tolist() == [0.9995, 0.99995, 1.0]
    assert result.thresholds == triples(1770, [-3540, -3540, -3540, -3480, -3480, -3420])


def test_exclusion_flags_and_records_are_handed_on(matrices, figures):
    counts, parameters, info = landing_counts(), params(), missing_jobs_info()
    plots.generate_time_for_events_to_land([1770], 3600, counts, parameters, info, 0.1, 1, "")
    plots.generate_time_for_events_to_land(
        feature_cutoffs_modulo_frequency=[1770], frequency=3600, count_data=counts, analysis_parameters=parameters,
        missing_jobs_info=info, late_data_allowance=0.1)
    first, second = matrices.calls
    assert list(first) == ["analysis_parameters", "missing_jobs_info", "cutoff", "count_data",
                           "exclude_event_affected_by_missing_jobs", "exclude_event_affected_by_late_jobs"]
    assert first["count_data"] is counts and first["missing_jobs_info"] is info
    assert (first["exclude_event_affected_by_missing_jobs"], first["exclude_event_affected_by_late_jobs"]) == (1, "")
    assert (second["exclude_event_affected_by_missing_jobs"], second["exclude_event_affected_by_late_jobs"]) == (
        False, False)


# Mended: the tiles studied are tiles of the period asked about.

def test_tiles_are_built_for_the_period_studied(matrices, figures):
    parameters = params(3600, 60, 30)
    landing([1770], parameters=parameters)
    assert matrices.calls[-1]["analysis_parameters"] is parameters
    landing([1770], frequency=7200, parameters=parameters)
    asked = matrices.calls[-1]["analysis_parameters"]
    assert asked is not parameters
    assert type(asked) is schema.AnalysisParameters
    assert asked.dict() == {**parameters.dict(), "frequency": 7200}
    assert parameters.frequency == 3600


def test_period_other_than_the_analysis_period_on_real_tiles(figures):
    # One tile of 7200 s (granules 0 to 11), events landing 0 and 12 granules
    # after its start: read as two tiles of 3600 s it would end after 7 granules.
    counts = pd.DataFrame({"EVENT_INDEX": [0, 11], "CREATION_INDEX": [0, 12], "COUNTS": [1, 1]})
    result = landing([0], frequency=7200, count_data=counts, parameters=params(3600, 600, 0))
    table = result.results
    assert len(table) == 13
    assert table["seconds since window ends"].iloc[[0, -1]].tolist() == [-6600, 600]
    assert table.iloc[:, 1].tolist() == [0.5] * 12 + [1.0]
    with pytest.raises(ValueError, match="^tile_size should be a multiple of granularity$"):
        landing([0], frequency=900, count_data=counts, parameters=params(3600, 600, 0))


# Mended: a study without events says so.

@pytest.mark.parametrize("profile", [np.zeros((0, 0)), np.zeros((1, 3)), np.zeros((2, 0))])
def test_no_events_to_analyse(profile, monkeypatch, figures):
    monkeypatch.setattr(plots, "get_matrix_for_tiles",
                        lambda **kwargs: (csr_matrix(profile.astype(np.int64)), np.arange(len(profile))))
    with pytest.raises(ValueError, match="^There are no events to analyse for the feature cutoff at 1770 s$"):
        landing([1800])
    assert figures == []


def test_no_events_left_on_real_tiles():
    # the only tile is incomplete (it starts before the first granule present)
    counts = pd.DataFrame({"EVENT_INDEX": [1], "CREATION_INDEX": [6], "COUNTS": [5]})
    with pytest.raises(ValueError, match="no events to analyse for the feature cutoff at 0 s"):
        landing([0], count_data=counts, parameters=params(3600, 600, 0))


# Mended: arguments that could only give a wrong or no answer are refused
# before the caller's list is written.

@pytest.mark.parametrize("cutoffs, allowance, message", [
    ([], DEFAULT_ALLOWANCE, "^feature_cutoffs_modulo_frequency cannot be empty$"),
    ([1800, -60], DEFAULT_ALLOWANCE, "^feature_cutoffs_modulo_frequency cannot be negative$"),
    ([-3600], DEFAULT_ALLOWANCE, "^feature_cutoffs_modulo_frequency cannot be negative$"),
    ([1800], -5e-05, "^late_data_allowance cannot be negative$"),
    ([1800], float("nan"), "^late_data_allowance cannot be negative$"),
])
def test_refused_before_the_list_is_touched(cutoffs, allowance, message, matrices):
    before = list(cutoffs)
    with pytest.raises(ValueError, match=message):
        landing(cutoffs, allowance=allowance)
    assert cutoffs == before
    assert matrices.calls == []


@pytest.mark.parametrize("cutoffs, frequency, allowance, message", [
    ((1800,), 3600, 0.1, "Argument 'feature_cutoffs_modulo_frequency' has incorrect type"),
    ([1800], True, 0.1, "Argument 'frequency' has incorrect type"),
    ([1800], 3600.0, 0.1, "Argument 'frequency' has incorrect type"),
    ((1800,), True, "0.1", "must be real number"),
])
def test_landing_argument_types(cutoffs, frequency, allowance, message, matrices):
    with pytest.raises(TypeError, match=message):
        plots.generate_time_for_events_to_land(cutoffs, frequency, None, params(), None, allowance)


def test_entry_that_is_not_an_integer_is_refused_by_the_rounding(matrices):
    cutoffs = [1800, 60.0, -1.0]
    with pytest.raises(TypeError, match="Argument 'job_time_modulo_frequency' has incorrect type"):
        landing(cutoffs)
    assert cutoffs == [1770, 60.0, -1.0]


# --- Delay profiles from one pass against the tile matrices --------------------


class Spy:
    """Records each call, then hands it on to `function`."""

    def __init__(self, function):
        self.function = function
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.function(*args, **kwargs)


def random_landing(rng):
    """A count table on a random grid (delays beyond a period and below
    zero, tiles cut at both ends, repeated rows, events left out by either
    flag), random cutoffs of a random period, and now and then what the one
    pass leaves to the matrices: counts of another type, a period the
    granularity does not divide."""
    g = int(rng.choice([1, 5, 30, 60]))
    p = int(rng.integers(1, 13))
    frequency = p * g + (int(rng.integers(1, g)) if g > 1 and rng.random() < 0.05 else 0)
    reading_at = int(rng.integers(0, g))
    start = int(rng.integers(-50, 10**6))
    events = np.sort(rng.integers(start, start + int(rng.integers(1, 9 * p + 3)), int(rng.integers(1, 250))))
    if rng.random() < 0.1:  # out of order, as no table should come
        rng.shuffle(events)
    lowest = -1 if rng.random() < 0.7 else -2 * p - 1
    delays = rng.integers(lowest, int(rng.integers(1, 4 * p + 3)), len(events))
    counts = pd.DataFrame({"EVENT_INDEX": events, "CREATION_INDEX": events + delays,
                           "COUNTS": rng.integers(0, 30, len(events))}).astype("int64")
    if rng.random() < 0.1:
        counts["COUNTS"] = counts["COUNTS"].astype("int32")
    pick = lambda: pd.Series(rng.choice(events, int(rng.integers(0, 4))), dtype="int64")
    late = rng.random() < 0.5
    info = missing_jobs_info(late_job_index=np.array([1]) if late else None,
                             late_event_index=pick() if late else None,
                             affected_event_index=pick() if rng.random() < 0.7 else None)
    cutoffs = [int(c) for c in rng.integers(0, frequency, int(rng.integers(1, 4)))]
    if rng.random() < 0.2:
        cutoffs.append(cutoffs[0])
    # The analysis' own period, or a study of another one.
    parameters = params(int(rng.choice([frequency, 3 * frequency])), g, reading_at)
    allowance = float(rng.choice([0.0, DEFAULT_ALLOWANCE, 0.002, 0.3]))
    flags = (rng.choice([False, True, 1, ""]), rng.choice([False, True, 0, "yes"]))
    return cutoffs, frequency, counts, parameters, info, allowance, flags


def landing_outcome(case):
    cutoffs, frequency, counts, parameters, info, allowance, flags = case
    cutoffs = list(cutoffs)
    try:
        return cutoffs, plots.generate_time_for_events_to_land(cutoffs, frequency, counts, parameters, info,
                                                                allowance, *flags)
    except (ValueError, OverflowError) as error:
        return cutoffs, error


@pytest.mark.parametrize("seed", range(4))
def test_one_pass_profiles_equal_the_tile_matrices(seed, figures, monkeypatch):
    rng = np.random.default_rng(seed)
    for _ in range(50):
        case = random_landing(rng)
        _, frequency, counts, parameters, *_ = case
        # The one pass builds no matrix, where it applies.
        one_pass = counts["COUNTS"].dtype == np.int64 and frequency % parameters.granularity == 0
        with monkeypatch.context() as m:
            built = Spy(tiles.csr_matrix)
            m.setattr(tiles, "csr_matrix", built)
            fast_cutoffs, fast = landing_outcome(case)
        assert not built.calls == one_pass
        with monkeypatch.context() as m:
            reference = Spy(tiles.get_matrix_for_tiles)
            m.setattr(plots, "get_matrix_for_tiles", reference)
            slow_cutoffs, slow = landing_outcome(case)
        assert reference.calls, "the reference builds tile matrices"
        assert fast_cutoffs == slow_cutoffs
        if isinstance(slow, Exception):
            assert type(fast) is type(slow) and str(fast) == str(slow)
            continue
        pd.testing.assert_frame_equal(fast.results, slow.results, check_exact=True)
        for name in fast.results.columns[1:]:
            assert (fast.results[name].to_numpy().view(np.int64) == slow.results[name].to_numpy().view(np.int64)).all()
        assert (fast.thresholds, fast.warnings) == (slow.thresholds, slow.warnings)


def test_replaced_tile_step_takes_the_matrices(figures, monkeypatch):
    # A step of the tile module replaced there is what the study reads.
    steps = Spy(tiles.get_count_matrix)
    monkeypatch.setattr(tiles, "get_count_matrix", steps)
    result = landing([0], count_data=landing_counts(), parameters=params(3600, 600, 0))
    assert len(steps.calls) == 1
    assert result.results.iloc[:, 1].tolist() == [0, 0, 0, 0, 0, 0, 0.9, 0.996, 0.998, 1.0]


# --- Several threads ------------------------------------------------------------

FIRST_CHARTS_FROM_THREADS = """
import threading
import pandas as pd
from tidewell.feature_job_analysis import plots

results = pd.DataFrame({"blind_spot": [60, 120], "pct_late_data": [0.5, 0.0]})
start = threading.Barrier(4)
drawn = []

def work():
    start.wait()
    drawn.append(plots.generate_late_data_per_blind_spot(results, 120, 3600, 0, None, False, False, 5e-05))

threads = [threading.Thread(target=work) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert len(drawn) == 4
print("done")
"""


def test_first_charts_of_a_process_drawn_from_several_threads(fresh_interpreters):
    # The first charts of a fresh interpreter, from four threads at once, in
    # several interpreters at once.
    fresh_interpreters(FIRST_CHARTS_FROM_THREADS)
