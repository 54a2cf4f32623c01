import math
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import outlier, stats

# The benchmark's plain NumPy formulation of the candidate scoring and of the
# period search is the oracle of the native one.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))
from bench_stats import ROUNDED, best_estimate as numpy_best_estimate, true_value as numpy_true_value  # noqa: E402

S = 1_000_000_000
EPOCH = 1_704_067_200  # 2024-01-01 00:00:00 UTC


def table(seconds, seed=0):
    """A per-creation-date table from creation times in seconds."""
    ns = np.sort(np.round(np.asarray(seconds, dtype=float) * S).astype(np.int64))
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "CREATION_DATE": pd.to_datetime(ns),
            "COUNT_PER_CREATION_DATE": rng.integers(1, 500, len(ns)),
        }
    )
    df["job_interval"] = np.floor(df["CREATION_DATE"].diff().dt.total_seconds())
    return df


def loads(period, count, at, jitter=0.0, seed=0, drop=(), late=()):
    """Creation times of `count` loads every `period` seconds, `at` seconds into
    each cycle, with uniform jitter; some loads dropped, some delayed."""
    rng = np.random.default_rng(seed)
    t = EPOCH + np.arange(count) * period + at + rng.uniform(-jitter, jitter, count)
    if jitter:
        t = np.round(t)
    for i, delay in late:
        t[i] += delay
    return np.delete(t, list(drop))


# --- The statistics written with NumPy -----------------------------------------


def numpy_stats(df, P):
    """The statistics after the period search, with the late jobs taken from
    the rows the outlier test marked."""
    ns = df["CREATION_DATE"].values.view("int64")
    I, C = df.job_interval.values, df.COUNT_PER_CREATION_DATE.values
    T = ns / 1000000000
    cycle = T % P
    histo, _ = np.histogram(cycle, bins=10, range=(0, P))
    index = np.where(histo == histo.min())[0][-1]
    t = (P / 10) * ((9 - index) + 0.5)
    b = (T + t) % P
    n = len(b)
    mask = np.isin(b, outlier.find_ueda_outliers(b, 20 if n >= 42 else (n - 1) // 4))
    sb, eb = b[~mask].min(), b[~mask].max()
    starts = (sb + P) - t if sb < t else sb - t
    ends_wo_late = (eb + P) - t if eb < t else eb - t
    late_cycle = cycle[mask]
    if len(late_cycle):
        before = late_cycle[late_cycle < starts]
        ends = before.max() if len(before) else late_cycle.max()
    else:
        ends = ends_wo_late
    since = cycle - starts
    since[since < 0] += P
    after = np.nonzero(I[1:] > P + since[1:])[0] + 1
    missing = 0
    for i in after:
        missing += -1 + np.round(I[i] / P, 0)
    return {
        "job_interval": {
            "avg": np.sum(I[1:] * C[1:]) / np.sum(C[1:]),
            "median": np.median(I[1:]),
            "min": np.min(I[1:]),
            "max": np.max(I[1:]),
        },
        "job_time_modulo_frequency": {
            "starts": round(starts, 3),
            "ends": round(ends, 3),
            "ends_wo_late": round(ends_wo_late, 3),
            "job_at_end_of_cycle": bool(ends_wo_late < starts),
        },
        "jobs_count": len(np.unique(ns)),
        "late_jobs": ns[mask].tolist(),
        "missing_jobs_count": int(missing),
        "jobs_after_missing_jobs": ns[after].tolist(),
    }, cycle


TABLES = {
    "hourly, missing and late": (loads(3600, 672, 600, 3, drop=[50, 51, 300], late=[(100, 1500), (400, 2000)]), 3600),
    "quarter-hourly": (loads(900, 2688, 120, 4, seed=1, drop=[7], late=[(99, 400)]), 900),
    "minutes, one week": (loads(60, 10080, 20, 1, seed=2, drop=[5, 6, 7], late=[(500, 30)]), 60),
    "wraps past the cycle end": (
        np.where(np.random.default_rng(3).random(672) < 0.5, 3590.0, 3605.0)
        + loads(3600, 672, 0, 2, seed=3),
        3600,
    ),
    "non-round period, fractional seconds": (
        loads(3597, 600, 1000.123456789, 0, late=[(30, 900.5), (200, 1300.25), (410, 700.75)]),
        3597,
    ),
    "28 daily loads": (loads(86400, 28, 7200, 60, seed=4), 86400),
    "41 daily loads": (loads(86400, 41, 900, 5, seed=5, late=[(20, 7200)]), 86400),
    "42 daily loads": (loads(86400, 42, 900, 5, seed=5, late=[(20, 7200)]), 86400),
    "same second every day": (loads(86400, 30, 1234), 86400),
    "too short to tell": (loads(3600, 30, 1234), None),
}


@pytest.fixture(params=list(TABLES))
def case(request):
    seconds, period = TABLES[request.param]
    return table(seconds), period


def test_statistics_match_numpy(case):
    df, period = case
    before = df.copy()
    result, cycle = stats.get_stats_on_wh_jobs(df)
    pd.testing.assert_frame_equal(df, before)

    if period is None:  # 30 hours of loads: the rounded periods win
        period = result["job_frequency"]["best_estimate"]
    assert result["job_frequency"] == {"best_estimate": period, "confidence": "high"}
    expected, expected_cycle = numpy_stats(df, period)
    for key, value in expected.items():
        assert result[key] == value, key
    np.testing.assert_array_equal(cycle.values, expected_cycle)
    assert cycle.index.equals(df.index) and cycle is not df["CREATION_DATE"]
    ends = result["job_time_modulo_frequency"]
    for key in ("starts", "ends", "ends_wo_late"):
        assert 0 <= ends[key] <= period
    if not result["late_jobs"]:
        assert ends["ends"] == ends["ends_wo_late"]


def test_map_layout_and_types():
    df = table(loads(3600, 200, 600, 3, drop=[20], late=[(60, 1500)]))
    result, cycle = stats.get_stats_on_wh_jobs(df)
    assert list(result) == ["job_frequency", "job_interval", "job_time_modulo_frequency", "jobs_count", "late_jobs",
                            "missing_jobs_count", "jobs_after_missing_jobs"]
    assert list(result["job_frequency"]) == ["best_estimate", "confidence"]
    assert list(result["job_interval"]) == ["avg", "median", "min", "max"]
    assert list(result["job_time_modulo_frequency"]) == ["starts", "ends", "ends_wo_late", "job_at_end_of_cycle"]
    assert type(result["job_frequency"]["best_estimate"]) is int
    for value in [*result["job_interval"].values(), *list(result["job_time_modulo_frequency"].values())[:3]]:
        assert type(value) is np.float64
    assert type(result["job_time_modulo_frequency"]["job_at_end_of_cycle"]) is bool
    for key in ("jobs_count", "missing_jobs_count"):
        assert type(result[key]) is int
    for key in ("late_jobs", "jobs_after_missing_jobs"):
        assert type(result[key]) is list and all(type(v) is int for v in result[key])
    assert result["late_jobs"] and result["jobs_after_missing_jobs"]
    assert cycle.dtype == np.float64 and len(cycle) == len(df)


def test_hourly_window():
    df = table(loads(3600, 672, 600, 3, seed=8))
    result, _ = stats.get_stats_on_wh_jobs(df)
    window = result["job_time_modulo_frequency"]
    assert 595 <= window["starts"] <= 600 <= window["ends_wo_late"] <= 605
    assert window["job_at_end_of_cycle"] is False
    assert result["late_jobs"] == [] and result["missing_jobs_count"] == 0
    assert result["jobs_after_missing_jobs"] == []


def test_window_wrapping_past_the_cycle_end():
    df = table(TABLES["wraps past the cycle end"][0])
    window = stats.get_stats_on_wh_jobs(df)[0]["job_time_modulo_frequency"]
    assert window["starts"] > 3580 and window["ends_wo_late"] < 10
    assert window["job_at_end_of_cycle"] is True


def test_late_jobs_with_a_non_round_period():
    seconds, period = TABLES["non-round period, fractional seconds"]
    df = table(seconds)
    result, cycle = stats.get_stats_on_wh_jobs(df)
    assert result["job_frequency"]["best_estimate"] == period
    late = [int(round(s * S)) for s in (seconds[30], seconds[200], seconds[410])]
    assert result["late_jobs"] == late
    # Un-rotating the outliers and matching them against each row's time in
    # the cycle loses some of them here: the round trip changes last bits.
    ns = df["CREATION_DATE"].values.view("int64")
    T = ns / 1e9
    histo, _ = np.histogram(T % period, bins=10, range=(0, period))
    t = (period / 10) * ((9 - np.where(histo == histo.min())[0][-1]) + 0.5)
    b = (T + t) % period
    found = outlier.find_ueda_outliers(b, 20)
    unrotated = np.where(found < t, found + (period - t), found + -t)
    assert np.isin(T % period, unrotated).sum() < len(late)
    assert result["job_time_modulo_frequency"]["ends"] == round(max(cycle.values[np.isin(ns, late)]), 3)


def test_cycle_times_before_the_epoch():
    # times before 1970 fold to the same cycle times as NumPy's remainder,
    # a whole number of cycles to +0.0, not -0.0
    df = table(loads(3600, 200, 0) - 400 * 86400 - EPOCH)
    result, cycle = stats.get_stats_on_wh_jobs(df)
    assert result["job_frequency"]["best_estimate"] == 3600
    expected = df["CREATION_DATE"].values.view("int64") / 1e9 % 3600
    np.testing.assert_array_equal(cycle.values, expected)
    assert np.signbit(cycle.values).tolist() == np.signbit(expected).tolist()


@pytest.mark.parametrize(
    "late, expected_row",
    [
        ([(40, 1000), (100, 2100)], 100),  # one past the cycle boundary (before "starts"): it ends the window
        ([(40, 1000), (100, 600)], 40),  # all after "starts": the latest of them
    ],
)
def test_late_loads_set_the_end(late, expected_row):
    seconds = loads(3600, 300, 1800, 2, late=late)
    result, cycle = stats.get_stats_on_wh_jobs(table(seconds))
    window = result["job_time_modulo_frequency"]
    assert result["late_jobs"] == sorted(int(seconds[i] * S) for i, _ in late)
    assert window["ends"] == round(cycle.values[expected_row], 3)  # delays keep the row order
    assert 1795 <= window["starts"] <= window["ends_wo_late"] <= 1805


@pytest.mark.parametrize("gap, added", [(2.5, 1), (3.5, 3), (2.4, 1), (2.0, 1), (5.0, 4)])
def test_missing_jobs_count(gap, added):
    seconds = loads(3600, 200, 600)
    df = table(seconds)
    df.loc[100, "job_interval"] = gap * 3600
    result, _ = stats.get_stats_on_wh_jobs(df)
    assert result["jobs_after_missing_jobs"] == [int(seconds[100] * S)]
    assert result["missing_jobs_count"] == added


@pytest.mark.parametrize("order, added", [("ascending", 2 + 2), ("descending", 4 + 4)])
def test_missing_jobs_of_a_repeated_creation_date_read_its_first_row(order, added):
    # Two rows hold the creation date that follows a gap; both count, each
    # with the interval of the first row holding that date (the table in
    # ascending order is searched by bisection, any other by every row).
    seconds = loads(3600, 200, 600)
    df = table(np.insert(seconds, 101, seconds[100]))
    df.loc[100, "job_interval"] = 3 * 3600
    df.loc[101, "job_interval"] = 5 * 3600
    if order == "descending":
        df = df.iloc[::-1].reset_index(drop=True)
    result, _ = stats.get_stats_on_wh_jobs(df)
    assert result["jobs_after_missing_jobs"] == [int(seconds[100] * S)] * 2
    assert result["missing_jobs_count"] == added


@pytest.mark.parametrize("rows, expected_k", [(2, 0), (5, 1), (28, 6), (40, 9), (41, 10), (42, 20), (300, 20)])
def test_outlier_count_follows_the_table_size(monkeypatch, rows, expected_k):
    seen = []

    def spy(values, num_outliers):
        seen.append((len(values), num_outliers))
        return outlier.find_ueda_outliers(values, num_outliers)

    monkeypatch.setattr(stats, "find_ueda_outliers", spy)
    stats.get_stats_on_wh_jobs(table(loads(86400, rows, 3600, 300, seed=rows)))
    assert seen == [(rows, expected_k)]


def test_twenty_eight_daily_loads():
    result, _ = stats.get_stats_on_wh_jobs(table(loads(86400, 28, 7200, 60, seed=4)))
    assert result["job_frequency"]["best_estimate"] == 86400
    assert result["jobs_count"] == 28


def test_same_second_every_cycle_has_no_late_jobs():
    for count in (3, 30, 200):
        result, _ = stats.get_stats_on_wh_jobs(table(loads(86400, count, 1234)))
        assert result["job_frequency"]["best_estimate"] == 86400
        window = result["job_time_modulo_frequency"]
        assert result["late_jobs"] == []
        assert window["starts"] == window["ends"] == window["ends_wo_late"] == 1234
        assert window["job_at_end_of_cycle"] is False


def at_resolution(df, unit, zone=None):
    """The table with its creation dates at another resolution, and zoned."""
    df = df.copy()
    dates = df["CREATION_DATE"].dt.as_unit(unit)
    df["CREATION_DATE"] = dates.dt.tz_localize("UTC").dt.tz_convert(zone) if zone else dates
    return df


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("zone", [None, "UTC", "America/New_York", "Asia/Kolkata"])
def test_statistics_read_the_resolution_and_zone_of_the_dates(unit, zone):
    # Hourly loads in whole seconds, with late and missing ones, read as
    # the engines hand them over: the result of nanoseconds, naive UTC.
    df = table(loads(3600, 672, 600, 30, seed=3, drop=[100, 101], late=[(300, 1500)]))
    expected, expected_cycle = stats.get_stats_on_wh_jobs(df)
    assert expected["late_jobs"] and expected["jobs_after_missing_jobs"]
    other = at_resolution(df, unit, zone)
    result, cycle = stats.get_stats_on_wh_jobs(other)
    assert result == expected
    pd.testing.assert_series_equal(cycle, expected_cycle, check_names=False)
    guess = (np.median(df.job_interval[1:]), df.job_interval[1:].min())
    assert stats._search_frequency_best_estimate(*guess, other["CREATION_DATE"]) == (3600, "high")


def test_dates_beyond_the_nanosecond_range_are_refused():
    df = table(loads(3600, 100, 600, 3))
    seconds = df["CREATION_DATE"].values.view("int64") // S + 400 * 365 * 86400  # the year 2424
    df["CREATION_DATE"] = seconds.astype("datetime64[s]")
    with pytest.raises(OverflowError):
        stats.get_stats_on_wh_jobs(df)


@pytest.mark.parametrize("stamp", [1, 60])
@pytest.mark.parametrize("period", [300, 600, 1800, 3600, 7200, 21600, 43200, 86400])
def test_punctual_loads_keep_their_period(period, stamp):
    # Loads at the same time of each cycle, stamped in whole seconds or
    # whole minutes, some one stamp later than the others: a candidate that
    # divides the stamps' resolution folds them all onto one point, but it is
    # shorter than any interval between loads.
    rng = np.random.default_rng(period + stamp)
    count = 28 * 86400 // period
    t = EPOCH + np.arange(count) * period + (period // 3) // stamp * stamp + rng.integers(0, 2, count) * stamp
    result, _ = stats.get_stats_on_wh_jobs(table(t))
    assert result["job_frequency"] == {"best_estimate": period, "confidence": "high"}


def stamped(period, stamp, jitter, days=30, seed=0):
    """Creation times of loads a whole minute into each cycle give or take
    `jitter` seconds, stamped in whole `stamp` seconds (truncated), or to the
    nanosecond without a stamp."""
    rng = np.random.default_rng(seed)
    count = days * 86400 // period
    t = EPOCH + np.arange(count) * period + (period // 3) // 60 * 60 + rng.uniform(-jitter, jitter, count)
    return t if stamp is None else np.floor(t / stamp) * stamp


@pytest.mark.parametrize("stamp, jitter", [(1, 0.5), (60, 20)])
@pytest.mark.parametrize("period", [420, 1500, 2100, 3000, 9000, 14400])
def test_punctual_loads_between_the_rounded_periods(period, stamp, jitter):
    # Once the periods dividing the stamps' resolution are set aside, the
    # best rounded period is the next one above the true period: it must
    # not be taken for an estimate.
    result, _ = stats.get_stats_on_wh_jobs(table(stamped(period, stamp, jitter, seed=period)))
    assert result["job_frequency"] == {"best_estimate": period, "confidence": "high"}


@pytest.mark.parametrize("period", [45, 90, 150])
def test_short_punctual_loads_stamped_in_whole_seconds(period):
    result, _ = stats.get_stats_on_wh_jobs(table(stamped(period, 1, 0.5, days=7, seed=period)))
    assert result["job_frequency"] == {"best_estimate": period, "confidence": "high"}


def test_loads_every_90_seconds_stamped_in_whole_minutes_read_as_minutes():
    # Their intervals are 60 and 120 s: no period of 90 s can be read from them.
    t = stamped(90, 60, 20, days=7)
    assert set(np.diff(t)) == {60.0, 120.0}
    result, _ = stats.get_stats_on_wh_jobs(table(t))
    assert result["job_frequency"] == {"best_estimate": 60, "confidence": "high"}


def test_loads_every_minute_stamped_in_whole_minutes():
    t = EPOCH + np.arange(7 * 1440) * 60.0
    result, _ = stats.get_stats_on_wh_jobs(table(t))
    assert result["job_frequency"]["best_estimate"] == 60


@pytest.mark.parametrize("rows", [0, 1])
def test_too_few_creation_timestamps(rows):
    with pytest.raises(ValueError, match="Too few creation timestamps"):
        stats.get_stats_on_wh_jobs(table(loads(3600, rows, 0)))


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    df = table(loads(3600, 100, 600, 3, seed=9))
    calls = []

    def estimate(first_guess, lowest_guess, created_at):
        calls.append((first_guess, lowest_guess, created_at))
        return 10, "low"

    monkeypatch.setattr(stats, "_search_frequency_best_estimate", estimate)
    result, cycle = stats.get_stats_on_wh_jobs(df)
    I = df.job_interval.values[1:]
    (first_guess, lowest_guess, created_at), = calls
    assert first_guess == np.median(I) and lowest_guess == np.min(I)
    assert created_at.equals(df["CREATION_DATE"])
    assert result["job_frequency"] == {"best_estimate": 10, "confidence": "low"}
    assert all(0 <= v < 10 for v in cycle)
    assert all(0 <= v <= 10 for v in list(result["job_time_modulo_frequency"].values())[:3])

    monkeypatch.setattr(stats, "_search_frequency_best_estimate", lambda *a: (3600, "high", "extra"))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        stats.get_stats_on_wh_jobs(df)

    monkeypatch.setattr(stats, "_search_frequency_best_estimate", lambda *a: (3600, "high"))
    seen = []
    monkeypatch.setattr(stats, "find_ueda_outliers", lambda values, k: seen.append(values) or np.array([values.iloc[7]]))
    result, _ = stats.get_stats_on_wh_jobs(df)
    (b,) = seen
    # every row holding the value is marked, the 8th among them
    marked = df["CREATION_DATE"].values.view("int64")[(b == b.iloc[7]).values].tolist()
    assert result["late_jobs"] == marked and int(df["CREATION_DATE"].values.view("int64")[7]) in marked


class RefusesIteration:
    def __iter__(self):
        raise TypeError("no iteration today")


def unpack_two(value):
    first, second = value
    return first, second


@pytest.mark.parametrize("estimate", [(3600,), [3600, "high", "x"], 3600, None, RefusesIteration(), iter([3600])])
def test_estimate_unpacked_as_the_interpreter_does(monkeypatch, estimate):
    with pytest.raises((TypeError, ValueError)) as expected:
        unpack_two(estimate)
    if hasattr(estimate, "__next__"):
        estimate = iter([3600])
    monkeypatch.setattr(stats, "_search_frequency_best_estimate", lambda *a: estimate)
    with pytest.raises(expected.type) as got:
        stats.get_stats_on_wh_jobs(table(loads(3600, 100, 600, 3, seed=9)))
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("rows", [2, 3, 8, 9, 130, 257, 1001, 4099, 70001])
def test_interval_statistics_match_numpy(monkeypatch, rows):
    rng = np.random.default_rng(rows)
    df = table(EPOCH + np.cumsum(rng.uniform(1, 100, rows)))
    df["job_interval"] = np.r_[np.nan, rng.choice([10.0, 3600.0], rows - 1, p=[0.4, 0.6]) + rng.random(rows - 1)]
    df["COUNT_PER_CREATION_DATE"] = rng.integers(1, 10**6, rows)
    seen = []
    monkeypatch.setattr(stats, "_search_frequency_best_estimate", lambda f, low, c: seen.append((f, low)) or (60, "high"))
    result, _ = stats.get_stats_on_wh_jobs(df)
    I, C = df.job_interval.values[1:], df.COUNT_PER_CREATION_DATE.values[1:]
    quartile, median = np.percentile(I, 25), np.median(I)
    assert seen == [(quartile if quartile < median / 2 else median, np.min(I))]
    assert result["job_interval"] == {"avg": np.sum(I * C) / np.sum(C), "median": median, "min": I.min(),
                                      "max": I.max()}


# --- Candidate scoring --------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_candidate_scoring_matches_numpy(seed):
    rng = np.random.default_rng(seed)
    period = float(rng.choice([60, 300, 900, 3600, 3597, 86400]))
    n = int(rng.integers(50, 5000))
    T = EPOCH + np.arange(n) * period + rng.uniform(0, period, 1) + rng.normal(0, period / 50, n)
    T[rng.integers(0, n, 5)] += rng.uniform(0, period, 5)
    T = pd.Series(np.round(T, int(rng.integers(0, 10))))
    p = float(rng.choice([2.5, 5, 10]))
    candidates = [*ROUNDED, *(float(c) for c in rng.integers(1, 2 * period, 40))]
    assert stats._search_true_value(T, p, candidates) == numpy_true_value(T, p, candidates)
    near = [period + i for i in range(-15, 16)]
    assert stats._search_true_value(T, p, near) == numpy_true_value(T, p, near)


@pytest.mark.parametrize("seed", range(3))
def test_candidate_scoring_of_a_busy_table_matches_numpy(seed):
    # Enough creation times for the candidates to be scored without the GIL;
    # an int among them is scored like the floats around it.
    rng = np.random.default_rng(100 + seed)
    period = float(rng.choice([10, 60, 3597]))
    n = 40_000
    T = EPOCH + np.arange(n) * period + rng.uniform(0, period, 1) + rng.normal(0, period / 50, n)
    T = pd.Series(np.round(T, 3))
    candidates = [*ROUNDED[:5], 1000, *ROUNDED[5:], *(float(c) for c in rng.integers(1, 2 * period, 20))]
    assert stats._search_true_value(T, 2.5, candidates) == numpy_true_value(T, 2.5, candidates)
    near = [period + i for i in range(-15, 16) if period + i >= 1]
    assert stats._search_true_value(T, 2.5, near) == numpy_true_value(T, 2.5, near)


def busy_times(kind, n=30_000, seed=0):
    """Creation times of a busy table whose folded values hold many ties."""
    rng = np.random.default_rng(seed)
    if kind == "whole seconds every 10 s":
        return EPOCH + np.arange(n) * 10.0 + rng.integers(-2, 3, n)
    if kind == "half seconds, few distinct":
        return EPOCH + np.arange(n) * 6.0 + rng.integers(0, 4, n) * 0.5
    if kind == "one instant":
        return np.full(n, EPOCH + 1234.0)
    if kind == "a tie group ends between the neighbours":
        # 750 of 30000 times fold to 100 and the rest to 700 modulo 3600: the
        # 2.5th percentile lies between rank 749 (in the group) and 750 (above)
        t = EPOCH + 3600.0 * rng.integers(0, 400, n) + 700.0
        t[:750] = EPOCH + 3600.0 * rng.integers(0, 400, 750) + 100.0
        return rng.permutation(t)
    if kind == "fractional nanoseconds":
        return (EPOCH + np.arange(n) * 60.0 + rng.normal(0, 3, n) + 0.123456789).round(9)
    if kind == "unsorted, spread over a day":
        return EPOCH + rng.uniform(0, 86400, n)
    raise AssertionError(kind)


BUSY_KINDS = ["whole seconds every 10 s", "half seconds, few distinct", "one instant",
              "a tie group ends between the neighbours", "fractional nanoseconds", "unsorted, spread over a day"]


@pytest.mark.parametrize("kind", BUSY_KINDS)
def test_busy_candidate_scoring_with_ties_matches_numpy(kind):
    # The percentiles of a busy table come from ranges a sample points to;
    # each candidate scored alone shows its own spread (or its refusal),
    # which must be NumPy's to the last bit, at the ends of the percentage
    # range too.
    T = pd.Series(busy_times(kind))
    for p in (0.0, 2.5, 25.0, 100.0):
        for c in [*ROUNDED[::3], 1.0, 2.0, 3.0, 7.0, 10.0, 11.0, 60.0, 61.0, 3600.0, 3599.0]:
            assert stats._search_true_value(T, p, [c]) == numpy_true_value(T, p, [c]), (p, c)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process' threads in /proc")
def test_busy_tables_are_scored_on_the_callers_thread():
    # No helper thread appears while the candidates of a busy table are
    # scored (without the GIL, so the sampler below keeps running).
    T = pd.Series(busy_times("whole seconds every 10 s", n=200_000))
    seen, done = [], threading.Event()

    def sample():
        while not done.is_set():
            seen.append(len(os.listdir("/proc/self/task")))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        while not seen:
            time.sleep(0.001)
        threads = len(os.listdir("/proc/self/task"))  # the sampler included
        for _ in range(3):
            stats._search_true_value(T, 2.5, list(ROUNDED))
    finally:
        done.set()
        sampler.join()
    assert max(seen) <= threads


def test_candidate_scoring_rules():
    empty = []
    result = stats._search_true_value(None, 2.5, empty)
    assert result == (None, math.inf, math.inf, []) and result[3] is empty

    uniform = pd.Series(EPOCH + np.arange(5000) * 7.3)
    candidates = [3600.0, 60.0]
    result = stats._search_true_value(uniform, 2.5, candidates)
    assert result == (None, math.inf, math.inf, candidates) and result[3] is candidates

    # hourly loads at 0, 30 or 60 s past 10 minutes: spread 60 s at 3600,
    # all at 0 modulo 30
    rng = np.random.default_rng(0)
    T = pd.Series(EPOCH + np.arange(500) * 3600.0 + 600 + 30 * rng.integers(-1, 2, 500))
    best, relative, spread, _ = stats._search_true_value(T, 2.5, [3600.0, 30.0])
    assert (best, spread, relative) == (3600.0, 60.0, 60.0 / 3600)  # 30 < 60 and 60/3600 < 0.5: stopped
    assert stats._search_true_value(T, 2.5, [3600.0, 30])[0] == 3600.0  # the int is never reached
    with pytest.raises(TypeError, match="Expected float, got int"):
        stats._search_true_value(T, 2.5, [30])
    with pytest.raises(TypeError, match="Expected float, got numpy.float64"):
        stats._search_true_value(T, 2.5, [np.float64(30)])
    # equal spreads: the earlier candidate stays
    assert stats._search_true_value(T, 2.5, [30.0, 15.0, 10.0])[0] == 30.0

    with pytest.raises(TypeError, match=r"Argument 'candidates' has incorrect type \(expected list, got tuple\)"):
        stats._search_true_value(T, 2.5, (3600.0,))
    with pytest.raises(TypeError):
        stats._search_true_value(T, "2.5", [3600.0])


@pytest.mark.parametrize("times", [pd.Series([], dtype=float), np.array([]), pd.Series([-5.0, np.nan])])
def test_candidate_scoring_without_usable_times(times):
    # nothing to measure a spread on: no candidate is accepted
    candidates = [3600.0, 60.0]
    assert stats._search_true_value(times, 2.5, candidates) == (None, math.inf, math.inf, candidates)


@pytest.mark.parametrize("percentile", [-5.0, 100.5, 120, math.nan, -1e-300])
def test_candidate_scoring_refuses_percentages_outside_0_to_100(percentile):
    T = pd.Series(EPOCH + np.arange(500) * 3600.0 + 600)
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        numpy_true_value(T, percentile, [3600.0])
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        stats._search_true_value(T, percentile, [3600.0])
    # nothing is measured when there is nothing to score
    assert stats._search_true_value(T, percentile, []) == (None, math.inf, math.inf, [])


@pytest.mark.parametrize("percentile", [0, 100, 50.0])
def test_candidate_scoring_at_the_ends_of_the_percentage_range(percentile):
    rng = np.random.default_rng(1)
    T = pd.Series(EPOCH + np.arange(3000) * 3600.0 + 600 + rng.normal(0, 20, 3000))
    candidates = [3600.0, 1800.0, 3601.0]
    assert stats._search_true_value(T, percentile, candidates) == numpy_true_value(T, percentile, candidates)


# --- Period search ------------------------------------------------------------


def test_rounded_and_neighbour_candidates(monkeypatch):
    seen = []
    monkeypatch.setattr(stats, "_search_true_value", lambda T, p, c: seen.append((p, c)) or (None, math.inf, math.inf, c))
    stats._search_rounded_values("T", 2)
    assert seen[-1] == (2.0, ROUNDED) and type(seen[-1][0]) is float
    assert ROUNDED[:4] == [172800.0, 259200.0, 604800.0, 86400.0] and ROUNDED[-1] == 1.0

    def neighbours(*args, **kwargs):
        stats._search_neighboors(*args, **kwargs)
        return seen[-1][1]

    assert neighbours(100, 95, "T", 2.5) == [float(c) for c in range(95, 116)]
    assert neighbours(10, 0.4, "T", 2.5)[:2] == [1.0, 2.0]
    assert neighbours(150.5, 1, "T", 2.5)[15] == 150.0
    assert neighbours(151.5, 1, "T", 2.5)[15] == 152.0
    assert neighbours(1000, 1, "T", 2.5, 3, -3) == []
    assert neighbours(1000, 1, "T", 2.5, high_search=-2) == [float(c) for c in range(985, 999)]
    assert all(type(c) is float for c in neighbours(1000, 1, "T", 2.5))
    with pytest.raises(TypeError, match=r"Argument 'low_search' has incorrect type \(expected int, got bool\)"):
        stats._search_neighboors(100, 1, "T", 2.5, True)
    with pytest.raises(TypeError, match=r"Argument 'high_search' has incorrect type \(expected int, got float\)"):
        stats._search_neighboors(100, 1, "T", 2.5, -15, 15.0)


TOP = 2**63 - 1


@pytest.mark.parametrize(
    "first_guess, lowest_guess, low, high, window",
    [
        (100.0, 1.0, TOP, TOP, range(TOP, TOP + 1)),  # the counter must not step past the top
        (100.0, 1.0, TOP - 3, TOP, range(TOP - 3, TOP + 1)),
        (100.0, 1.0, -(2**63), -(2**63) + 5, range(0)),  # every candidate below the bound
        (100.0, 1.0, TOP, -(2**63), range(0)),
        (100.0, 2.0**63, -(2**63), TOP, range(TOP - 2047, TOP + 1)),  # the bound met near the top only
        (5.0, 3.0, -(2**63), 2, range(-2, 3)),
        (math.nan, 1.0, -(2**63), TOP, range(0)),
    ],
)
def test_neighbour_candidates_at_the_ends_of_64_bits(monkeypatch, first_guess, lowest_guess, low, high, window):
    seen = []
    monkeypatch.setattr(stats, "_search_true_value", lambda T, p, c: seen.append(c) or (None, math.inf, math.inf, c))
    stats._search_neighboors(first_guess, lowest_guess, "T", 2.5, low, high)
    # the window holds every offset that can qualify: the candidate grows with the offset
    bound = max(lowest_guess, 1.0)
    rounded = float(round(first_guess)) if window else None
    expected = [rounded + i for i in window if rounded + i >= bound]
    assert seen == [expected]
    assert all(type(c) is float for c in seen[0])


def test_neighbour_list_longer_than_a_list_can_hold():
    with pytest.raises(MemoryError):
        stats._search_neighboors(1e300, 1.0, "T", 2.5, -(2**63), TOP)


def test_neighbour_search_at_the_top_of_64_bits_scores_its_candidate():
    created = pd.Series(np.arange(50) * 3600.0)
    estimate, _, _, candidates = stats._search_neighboors(100.0, 1.0, created, 2.5, low_search=TOP, high_search=TOP)
    assert candidates == [100.0 + TOP]


@pytest.mark.parametrize(
    "period, count, at, jitter",
    [(3600, 672, 600, 0), (3600, 672, 600, 4), (900, 2688, 100, 3), (86400, 28, 7200, 30), (3597, 600, 50, 2)],
)
def test_period_search_finds_the_period(period, count, at, jitter):
    created = table(loads(period, count, at, jitter, seed=period))["CREATION_DATE"]
    I = np.diff(created.values.view("int64")) / 1e9
    assert stats._search_frequency_best_estimate(np.median(I), I.min(), created) == (period, "high")


@pytest.mark.parametrize(
    "period, stamp, jitter, late",
    [
        # rounded best below the lowest guess
        (14400, 1, 0.5, ()),
        (9000, 60, 20, ()),
        (90, 1, 0.5, ()),
        (14400, None, 30, ()),
        (3600, 60, 20, ((30, 600), (90, 900))),
        # rounded best at or above it
        (14400, None, 30, ((50, 8000),)),  # a late load brings the smallest interval under 7200 s: 7200 holds
        (3601, 1, 5, ((40, 1200),)),
        (86400, None, 60, ()),
    ],
)
def test_period_search_matches_numpy(period, stamp, jitter, late):
    t = stamped(period, stamp, jitter, seed=period + len(late))
    for i, delay in late:
        t[i] += delay
    df = table(t)
    created, I = df["CREATION_DATE"], df.job_interval.values[1:]
    T = created.values.view("int64") / 1e9
    guess = (np.median(I), I.min())
    assert stats._search_frequency_best_estimate(*guess, created) == (numpy_best_estimate(*guess, T), "high")


def test_exact_hourly_loads_stop_at_the_rounded_periods(monkeypatch):
    created = table(loads(3600, 300, 600))["CREATION_DATE"]
    monkeypatch.setattr(stats, "_search_neighboors", None)  # never reached
    result = stats._search_frequency_best_estimate(3600.0, 3600.0, created)
    assert result == (3600, "high") and type(result[0]) is int


def scripted(monkeypatch, rounded, *neighbours):
    """Replace the two searches by scripted results; returns the calls seen."""
    calls = []
    script = list(neighbours)

    def search_rounded(T, p):
        calls.append(("rounded", p))
        return rounded

    def search_neighbours(first_guess, lowest_guess, T, p, low_search=-15, high_search=15):
        calls.append((first_guess, high_search))
        return script.pop(0)

    monkeypatch.setattr(stats, "_search_rounded_values", search_rounded)
    monkeypatch.setattr(stats, "_search_neighboors", search_neighbours)
    return calls


NONE = (None, math.inf, math.inf, [])
CREATED = pd.Series(pd.to_datetime([EPOCH * S, (EPOCH + 60) * S]))


def test_level_one_estimate_kept_when_guess_below_its_spread(monkeypatch):
    calls = scripted(monkeypatch, (3600.0, 0.1, 400.0, ROUNDED))
    assert stats._search_frequency_best_estimate(300.0, 1.0, CREATED) == (3600, "high")
    assert calls == [("rounded", 2.5)]


@pytest.mark.parametrize("rounded_best, lowest_guess, expected", [
    (1.0, 3599.0, 3601),  # below the bound: no estimate, level 2 decides
    (3600.0, 3600.5, 3601),
    (604800.0, 699990.0, 3601),  # every rounded period below the bound
    (3600.0, 3600.0, 3600),  # equal to the bound: it stays
    (1.0, 0.4, 1),  # the bound is at least one second
    (1.0, 1.0, 1),
    (1.0, math.nan, 1),  # no bound to fall below
])
def test_rounded_best_below_the_lowest_guess_is_no_estimate(monkeypatch, rounded_best, lowest_guess, expected):
    # Level 2 finds an estimate under the threshold whose spreads do not beat
    # the rounded best's: held, the rounded best would win.  Nothing is
    # scored again.
    calls = scripted(monkeypatch, (rounded_best, 0.0, 0.0, list(ROUNDED)), (3601.0, 0.3 / 3601, 0.3, [3586.0]))
    monkeypatch.setattr(stats, "_search_true_value", None)
    assert stats._search_frequency_best_estimate(3601.0, lowest_guess, CREATED) == (expected, "high")
    assert calls == [("rounded", 2.5)] + ([(3601.0, 15)] if expected == 3601 else [])


@pytest.mark.parametrize("neighbours, expected", [
    ([(3601.0, 0.3 / 3601, 0.3, [3586.0])], (3601, "high")),  # accepted at level 2
    ([(3601.0, 0.001, 3.6, [3586.0]), NONE], (3601, "high")),  # carried, nothing better below
    ([(3601.0, 0.001, 3.6, [3586.0]), (1800.0, 0.0005, 0.9, [1785.0]), (900.0, 0.0001, 0.09, [885.0])],
     (900, "high")),
    ([NONE, NONE], (10, "low")),  # no estimate anywhere
    ([(None, math.inf, math.inf, [3586.0]), (1800.0, 0.1, 180.0, [1785.0]), NONE], (1800, "high")),
])
def test_search_after_a_rounded_best_below_the_lowest_guess(monkeypatch, neighbours, expected):
    # The deeper levels run exactly as when no rounded period qualifies,
    # with no estimate held.
    monkeypatch.setattr(stats, "_search_true_value", None)  # nothing is scored again
    results = {}
    for rounded in [(60.0, 0.0, 0.0, list(ROUNDED)), (None, math.inf, math.inf, list(ROUNDED))]:
        calls = scripted(monkeypatch, rounded, *neighbours)
        results[rounded[0]] = (stats._search_frequency_best_estimate(3601.0, 3586.0, CREATED), calls)
    assert results[60.0] == results[None]
    assert results[60.0][0] == expected


def test_level_two_replaces_only_when_both_spreads_shrink(monkeypatch):
    scripted(monkeypatch, (3600.0, 0.1, 5.0, ROUNDED), (3597.0, 0.1, 4.0, [3582.0]))
    assert stats._search_frequency_best_estimate(3597.0, 1.0, CREATED) == (3600, "high")
    scripted(monkeypatch, (3600.0, 0.1, 5.0, ROUNDED), (3597.0, 0.01, 0.2, [3582.0]))
    assert stats._search_frequency_best_estimate(3597.0, 1.0, CREATED) == (3597, "high")


def test_levels_three_and_four(monkeypatch):
    # no estimate anywhere: (10, "low"); the ranges follow the guess
    calls = scripted(monkeypatch, NONE, (None, math.inf, math.inf, [985.0, 1015.0]),
                     (None, math.inf, math.inf, [485.0, 986.0]), NONE)
    assert stats._search_frequency_best_estimate(1000.0, 1.0, CREATED) == (10, "low")
    assert calls[1:] == [(1000.0, 15), (500.0, 485), (250.0, 235)]

    # an estimate held from level 2: level 3 from b / 2, level 4 from int(b / 2)
    calls = scripted(monkeypatch, NONE, (303.0, 0.1, 30.0, [288.0, 318.0]), (151.0, 0.05, 7.5, [137.0, 167.0]),
                     (151.0, 0.01, 1.5, [136.0]))
    assert stats._search_frequency_best_estimate(303.0, 1.0, CREATED) == (151, "high")
    assert calls[1:] == [(303.0, 15), (151.5, 136), (75, 61)]
    assert type(calls[3][0]) is int

    # a deeper level finding nothing returns the estimate held
    scripted(monkeypatch, NONE, (303.0, 0.1, 30.0, [288.0]), NONE)
    assert stats._search_frequency_best_estimate(303.0, 1.0, CREATED) == (303, "high")


def test_empty_candidate_list_means_no_estimate_at_that_level(monkeypatch):
    calls = scripted(monkeypatch, NONE, NONE, NONE)
    assert stats._search_frequency_best_estimate(3601.0, 3590.0, CREATED) == (10, "low")
    assert len(calls) == 2  # levels 3 and 4 had nothing to search

    # the real searches: level 3 centres on 1800 and stays below the bound 3590
    created = table(loads(3601, 400, 0, 0, seed=1) + np.random.default_rng(1).uniform(0, 3600, 400))["CREATION_DATE"]
    estimate, confidence = stats._search_frequency_best_estimate(3601.0, 3590.0, created)
    assert confidence in ("high", "low") and estimate >= 1


def test_argument_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'created_at'"):
        stats._search_frequency_best_estimate(1.0, 1.0)
    with pytest.raises(TypeError):
        stats._search_frequency_best_estimate("1", 1.0, CREATED)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        stats._search_rounded_values(1, 2, 3)


def test_module_surface():
    assert stats.__doc__ == "\nWarehouse jobs statistics\n"
    names = list(vars(stats))
    order = ["_search_rounded_values", "_search_neighboors", "_search_true_value", "_search_frequency_best_estimate",
             "get_stats_on_wh_jobs"]
    assert [n for n in names if n in order] == order
    for name in ("Any", "Dict", "List", "Optional", "Tuple", "deepcopy", "np", "DataFrame", "Series"):
        assert hasattr(stats, name)
    assert stats.find_ueda_outliers is outlier.find_ueda_outliers
    assert stats._search_true_value.__doc__ == (
        "\n    Search value for which variance of record creation timestamp modulo frequency is minimum\n    "
    )
    assert stats.get_stats_on_wh_jobs.__doc__.split("\n") == [
        "", "    Generate stats for warehouse jobs", "", "    Parameters", "    ----------",
        "    count_per_creation_date: DataFrame", "", "    Returns", "    -------", "    Tuple[Dict[str, Any], int]",
        "    ",
    ]


def test_function_objects_carry_defaults_and_declared_types():
    search = "Tuple[Optional[float], float, float, List[float]]"
    assert stats._search_neighboors.__defaults__ == (-15, 15)
    assert stats._search_neighboors.__annotations__["low_search"] == "int"
    assert stats._search_true_value.__annotations__ == {
        "percentile": "float", "candidates": "List[float]", "return": search
    }
    assert stats._search_rounded_values.__annotations__["return"] == search
    assert stats._search_frequency_best_estimate.__annotations__["return"] == "Tuple[int, str]"
    assert stats.get_stats_on_wh_jobs.__annotations__ == {
        "count_per_creation_date": "DataFrame", "return": "Tuple[Dict[str, Any], int]"
    }
