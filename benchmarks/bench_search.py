"""Time the blind spot search: its one pass over the count table against one
tile matrix per candidate blind spot, and against a single NumPy pass that
reads the same three columns.

Count tables (records of every event granule created by the next load, some
by the one after, a few a period later still):
  hourly    28 days of hourly loads on a 60 s grid (60 candidates)
  minutely  28 days of loads every minute on a 1 s grid (60 candidates)
  stress    the minutely table over 280 days; the per-candidate path is timed
            on a few candidates and scaled to all of them

The late-data chart is left out of both paths (it is drawn once per search,
whatever the path).  One run; prints one line per table.

    python benchmarks/bench_search.py
"""

import time

import numpy as np
import pandas as pd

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


def main():
    core.generate_late_data_per_blind_spot = lambda **kw: ([], "")
    cases = [
        ("hourly", 28, 3600, 60, 1830, False),
        ("minutely", 28, 60, 1, 37, False),
        ("stress", 280, 60, 1, 37, True),
    ]
    print(f"{'table':<9} {'rows':>11} {'one pass s':>11} {'per-cand s':>11} {'ratio':>8} "
          f"{'rows/s':>12} {'numpy rows/s':>13} {'numpy/pass':>10} {'ns/row':>7}")
    for name, days, period, granularity, job_time, scaled in cases:
        data = count_table(days, period, granularity, job_time)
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


if __name__ == "__main__":
    main()
