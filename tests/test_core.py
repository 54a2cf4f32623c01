import asyncio
import math

import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import core, tiles
from tidewell.feature_job_analysis.schema import (
    AnalysisParameters,
    AnalysisResult,
    FeatureJobSetting,
    MissingJobsInfo,
)

S = 1_000_000_000
NO_EVENTS = "There are no events to analyse for the feature cutoff at"
TOO_HIGH = "job_time_modulo_frequency cannot be higher than frequency"


def params(frequency=3600, granularity=60, reading_at=0, job_time=0, blind_spot_buffer=0):
    return AnalysisParameters(
        event_table_name="events", creation_date_column="created_at", event_timestamp_column="event_at",
        blind_spot_buffer=blind_spot_buffer, job_time_buffer=granularity, frequency=frequency,
        granularity=granularity, reading_at=reading_at, job_time_modulo_frequency=job_time,
    )


def table(rows):
    """A count table from (EVENT_INDEX, CREATION_INDEX, COUNTS) rows."""
    return pd.DataFrame(rows, columns=["EVENT_INDEX", "CREATION_INDEX", "COUNTS"]).astype("int64")


def info(affected_jobs=(5,), affected=None, late_jobs=None, late=None, after=()):
    return MissingJobsInfo(
        normal_age_max=0.0, jobs_after_missing_jobs_index=np.array(after, dtype=np.int64),
        affected_jobs_index=np.array(affected_jobs, dtype=np.int64),
        late_job_index=None if late_jobs is None else np.array(late_jobs, dtype=np.int64),
        late_event_index=None if late is None else pd.Series(late, dtype="int64"),
        affected_event_index=None if affected is None else pd.Series(affected, dtype="int64"),
    )


class Dataset:
    event_table_name = "events"
    creation_date_column = "created_at"
    event_timestamp_column = "event_at"


def stats_map(w=3600, ends=1234.567, ends_wo_late=1000.0, late_jobs=(), after=(), missing=0):
    return {
        "job_frequency": {"best_estimate": w, "confidence": "high"},
        "job_time_modulo_frequency": {"starts": 0.0, "ends": ends, "ends_wo_late": ends_wo_late,
                                      "job_at_end_of_cycle": False},
        "late_jobs": list(late_jobs),
        "jobs_after_missing_jobs": list(after),
        "missing_jobs_count": missing,
    }


class Calls:
    """A stand-in collaborator that records its calls and answers `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(*args, **kwargs) if callable(self.result) else self.result


@pytest.fixture
def no_chart(monkeypatch):
    """The late-data chart replaced by a recorder (drawing is not under test)."""
    chart = Calls(([], "png"))
    monkeypatch.setattr(core, "generate_late_data_per_blind_spot", chart)
    return chart


def per_candidate(monkeypatch):
    """Makes the search and the backtest build one tile matrix per cutoff,
    through the tile module's own function: the reference path."""
    spy = Calls(lambda **kw: tiles.get_matrix_for_tiles(**kw))
    monkeypatch.setattr(core, "get_matrix_for_tiles", spy)
    return spy


# --- Analysis parameters -------------------------------------------------------


@pytest.mark.parametrize("w, min_period, anchor, buffer, bs_buffer, expected", [
    (3600, 60, 1234.567, "auto", 5, (3600, 60, 60, 1295, 35, 0)),
    (3600, 5000, 1234.567, "auto", 100, (7200, 60, 60, 1295, 35, 60)),
    (600, 1800, 595.25, "auto", 45, (1800, 30, 30, 26, 26, 30)),
    (86400, 60, 86000.5, 900, 3700, (86400, 600, 900, 501, 501, 3600)),
    (10, 60, 7.25, "auto", 5, (60, 1, 1, 9, 0, 5)),
    (3600, 60, 1234.0, 0, -5, (3600, 60, 0, 1234, 34, -60)),
    # The ceiling reaches the period itself: the job time is the period's start.
    (3600, 60, 3539.5, "auto", 0, (3600, 60, 60, 0, 0, 0)),
    (3600, 60, 3539.5, 60, 0, (3600, 60, 60, 0, 0, 0)),
])
def test_analysis_parameters(w, min_period, anchor, buffer, bs_buffer, expected):
    p = core.get_analysis_parameters(
        exclude_late_job=False, min_featurejob_period=min_period, blind_spot_buffer_setting=bs_buffer,
        job_time_buffer_setting=buffer, stats_on_wh_jobs=stats_map(w=w, ends=anchor), event_dataset=Dataset())
    got = (p.frequency, p.granularity, p.job_time_buffer, p.job_time_modulo_frequency, p.reading_at,
           p.blind_spot_buffer)
    assert got == expected
    assert all(type(v) is int for v in got)
    assert (p.event_table_name, p.creation_date_column, p.event_timestamp_column) == (
        "events", "created_at", "event_at")


@pytest.mark.parametrize("w, min_period, frequency, granularity", [
    # each step of the table, on periods it divides, at and just past its bound
    (60, 60, 60, 1), (62, 60, 62, 2), (1800, 1, 1800, 30), (1860, 1, 1860, 60), (18000, 1, 18000, 60),
    (18300, 1, 18300, 300), (43200, 1, 43200, 300), (43800, 1, 43800, 600), (86400, 1, 86400, 600),
    (88200, 1, 88200, 1800), (3600, 3600, 3600, 60), (3600, 3601, 7200, 60), (600, 1800, 1800, 30),
    # a period the table's step does not divide gets the greatest common divisor of the two
    (61, 60, 61, 1), (1801, 1, 1801, 1), (18001, 1, 18001, 1), (43201, 1, 43201, 1), (86401, 1, 86401, 1),
    (86399, 1, 86399, 1), (86403, 1, 86403, 3), (21601, 1, 21601, 1), (21630, 1, 21630, 30),
    (35, 250, 280, 5),
])
def test_frequency_and_granularity(w, min_period, frequency, granularity):
    p = core.get_analysis_parameters(False, min_period, 0, "auto", stats_map(w=w, ends=0.0), Dataset())
    assert (p.frequency, p.granularity) == (frequency, granularity)
    assert p.frequency % p.granularity == 0 and 0 <= p.reading_at < p.granularity


@pytest.mark.parametrize("flag, anchor", [(True, 1000.0), ("yes", 1000.0), (False, 1234.567), (0, 1234.567)])
def test_late_jobs_choose_the_window_end(flag, anchor):
    p = core.get_analysis_parameters(flag, 60, 0, 0, stats_map(), Dataset())
    assert p.job_time_modulo_frequency == math.ceil(anchor)


def test_job_time_stays_within_one_warehouse_period():
    p = core.get_analysis_parameters(False, 1800, 0, "auto", stats_map(w=600, ends=599.0), Dataset())
    assert p.frequency == 1800 and 0 <= p.job_time_modulo_frequency <= 600


@pytest.mark.parametrize("change, error, name", [
    ({"min_featurejob_period": True}, TypeError, "min_featurejob_period"),
    ({"min_featurejob_period": 60.0}, TypeError, "min_featurejob_period"),
    ({"blind_spot_buffer_setting": np.int64(5)}, TypeError, "blind_spot_buffer_setting"),
    ({"stats_on_wh_jobs": None}, TypeError, "stats_on_wh_jobs"),
    ({"job_time_buffer_setting": 30.0}, TypeError, "job_time_buffer"),
    ({"job_time_buffer_setting": "manual"}, TypeError, None),
    ({"stats_on_wh_jobs": {}}, KeyError, "job_frequency"),
    ({"event_dataset": object()}, AttributeError, "event_table_name"),
])
def test_analysis_parameters_refusals(change, error, name):
    kwargs = dict(exclude_late_job=False, min_featurejob_period=60, blind_spot_buffer_setting=0,
                  job_time_buffer_setting="auto", stats_on_wh_jobs=stats_map(), event_dataset=Dataset())
    kwargs.update(change)
    with pytest.raises(error) as caught:
        core.get_analysis_parameters(**kwargs)
    if name:
        assert name in str(caught.value)


# --- Jobs affected by missing jobs ------------------------------------------------


def test_affected_jobs_worked_example():
    job = 1000 * 60 * S
    stats = stats_map(after=[job])
    data = table([(990, 995, 1), (994, 995, 1), (980, 1000, 1), (999, 1000, 1), (1001, 1005, 1)])
    mi = core.find_jobs_affected_by_missing(stats_on_wh_jobs=stats, analysis_parameters=params(),
                                             count_data=data)
    assert data["record_age"].tolist() == [300, 60, 1200, 60, 240]
    assert data["record_age"].dtype == np.int64
    assert mi.normal_age_max == 300.0
    assert mi.jobs_after_missing_jobs_index.tolist() == [1000]
    assert mi.affected_jobs_index.tolist() == [1000]
    assert mi.affected_event_index.tolist() == [980, 999]
    assert mi.affected_event_index.index.tolist() == [2, 3]
    assert stats["affected_jobs"] == [job] and type(stats["affected_jobs"][0]) is int
    assert mi.late_job_index is None and mi.late_event_index is None


def test_late_jobs_and_shared_granules():
    # Two jobs after missing jobs in granule 1000 are both kept; a late job in
    # granule 995 marks the rows it created.
    stats = stats_map(late_jobs=[995 * 60 * S + 5 * S], after=[1000 * 60 * S, 1000 * 60 * S + 30 * S])
    data = table([(990, 995, 1), (994, 995, 1), (980, 1000, 1), (1001, 1005, 1)])
    mi = core.find_jobs_affected_by_missing(stats, params(), data)
    assert mi.late_job_index.tolist() == [995]
    assert mi.late_event_index.tolist() == [990, 994] and mi.late_event_index.index.tolist() == [0, 1]
    assert len(stats["affected_jobs"]) == 2


@pytest.mark.parametrize("rows, after, normal, affected", [
    # No jobs after missing jobs: the largest age of the whole table.
    ([(990, 995, 1), (980, 1000, 1)], [], 1200.0, []),
    # Every row after a missing job: no normal age, nothing affected.
    ([(980, 1000, 1), (999, 1000, 1)], [1000], math.nan, []),
    # As old as the normal maximum is not older.
    ([(990, 995, 1), (995, 1000, 1)], [1000], 300.0, []),
    ([(990, 995, 1), (994, 1000, 1)], [1000], 300.0, [1000]),
    ([], [1000], math.nan, []),
])
def test_affected_jobs_edges(rows, after, normal, affected):
    stats = stats_map(after=[i * 60 * S for i in after])
    mi = core.find_jobs_affected_by_missing(stats, params(), table(rows))
    assert (math.isnan(mi.normal_age_max) and math.isnan(normal)) or mi.normal_age_max == normal
    assert mi.affected_jobs_index.tolist() == affected
    assert (mi.affected_event_index is None) == (not affected)
    assert len(stats["affected_jobs"]) == len(affected)


@pytest.mark.parametrize("dtype", ["int64", "int32"])
@pytest.mark.parametrize("seed", range(3))
def test_affected_jobs_against_pandas(dtype, seed):
    # The normal maximum and the affected jobs as the table operations give them.
    rng = np.random.default_rng(seed)
    for _ in range(20):
        events = np.sort(rng.integers(900, 1000, int(rng.integers(0, 40))))
        data = table(np.column_stack([events, events + rng.integers(-2, 30, len(events)),
                                      np.ones(len(events), dtype=np.int64)])).astype(dtype)
        created = data["CREATION_INDEX"].unique()
        after = sorted(rng.choice(created, min(len(created), int(rng.integers(0, 4))), replace=False).tolist())
        mi = core.find_jobs_affected_by_missing(stats_map(after=[int(i) * 60 * S for i in after]), params(), data)
        ages, outside = data["record_age"], ~data["CREATION_INDEX"].isin(after)
        normal = ages[outside].max()
        assert (math.isnan(normal) and math.isnan(mi.normal_age_max)) or mi.normal_age_max == normal
        older = ~outside & (ages > normal * 1)
        assert mi.affected_jobs_index.tolist() == data["CREATION_INDEX"][older].unique().tolist()


def test_affected_job_flags_shorter_than_the_jobs(monkeypatch):
    # A replaced date converter that drops a job: the flags are read within
    # their own length, and the job without one is refused as NumPy would.
    convert = core.convert_dates_to_index
    monkeypatch.setattr(core, "convert_dates_to_index", lambda dates, g, r: convert(dates, g, r)[:1])
    stats = stats_map(after=[1000 * 60 * S, 1001 * 60 * S])
    data = table([(990, 995, 1), (980, 1000, 1)])
    with pytest.raises(IndexError, match="^index 1 is out of bounds for axis 0 with size 1$"):
        core.find_jobs_affected_by_missing(stats, params(), data)


def test_record_age_refuses_to_wrap():
    data = table([(-(2**62), 2**62, 1)])
    with pytest.raises(OverflowError):
        core.find_jobs_affected_by_missing(stats_map(), params(), data)


def test_affected_jobs_want_a_plain_map():
    with pytest.raises(TypeError, match="stats_on_wh_jobs"):
        core.find_jobs_affected_by_missing(dict_subclass(stats_map()), params(), table([]))


class dict_subclass(dict):
    pass


# --- Blind spot search --------------------------------------------------------------

# Granules of 60 s, tiles of 120 s, job time 0: tiles start at odd granules
# for the blind spot 60 and at even ones for 120.  Events 10 to 17, each
# created one granule later, and two records of granule 12 created three
# granules later.
SMALL = sorted([(e, e + 1, 1) for e in range(10, 18)] + [(12, 15, 2)])


@pytest.mark.parametrize("path", ["native", "per_candidate"])
def test_small_search(path, no_chart, monkeypatch):
    if path == "per_candidate":
        per_candidate(monkeypatch)
    ap = params(frequency=120)
    result = core.run_search_optimal_blind_spot(0, 120, 0.3, ap, info(), table(SMALL))
    # Blind spot 60: the tiles at 9 and 17 are incomplete; of the 8 records
    # left, 6 are in by column 2 (60 + 120 s) and all by column 4.  Blind spot
    # 120: all 10 records, all in by column 3.
    assert result.results["blind_spot"].tolist() == [60, 120, 180]
    assert result.results["pct_late_data"].tolist() == [0.25, 0.0, 0.0]
    assert result.results.index.tolist() == [0, 2, 1]
    assert result.results["blind_spot"].dtype == object
    assert all(type(v) is int for v in result.results["blind_spot"])
    assert (result.optimal_blind_spot, result.pct_late_data) == (60, 0.25)
    assert type(result.optimal_blind_spot) is int
    assert result.warnings == [] and result.plot == "png"
    kwargs = no_chart.calls[0][1]
    assert kwargs["results"] is result.results and kwargs["optimal_blind_spot"] == 60
    assert kwargs["frequency"] == 120 and kwargs["job_time_modulo_frequency"] == 0
    assert kwargs["late_data_allowance"] == 0.3 and type(kwargs["late_data_allowance"]) is float
    tighter = core.run_search_optimal_blind_spot(0, 120, 0.1, ap, info(), table(SMALL))
    assert (tighter.optimal_blind_spot, tighter.pct_late_data) == (120, 0.0)


def test_search_draws_its_chart(monkeypatch):
    result = core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=120), info(), table(SMALL))
    assert result.thresholds[:2] == [(70.0, 60), (99.5, 120)] and result.thresholds[-1] == (100.0, 120)
    assert isinstance(result.plot, str) and len(result.plot) > 100


def test_search_calls_one_matrix_per_cutoff(no_chart, monkeypatch):
    # Job time 300 of 3600 at 60 s: sixty candidates; a matrix of 130 columns
    # for the candidate 60 gives the rows 60 (column 60) and 3660 (column 120).
    def matrix(**kw):
        columns = 130 if kw["cutoff"] == {"minute": 4, "second": 0} else 60
        counts = np.zeros((1, columns), dtype=np.int64)
        if columns == 130:
            counts[0, [59, 60, 61, 119, 129]] = [1, 2, 3, 4, 10]
        else:
            counts[0, 59] = 1
        return counts, np.array([7])
    spy = Calls(matrix)
    monkeypatch.setattr(core, "get_matrix_for_tiles", spy)
    missing, flags = info(), (1, "")
    ap = params()
    result = core.run_search_optimal_blind_spot(300, 3600, 0.0, ap, missing, table(SMALL), *flags)
    cutoffs = [kw["cutoff"]["minute"] * 60 + kw["cutoff"]["second"] for _, kw in spy.calls]
    assert len(cutoffs) == 60
    assert (cutoffs[0], cutoffs[4], cutoffs[5], cutoffs[-1]) == (240, 0, 3540, 300)
    args, kwargs = spy.calls[0]
    assert args == () and kwargs["analysis_parameters"] is ap and kwargs["missing_jobs_info"] is missing
    assert kwargs["exclude_event_affected_by_missing_jobs"] == 1
    assert kwargs["exclude_event_affected_by_late_jobs"] == ""
    rows = dict(zip(result.results["blind_spot"], result.results["pct_late_data"]))
    assert rows == {60: 1 - 3 / 20, 3660: 1 - 10 / 20, 3720: 0.0}
    assert result.results.index.tolist() == [0, 1, 2]


def test_early_return_when_no_job_was_affected(monkeypatch):
    log = Calls()
    monkeypatch.setattr(core, "logger", type("L", (), {"info": log})())
    # Not even the job time is examined on this path.
    assert core.run_search_optimal_blind_spot(
        7200, 3600, 0.0, params(), info(affected_jobs=()), table([]), True) is None
    assert log.calls == [(("NO JOBS have been found abnormal.",), {})]


def test_unaffected_search_runs_without_the_flag(no_chart):
    result = core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=120), info(affected_jobs=()),
                                                table(SMALL))
    assert result.optimal_blind_spot == 60


@pytest.mark.parametrize("job_time, warned", [(3540, False), (3545, True)])
def test_job_time_rounding(job_time, warned, no_chart):
    data = table([(e, e + 1, 1) for e in range(0, 600)])
    result = core.run_search_optimal_blind_spot(job_time, 3600, 0.0, params(), info(), data)
    assert len(result.warnings) == warned
    assert no_chart.calls[0][1]["job_time_modulo_frequency"] == 3540


@pytest.mark.parametrize("job_time, frequency, granularity, reading_at", [
    (3600, 3600, 60, 0), (3650, 3600, 60, 0), (3630, 3600, 60, 30),
])
def test_job_time_at_or_beyond_the_period(job_time, frequency, granularity, reading_at, no_chart):
    with pytest.raises(ValueError, match=TOO_HIGH):
        core.run_search_optimal_blind_spot(job_time, frequency, 0.0, params(frequency, granularity, reading_at),
                                           info(), table(SMALL))


def test_terminal_row_after_the_last_late_share(no_chart, monkeypatch):
    # A record three granules late lies one column beyond the last column
    # that either candidate reads, so the largest blind spot still misses it
    # and a row without late data is appended.
    rows = sorted([(e, e, 1) for e in range(10, 30)] + [(11, 14, 1)])
    result = core.run_search_optimal_blind_spot(0, 120, 0.0, params(frequency=120), info(), table(rows))
    assert result.results["blind_spot"].tolist() == [60, 120, 180]
    assert result.results["pct_late_data"].iloc[-2] == 1 - 20 / 21
    assert result.results["pct_late_data"].iloc[-1] == 0.0
    assert result.results.index.tolist() == list(range(len(result.results)))
    assert result.results["blind_spot"].iloc[-1] == result.results["blind_spot"].iloc[-2] + 60


def test_single_row_when_no_delay_reaches_a_period(no_chart):
    rows = [(e, e, 1) for e in range(0, 300)]
    result = core.run_search_optimal_blind_spot(0, 3600, 0.0, params(), info(), table(rows))
    assert result.results["blind_spot"].tolist() == [60] and result.results["pct_late_data"].tolist() == [0.0]
    assert (result.optimal_blind_spot, result.pct_late_data) == (60, 0.0)


@pytest.mark.parametrize("name, value", [
    ("job_time_modulo_frequency", True), ("job_time_modulo_frequency", 0.0), ("frequency", np.int64(3600)),
])
def test_search_integer_arguments_are_exact(name, value):
    kwargs = dict(job_time_modulo_frequency=0, frequency=3600, late_data_allowance=0.0,
                  analysis_parameters=params(), missing_jobs_info=info(), count_data=table(SMALL))
    kwargs[name] = value
    with pytest.raises(TypeError, match=name):
        core.run_search_optimal_blind_spot(**kwargs)


def test_search_allowance_is_converted_first():
    with pytest.raises(TypeError, match="must be real number"):
        core.run_search_optimal_blind_spot(True, 3600, "0", params(), info(), table(SMALL))


# --- The one-pass search against one matrix per candidate ---------------------------


def random_case(rng):
    """A count table with random grid, period, job time, delays (beyond a
    period too), tiles cut at both ends, duplicates and exclusions."""
    g = int(rng.choice([1, 5, 30, 60]))
    p = int(rng.integers(1, 13))
    frequency = p * g
    reading_at = int(rng.integers(0, g))
    job_time = int(rng.integers(0, frequency))
    start = int(rng.integers(-50, 10**6))
    events = rng.integers(start, start + int(rng.integers(1, 9 * p + 3)), int(rng.integers(1, 250)))
    if rng.random() < 0.9:  # now and then out of order, as no table should come
        events = np.sort(events)
    delays = rng.integers(-1, int(rng.integers(1, 4 * p + 3)), len(events))
    data = table(np.column_stack([events, events + delays, rng.integers(0, 30, len(events))]))
    if rng.random() < 0.1:  # counts of another integer type are left to the tile builder
        data["COUNTS"] = data["COUNTS"].astype("int32")
    missing = random_exclusions(rng, events, 4)
    # The parameters' own period, or a re-run with another one.
    ap = params(frequency=int(rng.choice([frequency, 3 * frequency])), granularity=g, reading_at=reading_at)
    flags = (bool(rng.random() < 0.5), bool(rng.random() < 0.5))
    return job_time, frequency, ap, missing, data, flags


def random_exclusions(rng, events, most):
    """Missing-jobs information leaving out up to `most` - 1 of the events as
    late and as affected (or none)."""
    pick = lambda: pd.Series(rng.choice(events, int(rng.integers(0, most))), dtype="int64")
    late = rng.random() < 0.5
    missing = MissingJobsInfo(
        normal_age_max=1.0, jobs_after_missing_jobs_index=np.array([], dtype=np.int64),
        affected_jobs_index=np.array([1]), late_job_index=np.array([1]) if late else None,
        late_event_index=pick() if late else None,
        affected_event_index=pick() if rng.random() < 0.7 else None)
    return missing


def outcome(call):
    try:
        return call()
    except (ValueError, OverflowError) as error:
        return error


def assert_same_search(fast, slow):
    """The same error, or the same results to the last bit."""
    if isinstance(slow, Exception):
        assert type(fast) is type(slow) and str(fast) == str(slow)
        return
    pd.testing.assert_frame_equal(fast.results, slow.results, check_exact=True)
    assert fast.results.index.tolist() == slow.results.index.tolist()
    assert (fast.results["pct_late_data"].to_numpy().view(np.int64)
            == slow.results["pct_late_data"].to_numpy().view(np.int64)).all()
    assert (fast.optimal_blind_spot, fast.pct_late_data) == (slow.optimal_blind_spot, slow.pct_late_data)


@pytest.mark.parametrize("seed", range(6))
def test_one_pass_search_equals_matrix_per_candidate(seed, no_chart, monkeypatch):
    rng = np.random.default_rng(seed)
    for _ in range(60):
        job_time, frequency, ap, missing, data, flags = random_case(rng)
        allowance = float(rng.choice([0.0, 0.01, 0.2]))
        args = (job_time, frequency, allowance, ap, missing, data, *flags)
        fast = outcome(lambda: core.run_search_optimal_blind_spot(*args))
        with monkeypatch.context() as m:
            spy = per_candidate(m)
            slow = outcome(lambda: core.run_search_optimal_blind_spot(*args))
        assert spy.calls, "the reference path builds matrices"
        assert_same_search(fast, slow)


def fine_grid_case(rng):
    """A table on a grid much finer than its period, as a period the table's
    step does not divide gives: hundreds of phases, loads at one phase each
    period (a few granules early or late), records waiting one or two loads,
    and the table cut anywhere, so that the end tiles hold many rows."""
    g = int(rng.choice([1, 2, 3]))
    p = int(rng.integers(97, 400))
    frequency = p * g
    reading_at = int(rng.integers(0, g))
    job_time = reading_at + g * int(rng.integers(0, p))
    load = int(rng.integers(0, p))
    start = int(rng.integers(10**8, 10**9))
    span = int(rng.integers(1, 2 * p) if rng.random() < 0.2 else rng.integers(2 * p, 6 * p))
    events = np.sort(rng.integers(start, start + span, int(rng.integers(1, 1500))))
    if rng.random() < 0.1:
        events[rng.integers(0, len(events), 3)] = events[0] - int(rng.integers(1, 2 * p))
    waits = (rng.random(len(events)) < 0.2).astype(np.int64) + (rng.random(len(events)) < 0.05)
    creation = events + (load - events) % p + p * waits + rng.integers(-3, 4, len(events))
    counts = rng.integers(0 if rng.random() < 0.3 else 1, 50, len(events))
    data = table(np.column_stack([events, creation, counts]))
    missing = random_exclusions(rng, events, 30)
    flags = (bool(rng.random() < 0.5), bool(rng.random() < 0.5))
    return job_time, frequency, params(frequency=frequency, granularity=g, reading_at=reading_at), missing, data, flags


@pytest.mark.parametrize("seed", range(3))
def test_one_pass_search_on_fine_grids_equals_matrix_per_candidate(seed, no_chart, monkeypatch):
    rng = np.random.default_rng(200 + seed)
    for _ in range(6):
        job_time, frequency, ap, missing, data, flags = fine_grid_case(rng)
        args = (job_time, frequency, float(rng.choice([0.0, 0.01, 0.2])), ap, missing, data, *flags)
        fast = outcome(lambda: core.run_search_optimal_blind_spot(*args))
        with monkeypatch.context() as m:
            per_candidate(m)
            slow = outcome(lambda: core.run_search_optimal_blind_spot(*args))
        assert_same_search(fast, slow)


@pytest.mark.parametrize("seed", range(4))
def test_one_pass_backtest_equals_tile_matrix(seed, monkeypatch, capsys):
    monkeypatch.setattr(core, "generate_backtest_plot", Calls("png"))
    rng = np.random.default_rng(100 + seed)
    for _ in range(60):
        job_time, frequency, ap, _, data, _ = random_case(rng)
        blind_spot = int(rng.integers(-frequency, 3 * frequency + 1))
        setting = FeatureJobSetting(period=frequency, offset=job_time, blind_spot=blind_spot,
                                    feature_cutoff_modulo_frequency=0)
        fast = outcome(lambda: core.run_backtest(setting, ap, None, data))
        with monkeypatch.context() as m:
            spy = per_candidate(m)
            slow = outcome(lambda: core.run_backtest(setting, ap, None, data))
        assert spy.calls
        if isinstance(slow, Exception):
            assert type(fast) is type(slow) and str(fast) == str(slow)
            continue
        pd.testing.assert_frame_equal(fast.results, slow.results, check_exact=True)
        assert (fast.job_with_issues_count, fast.plot, fast.warnings) == (
            slow.job_with_issues_count, slow.plot, slow.warnings)


def test_caller_matrix_function_is_honoured(no_chart, monkeypatch):
    spy = per_candidate(monkeypatch)
    core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=120), info(), table(SMALL))
    assert len(spy.calls) == 2


def test_replaced_tile_step_takes_the_matrix_path(no_chart, monkeypatch):
    # The tile module's own steps, replaced there, are what the search reads.
    steps = Calls(lambda *a: tiles_steps(*a))
    tiles_steps = tiles.get_count_data_for_tiles
    monkeypatch.setattr(tiles, "get_count_data_for_tiles", steps)
    core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=120), info(), table(SMALL))
    assert len(steps.calls) == 2


# --- Faults mended -----------------------------------------------------------------


def test_search_tiles_by_the_period_studied(no_chart, monkeypatch):
    # A re-run with a period of 120 s on an analysis of 3600 s: the tiles are
    # of 120 s, so the result is that of an analysis of 120 s.
    spy = per_candidate(monkeypatch)
    rerun = core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=3600), info(), table(SMALL))
    assert {kw["analysis_parameters"].frequency for _, kw in spy.calls} == {120}
    own = core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=120), info(), table(SMALL))
    pd.testing.assert_frame_equal(rerun.results, own.results)
    monkeypatch.undo()
    fast = core.run_search_optimal_blind_spot(0, 120, 0.3, params(frequency=3600), info(), table(SMALL))
    pd.testing.assert_frame_equal(fast.results, own.results)


def test_backtest_tiles_by_the_setting_period(monkeypatch, capsys):
    spy = per_candidate(monkeypatch)
    setting = FeatureJobSetting(period=120, offset=0, blind_spot=60, feature_cutoff_modulo_frequency=0)
    ap = params(frequency=3600)
    rerun = core.run_backtest(setting, ap, None, table(SMALL))
    assert spy.calls[0][1]["analysis_parameters"].frequency == 120
    assert ap.frequency == 3600
    own = core.run_backtest(setting, params(frequency=120), None, table(SMALL))
    pd.testing.assert_frame_equal(rerun.results, own.results)


@pytest.mark.parametrize("job_time, allowance, message", [
    (-60, 0.0, "job_time_modulo_frequency cannot be negative"),
    (0, -0.01, "late_data_allowance cannot be negative"),
    (0, math.nan, "late_data_allowance cannot be negative"),
])
def test_search_refuses_negative_values(job_time, allowance, message, no_chart):
    with pytest.raises(ValueError, match=message):
        core.run_search_optimal_blind_spot(job_time, 120, allowance, params(frequency=120), info(), table(SMALL))


@pytest.mark.parametrize("offset, blind_spot, message", [
    (-60, 60, "offset of feature_job_setting cannot be negative"),
    (0, -180, "blind_spot \\+ period of feature_job_setting cannot be negative"),
])
def test_backtest_refuses_negative_values(offset, blind_spot, message):
    setting = FeatureJobSetting(period=120, offset=offset, blind_spot=blind_spot, feature_cutoff_modulo_frequency=0)
    with pytest.raises(ValueError, match=message):
        core.run_backtest(setting, params(frequency=120), None, table(SMALL))


def test_negative_blind_spot_within_a_period_is_allowed(capsys):
    setting = FeatureJobSetting(period=120, offset=0, blind_spot=-60, feature_cutoff_modulo_frequency=0)
    result = core.run_backtest(setting, params(frequency=120), None, table(SMALL))
    assert result.job_with_issues_count == len(result.results)


@pytest.mark.parametrize("path", ["native", "per_candidate"])
@pytest.mark.parametrize("rows, flags, missing", [
    ([], (False, False), info()),
    (SMALL, (True, False), info(affected=[e for e, _, _ in SMALL])),
    (SMALL, (True, True), info(affected=list(range(10, 14)), late_jobs=[1], late=list(range(14, 18)))),
    # One tile, incomplete at both ends.
    ([(11, 12, 5)], (False, False), info()),
    # Records only in tiles found incomplete, or none counted.
    ([(e, e, 0) for e in range(10, 18)], (False, False), info()),
])
def test_search_without_events(path, rows, flags, missing, no_chart, monkeypatch):
    if path == "per_candidate":
        per_candidate(monkeypatch)
    with pytest.raises(ValueError, match=NO_EVENTS):
        core.run_search_optimal_blind_spot(0, 120, 0.0, params(frequency=120), missing, table(rows), *flags)
    assert not no_chart.calls


@pytest.mark.parametrize("path", ["native", "per_candidate"])
@pytest.mark.parametrize("rows", [[], [(11, 12, 5)], [(e, e, 0) for e in range(10, 18)]])
def test_backtest_without_events(path, rows, monkeypatch, capsys):
    if path == "per_candidate":
        per_candidate(monkeypatch)
    setting = FeatureJobSetting(period=120, offset=0, blind_spot=60, feature_cutoff_modulo_frequency=0)
    with pytest.raises(ValueError, match=NO_EVENTS):
        core.run_backtest(setting, params(frequency=120), None, table(rows))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("rows", [
    [(10, 11, 2**62), (11, 12, 2**62), (12, 13, 2**62)],
    # Counts of both signs whose magnitudes add up beyond 64 bits, near the
    # ends of the table and away from them.
    [(10, 11, 2**62), (11, 12, -2**62), (12, 13, 2**62), (13, 14, -2**62)],
    [(e, e + 1, 2**62 if e % 2 else -2**62) for e in range(10, 400)],
])
def test_counts_that_would_wrap_are_refused(rows, no_chart):
    with pytest.raises(OverflowError):
        core.run_search_optimal_blind_spot(0, 60, 0.0, params(frequency=60), info(), table(rows))


# --- Recommended setting -------------------------------------------------------------


@pytest.mark.parametrize("job_time, optimum, buffer, blind_spot, cutoff", [
    (300, 120, 60, 180, 120),
    (300, 3660, 0, 3660, 240),
    (30, 120, 0, 120, 3510),
    (300, 60, -120, -60, 360),
    (300, 3600, 0, 3600, 300),
    (0, 90, 0, 90, 3510),
])
def test_recommended_setting(job_time, optimum, buffer, blind_spot, cutoff):
    s = core.get_recommended_job_settings(frequency=3600, job_time_modulo_frequency=job_time,
                                          optimal_blind_spot=optimum, blind_spot_buffer=buffer)
    assert s.dict() == {"period": 3600, "offset": job_time, "blind_spot": blind_spot,
                        "feature_cutoff_modulo_frequency": cutoff}


@pytest.mark.parametrize("value", [120.0, np.int64(120), True])
def test_recommended_setting_integers_are_exact(value):
    with pytest.raises(TypeError, match="optimal_blind_spot"):
        core.get_recommended_job_settings(3600, 300, value, 0)


# --- Backtest --------------------------------------------------------------------------


def two_tiles():
    """Tiles of 3600 s at 60 s from granule 0: tile 0 with 100 records on
    time, tile 60 with 294 on time and 6 late (created in its 64th granule)."""
    return table([(0, 0, 100), (59, 59, 0), (60, 61, 294), (61, 123, 6), (119, 119, 0)])


def test_backtest_shares(monkeypatch, capsys):
    chart = Calls("png")
    monkeypatch.setattr(core, "generate_backtest_plot", chart)
    # Cutoff 0: the on-time columns are 0 to 61 ((120 + 3600) / 60 = 62).
    setting = FeatureJobSetting(period=3600, offset=120, blind_spot=120, feature_cutoff_modulo_frequency=0)
    result = core.run_backtest(setting, params(), None, two_tiles())
    r = result.results
    assert list(r.columns) == ["index", "job_date", "total_count", "count_on_time", "pct_late_data"]
    assert r.index.tolist() == [0, 60]
    assert r["index"].tolist() == [0, 60]
    assert r["total_count"].tolist() == [100, 300] and r["count_on_time"].tolist() == [100, 294]
    assert r["pct_late_data"].tolist() == [0.0, 1 - 294 / 300]
    assert r["job_date"].tolist() == [pd.Timestamp("1970-01-01 01:02:00"), pd.Timestamp("1970-01-01 02:02:00")]
    assert result.job_with_issues_count == 1 and type(result.job_with_issues_count) is int
    assert result.plot == "png" and result.warnings == []
    args = chart.calls[0][0]
    assert args[0] is r and args[1:4] == (3600, 120, 120)
    assert args[4] == 1 - 394 / 400 and args[5] == 0.5
    assert capsys.readouterr().out == ""


def test_backtest_all_on_time(monkeypatch, capsys):
    chart = Calls("png")
    monkeypatch.setattr(core, "generate_backtest_plot", chart)
    setting = FeatureJobSetting(period=3600, offset=60, blind_spot=3660, feature_cutoff_modulo_frequency=0)
    result = core.run_backtest(setting, params(), None, two_tiles())
    assert result.plot is None and result.job_with_issues_count == 0
    assert result.results["pct_late_data"].tolist() == [0.0, 0.0]
    assert not chart.calls
    assert capsys.readouterr().out == "The backtest found that all records would have been processed on time.\n"


def test_backtest_warnings_and_draws_its_chart(capsys):
    # Offset 150 rounds down to 120, blind spot 100 up to 120: cutoff 0.
    setting = FeatureJobSetting(period=3600, offset=150, blind_spot=100, feature_cutoff_modulo_frequency=0)
    result = core.run_backtest(setting, params(), None, two_tiles())
    assert [w.split(" ")[1] for w in result.warnings] == ["job_time_modulo_frequency", "blind_spot"]
    assert result.results["job_date"].iloc[0] == pd.Timestamp("1970-01-01 01:02:00")
    assert isinstance(result.plot, str) and len(result.plot) > 100


def test_backtest_job_date_example(capsys):
    # Cutoff 2400 s into each period: a tile starts at grid index 1000, and
    # its job runs at 1000 * 60 + 3600 + 180 s.
    setting = FeatureJobSetting(period=3600, offset=2580, blind_spot=180, feature_cutoff_modulo_frequency=0)
    data = table([(1000, 1000, 1), (1059, 1059, 1)])
    result = core.run_backtest(setting, params(), None, data)
    assert result.results["job_date"].tolist() == [pd.Timestamp("1970-01-01 17:43:00")]
    assert result.results["index"].tolist() == [1000]


def test_backtest_rounded_offset_at_the_period(capsys):
    log = Calls()
    with pytest.MonkeyPatch.context() as m:
        m.setattr(core, "logger", type("L", (), {"debug": log})())
        setting = FeatureJobSetting(period=3600, offset=3630, blind_spot=100, feature_cutoff_modulo_frequency=0)
        with pytest.raises(ValueError, match=TOO_HIGH):
            core.run_backtest(setting, params(reading_at=30), None, two_tiles())
    assert [c[0][0] for c in log.calls] == ["Running backtest"]
    assert log.calls[0][1]["extra"] == setting.dict()


def test_backtest_logs_its_cutoff(monkeypatch, capsys):
    log = Calls()
    monkeypatch.setattr(core, "logger", type("L", (), {"debug": log})())
    ap = params()
    setting = FeatureJobSetting(period=3600, offset=300, blind_spot=180, feature_cutoff_modulo_frequency=0)
    core.run_backtest(setting, ap, None, two_tiles())
    assert log.calls[1] == (("get_matrix_for_tiles",),
                            {"extra": {"cutoff": {"minute": 2, "second": 0}, "analysis_parameters": ap.dict()}})


# --- Analysis plots ------------------------------------------------------------------


@pytest.mark.parametrize("missing_count, affected, after, calls", [
    (0, [], [], ["intervals", "job_time"]),
    (2, [], [], ["intervals", "intervals", "job_time"]),
    (0, [], [1000], ["intervals", "job_time", "record_age"]),
    (1, [1000], [1000], ["intervals", "intervals", "job_time", "record_age"]),
])
def test_analysis_plots(missing_count, affected, after, calls, monkeypatch):
    seen = []

    def chart(name):
        def draw(**kw):
            seen.append((name, kw))
            return name
        return draw

    for attr, name in [("generate_wh_intervals_histogram", "intervals"),
                       ("generate_wh_job_time_modulo_frequency", "job_time"),
                       ("generate_affected_jobs_record_age", "record_age")]:
        monkeypatch.setattr(core, attr, chart(name))
    stats = {"missing_jobs_count": missing_count}
    result = AnalysisResult(stats_on_wh_jobs=stats, recommended_feature_job_setting=None,
                            blind_spot_search_result=None, event_landing_time_result=None, backtest_result=None)
    data, per_date, mi = table([]), pd.DataFrame(), info(affected_jobs=affected, after=after)
    plots = core.generate_plots(count_data=data, count_per_creation_date=per_date, missing_jobs_info=mi,
                                analysis_result=result)
    assert [name for name, _ in seen] == calls
    assert seen[0][1] == {"count_per_creation_date": per_date, "stats_on_wh_jobs": stats}
    if missing_count:
        assert seen[1][1]["exclude_missing_jobs"] is True
        assert plots.wh_intervals_exclude_missing_jobs_hist == "intervals"
    else:
        assert plots.wh_intervals_exclude_missing_jobs_hist is None
    assert plots.wh_job_time_modulo_frequency_hist == "job_time"
    assert plots.affected_jobs_record_age == ("record_age" if after else None)
    if after:
        assert seen[-1][1] == {"count_data": data, "missing_jobs_info": mi}


# --- Data preparation ----------------------------------------------------------------


class AsyncDataset(Dataset):
    """The two queries of an event dataset, answered from tables and logged."""

    def __init__(self, per_creation_date, count_data):
        self.per_creation_date, self.count_data, self.log = per_creation_date, count_data, []

    async def get_count_per_creation_date(self, **kwargs):
        self.log.append(("per_creation_date start", kwargs))
        await asyncio.sleep(0)
        self.log.append(("per_creation_date end", {}))
        return self.per_creation_date

    async def get_count_data(self, **kwargs):
        self.log.append(("count_data start", kwargs))
        await asyncio.sleep(0)
        self.log.append(("count_data end", {}))
        return self.count_data


def hourly_loads(hours=96, zone="+02:00"):
    """Loads every hour at 49:30 past the hour (UTC), written in `zone`."""
    start = pd.Timestamp("2024-03-01 00:49:30", tz="UTC")
    dates = [(start + pd.Timedelta(hours=h)).tz_convert(zone) for h in range(hours)]
    frame = pd.DataFrame({"CREATION_DATE": dates, "COUNT_PER_CREATION_DATE": 10})
    frame["job_interval"] = [math.nan] + [3600.0] * (hours - 1)
    return frame


PREPARE = dict(exclude_late_job=False, min_featurejob_period=60, blind_spot_buffer_setting=5,
               job_time_buffer_setting="auto", analysis_date=pd.Timestamp("2024-03-05"),
               analysis_start=pd.Timestamp("2024-03-01"))


def test_prepare_data():
    per_date = hourly_loads()
    counts = table([(100, 101, 3), (101, 101, 2)])
    dataset = AsyncDataset(per_date, counts)
    parameters, data, stats = asyncio.run(core.prepare_data(event_dataset=dataset, **PREPARE))

    # Job time 2970 + 60 s: the grid is offset by 30 s.
    assert (parameters.frequency, parameters.job_time_modulo_frequency, parameters.reading_at) == (3600, 3030, 30)
    assert [entry[0] for entry in dataset.log] == [
        "per_creation_date start", "per_creation_date end", "count_data start", "count_data end"]
    assert dataset.log[0][1] == {"analysis_date": PREPARE["analysis_date"],
                                 "analysis_start": PREPARE["analysis_start"]}
    query = dataset.log[2][1]
    assert (query["granularity_seconds"], query["reading_at"]) == (60, 30)
    assert type(query["granularity_seconds"]) is int and type(query["reading_at"]) is int

    # The tables are changed in place and kept, not copied.
    assert data.count_per_creation_date is per_date and data.count_data is counts
    assert list(per_date.columns) == ["CREATION_DATE", "COUNT_PER_CREATION_DATE", "job_interval",
                                      "job_time_modulo_frequency"]
    assert per_date["CREATION_DATE"].dt.tz is None
    assert per_date["CREATION_DATE"].iloc[0] == pd.Timestamp("2024-03-01 00:49:30")
    assert per_date["job_time_modulo_frequency"].tolist() == [2970.0] * 96
    assert list(counts.columns) == ["EVENT_INDEX", "CREATION_INDEX", "COUNTS", "record_age"]
    assert stats["affected_jobs"] == [] and stats["job_frequency"]["best_estimate"] == 3600
    assert data.missing_jobs_info.jobs_after_missing_jobs_index.tolist() == []


def test_prepare_data_keeps_naive_dates_and_returns_the_statistics_map(monkeypatch):
    per_date = hourly_loads(zone="UTC")
    per_date["CREATION_DATE"] = per_date["CREATION_DATE"].dt.tz_localize(None)
    before = per_date["CREATION_DATE"].copy()
    seen = []
    real = core.find_jobs_affected_by_missing

    def spy(**kwargs):
        seen.append(kwargs["stats_on_wh_jobs"])
        return real(**kwargs)

    monkeypatch.setattr(core, "find_jobs_affected_by_missing", spy)
    _, _, stats = asyncio.run(core.prepare_data(event_dataset=AsyncDataset(per_date, table([])), **PREPARE))
    assert per_date["CREATION_DATE"].equals(before)
    assert seen[0] is stats and "affected_jobs" in stats


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", [None, "UTC", "America/New_York"])
def test_prepare_data_makes_the_dates_naive_utc_nanoseconds(unit, zone):
    # What engines hand over: any resolution, naive or zoned.
    expected = asyncio.run(core.prepare_data(event_dataset=AsyncDataset(hourly_loads(), table([])), **PREPARE))
    per_date = hourly_loads(zone=zone or "UTC")
    dates = per_date["CREATION_DATE"].dt.as_unit(unit)
    per_date["CREATION_DATE"] = dates if zone else dates.dt.tz_localize(None)
    parameters, data, stats = asyncio.run(core.prepare_data(event_dataset=AsyncDataset(per_date, table([])),
                                                            **PREPARE))
    assert per_date["CREATION_DATE"].dtype == np.dtype("datetime64[ns]")
    assert per_date["CREATION_DATE"].iloc[0] == pd.Timestamp("2024-03-01 00:49:30")
    assert stats == expected[2] and parameters.dict() == expected[0].dict()
    pd.testing.assert_frame_equal(per_date, expected[1].count_per_creation_date)


@pytest.mark.parametrize("change, name", [
    ({"min_featurejob_period": True}, "min_featurejob_period"),
    ({"min_featurejob_period": 60.0}, "min_featurejob_period"),
    ({"blind_spot_buffer_setting": None}, "blind_spot_buffer_setting"),
])
def test_prepare_data_checks_on_the_call(change, name):
    dataset = AsyncDataset(hourly_loads(), table([]))
    with pytest.raises(TypeError, match=name):
        core.prepare_data(event_dataset=dataset, **{**PREPARE, **change})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'analysis_start'"):
        core.prepare_data(False, 60, 5, "auto", dataset, PREPARE["analysis_date"])
    assert dataset.log == []


def test_prepare_data_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(core.prepare_data)
    dataset = AsyncDataset(hourly_loads(), table([]))
    pending = core.prepare_data(event_dataset=dataset, **PREPARE)
    assert dataset.log == []  # nothing runs before it is awaited
    asyncio.run(pending)
    with pytest.raises(RuntimeError):
        asyncio.run(pending)


def test_prepare_data_failures_pass_through():
    class Failing(AsyncDataset):
        async def get_count_data(self, **kwargs):
            raise ConnectionError("warehouse gone")

    per_date = hourly_loads()
    with pytest.raises(ConnectionError, match="warehouse gone"):
        asyncio.run(core.prepare_data(event_dataset=Failing(per_date, None), **PREPARE))
    # What was changed before the failure stays changed.
    assert "job_time_modulo_frequency" in per_date.columns


@pytest.mark.parametrize("rows, error, message", [
    # Grid indices whose tile arithmetic leaves 64 bits.
    ([(2**62, 2**62 + 1, 1), (2**62 + 1, 2**62 + 2, 1)], OverflowError, "integer overflow"),
    # A record created a trillion granules late: refused before asking for
    # memory of that size.
    ([(e, e, 1) for e in range(10, 20)] + [(20, 10**12, 1)], MemoryError, "cannot be held in memory"),
    ([(10, 10**12, 1)] + [(e, e, 1) for e in range(11, 400)], MemoryError, "cannot be held in memory"),
])
def test_search_values_out_of_reach(rows, error, message, no_chart):
    with pytest.raises(error, match=message):
        core.run_search_optimal_blind_spot(0, 120, 0.0, params(frequency=120), info(), table(rows))


def test_search_period_beyond_64_bits(no_chart):
    with pytest.raises(OverflowError, match="frequency"):
        core.run_search_optimal_blind_spot(0, 2**64, 0.0, params(), info(), table(SMALL))
