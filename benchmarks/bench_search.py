"""Time the blind spot search: its one pass over the count table against one
tile matrix per candidate blind spot, and against a single NumPy pass that
reads the same three columns.

Count tables (records of every event granule created by the next load, some
by the one after, a few a period later still):
  hourly    28 days of hourly loads on a 60 s grid (60 candidates)
  minutely  28 days of loads every minute on a 1 s grid (60 candidates)
  stress    the minutely table over 280 days; the per-candidate path is timed
            on a few candidates and scaled to all of them
  weekly    60,000 events over 40 days, loads every 604802 s (a week and two
            seconds, as a table of loads every week and a second gives): the
            period is no multiple of the usual grid, so the grid is 2 s and
            a period holds 302,401 candidates; per-candidate path scaled

The late-data chart is left out of both paths (it is drawn once per search,
whatever the path).

Then two whole analyses side by side, charts and HTML report included: 60,000
events over 70 days (56 analysed), loads hourly or every 604801 s, 2 % of the
events waiting one load more.  The weekly table's searches give hundreds of
thousands of candidate rows.

One run; prints one line per table.

    python benchmarks/bench_search.py
"""

import asyncio
import time

import numpy as np
import pandas as pd

from bench_analysis import TableExecutor

from tidewell.feature_job_analysis import core, tiles
from tidewell.feature_job_analysis.schema import AnalysisParameters, MissingJobsInfo

EPOCH = 1_704_067_200
SCALED_CANDIDATES = 3


def count_table(days, period, granularity, job_time, seed=0):
    """Rows ascending by event granule: 1 to 3 per granule."""
    rng = np.random.default_rng(seed)
    phases = period // granularity
    events = np.arange(days * 86400 // granularity, dtype=np.int64) + EPOCH // granularity
    seconds = events * granularity
    # The next load at job_time into a period, on the grid.
    load = -((job_time - seconds) // period) * period + job_time
    first = load // granularity
    extra = (rng.random(len(events)) < 0.3).astype(np.int64) + (rng.random(len(events)) < 0.01)
    k = 1 + extra
    event_index = np.repeat(events, k)
    within = np.arange(len(event_index)) - np.repeat(np.cumsum(k) - k, k)
    creation_index = np.repeat(first, k) + within * phases
    counts = rng.integers(1, 20, len(event_index))
    return pd.DataFrame({"EVENT_INDEX": event_index, "CREATION_INDEX": creation_index, "COUNTS": counts})


def sparse_table(days, period, granularity, job_time, events, seed=0):
    """`events` records at random event granules, ascending, each created by
    the next load (on the grid), 30 % by the one after, 1 % later still."""
    rng = np.random.default_rng(seed)
    phases = period // granularity
    start = EPOCH // granularity
    event_index = np.sort(rng.integers(start, start + days * 86400 // granularity, events))
    load = -((job_time - event_index * granularity) // period) * period + job_time
    waits = (rng.random(events) < 0.3).astype(np.int64) + (rng.random(events) < 0.01)
    creation_index = load // granularity + waits * phases
    table = pd.DataFrame({"EVENT_INDEX": event_index, "CREATION_INDEX": creation_index,
                          "COUNTS": np.ones(events, dtype=np.int64)})
    return table.groupby(["EVENT_INDEX", "CREATION_INDEX"], as_index=False, sort=True)["COUNTS"].sum()


def parameters(period, granularity, job_time):
    return AnalysisParameters(
        event_table_name="events", creation_date_column="created_at", event_timestamp_column="event_at",
        blind_spot_buffer=0, job_time_buffer=granularity, frequency=period, granularity=granularity,
        reading_at=job_time % granularity, job_time_modulo_frequency=job_time)


NOTHING_MISSING = MissingJobsInfo(normal_age_max=0.0, jobs_after_missing_jobs_index=np.array([], dtype=np.int64),
                                  affected_jobs_index=np.array([], dtype=np.int64))


def best_of(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


def search(data, period, ap):
    return core.run_search_optimal_blind_spot(ap.job_time_modulo_frequency, period, 5e-05, ap, NOTHING_MISSING, data)


def per_candidate(data, period, ap):
    core.get_matrix_for_tiles = lambda **kw: tiles.get_matrix_for_tiles(**kw)
    try:
        return search(data, period, ap)
    finally:
        core.get_matrix_for_tiles = tiles.get_matrix_for_tiles


def scaled_per_candidate(data, period, ap):
    """One candidate's work of the per-candidate path (its tile matrix and
    column totals), timed on a few cutoffs and scaled to every candidate."""
    g = ap.granularity
    candidates = period // g
    spent = 0.0
    for b in range(g, (SCALED_CANDIDATES + 1) * g, g):
        cutoff = (ap.job_time_modulo_frequency - b) % period
        start = time.perf_counter()
        matrix, _ = tiles.get_matrix_for_tiles(
            analysis_parameters=ap, missing_jobs_info=NOTHING_MISSING,
            cutoff=core.get_cutoff_in_minutes_and_seconds(cutoff), count_data=data)
        totals = np.asarray(matrix.sum(axis=0)).ravel()
        np.cumsum(totals) / totals.sum()
        spent += time.perf_counter() - start
    return spent / SCALED_CANDIDATES * candidates


def numpy_pass(data):
    columns = [data[name].to_numpy() for name in ("EVENT_INDEX", "CREATION_INDEX", "COUNTS")]
    return best_of(5, lambda: [c.sum() for c in columns])[0]


def searches():
    chart = core.generate_late_data_per_blind_spot
    core.generate_late_data_per_blind_spot = lambda **kw: ([], "")
    cases = [
        ("hourly", 28, 3600, 60, 1830, False, None),
        ("minutely", 28, 60, 1, 37, False, None),
        ("stress", 280, 60, 1, 37, True, None),
        ("weekly", 40, 604802, 2, 345602, True, 60_000),
    ]
    print(f"{'table':<9} {'rows':>11} {'one pass s':>11} {'per-cand s':>11} {'ratio':>8} "
          f"{'rows/s':>12} {'numpy rows/s':>13} {'numpy/pass':>10} {'ns/row':>7}")
    for name, days, period, granularity, job_time, scaled, events in cases:
        if events is None:
            data = count_table(days, period, granularity, job_time)
        else:
            data = sparse_table(days, period, granularity, job_time, events)
        ap = parameters(period, granularity, job_time)
        rows = len(data)
        native_time, native = best_of(3, lambda: search(data, period, ap))
        if scaled:
            slow_time = scaled_per_candidate(data, period, ap)
            note = " (scaled)"
        else:
            slow_time, slow = best_of(1, lambda: per_candidate(data, period, ap))
            assert native.results.equals(slow.results) and native.optimal_blind_spot == slow.optimal_blind_spot
            note = ""
        single = numpy_pass(data)
        print(f"{name:<9} {rows:>11,} {native_time:>11.4f} {slow_time:>11.3f} {slow_time / native_time:>7.0f}x "
              f"{rows / native_time:>12.3g} {rows / single:>13.3g} {native_time / single:>9.1f}x "
              f"{native_time / rows * 1e9:>7.1f}{note}")
        del data
    core.generate_late_data_per_blind_spot = chart


def load_events(period, days=70, events=60_000, jitter=5, wait=0.02, seed=0):
    """Events at random times; each lands with the first load after it (one
    load later for `wait` of them).  Loads every `period` seconds, an hour
    into the first, each up to `jitter` seconds early or late."""
    rng = np.random.default_rng(seed)
    loads = np.arange(days * 86400 // period + 3) * period + 3600
    created = loads + rng.uniform(-jitter, jitter, len(loads))
    at = rng.uniform(0, days * 86400, events)
    landing = np.minimum(np.searchsorted(loads, at + 60) + (rng.random(events) < wait), len(loads) - 1)
    keep = created[landing] <= days * 86400
    origin = pd.Timestamp(EPOCH, unit="s")
    return pd.DataFrame({"event_timestamp": origin + pd.to_timedelta(np.round(at[keep], 6), unit="s"),
                         "created_at": origin + pd.to_timedelta(np.round(created[landing][keep], 6), unit="s")})


def whole_analysis(period):
    """One analysis of the table (its queries answered beforehand) and its
    report: seconds for each, the period and grid found, the search rows."""
    from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
    from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

    executor = TableExecutor(load_events(period))
    dataset = EventDataset(executor, "events", "bigquery", DatabaseTableDetails("db", "wh", "events"),
                           "created_at", "event_timestamp")
    run = lambda: asyncio.run(create_feature_job_settings_analysis(dataset, analysis_length=56 * 86400))
    run()  # the executor's answers, computed once
    started = time.perf_counter()
    result = run()
    analysed = time.perf_counter() - started
    started = time.perf_counter()
    result.to_html()
    reported = time.perf_counter() - started
    params = result.analysis_parameters
    rows = len(result.analysis_result.blind_spot_search_result.results)
    return analysed, reported, params.frequency, params.granularity, rows


def analyses():
    print()
    print(f"{'loads every':<13} {'period s':>9} {'grid s':>7} {'search rows':>12} {'analysis s':>11} "
          f"{'report s':>9} {'total s':>8} {'x hourly':>9}")
    hourly = None
    for period in (3600, 604801):
        analysed, reported, frequency, granularity, rows = whole_analysis(period)
        total = analysed + reported
        hourly = hourly or total
        print(f"{str(period) + ' s':<13} {frequency:>9} {granularity:>7} {rows:>12,} {analysed:>11.3f} "
              f"{reported:>9.3f} {total:>8.3f} {total / hourly:>8.1f}x")


def main():
    searches()
    analyses()


if __name__ == "__main__":
    main()
