"""Time one whole analysis and show where its time goes.

The dense case: 28 days of warehouse loads every minute, so the analysis runs
on a granularity of 1 s.  A fake executor answers tidewell's four queries
from tables prepared before the clock starts.  One run; the time of each
part is its own (a part called inside another is not counted twice):

    queries handling     the dataset's rendering and shaping of the four queries,
                         data preparation around the statistics
    statistics           the warehouse job statistics
    searches             the two blind spot searches, without their charts
    backtest             the backtest, without its chart
    landing study        the event landing time study, with the drawing calls on its
                         chart (its figure and its PNG count as charts)
    chart data           the histogram records of the analysis plots
    the rest             the analysis function's own steps
    charts               drawing every chart of the analysis (figures and PNG)

The fake executor's own time (handing out copies of its tables) is shown
apart: it stands for the warehouse.

    python benchmarks/bench_analysis.py
"""

import asyncio
import re
import time

import numpy as np
import pandas as pd

EPOCH = pd.Timestamp("2024-01-01")


def dense_events(days=28, period=60, per_load=60, seed=3):
    """Loads every `period` seconds, 20 s into the cycle, with a few seconds of
    jitter.  A load brings about one event of every second of the period
    before it; 30 % of the events wait one load more, 1 % two more (about
    the count table of the search benchmark's minutely case)."""
    rng = np.random.default_rng(seed)
    count = days * 86400 // period
    created = np.arange(count) * period + 20 + rng.integers(-3, 4, count)
    created = np.repeat(created, per_load)
    delay = (rng.integers(1, period + 1, created.size) + period * (rng.random(created.size) < 0.3)
             + period * (rng.random(created.size) < 0.01))
    return pd.DataFrame({
        "event_timestamp": EPOCH + pd.to_timedelta(created - delay, unit="s"),
        "created_at": EPOCH + pd.to_timedelta(created, unit="s"),
    })


def grid_index(seconds, granularity, reading_at):
    index = seconds // granularity
    return index - ((reading_at > 0) & (seconds % granularity < reading_at))


class TableExecutor:
    """An async SQL executor answering tidewell's four BigQuery queries from a
    pandas table of events, as the SQL would.  Answers are computed once per
    distinct query text and handed out as copies (the analysis changes the
    tables it gets)."""

    def __init__(self, events, event_timestamp="event_timestamp", created_at="created_at"):
        self.events = events
        self.event_timestamp = event_timestamp
        self.created_at = created_at
        self.queries = []
        self.cache = {}

    async def __call__(self, sql):
        self.queries.append(sql)
        await asyncio.sleep(0)
        if sql not in self.cache:
            self.cache[sql] = self.answer(sql)
        return self.cache[sql].copy()

    def answer(self, sql):
        events, created = self.events[self.event_timestamp], self.events[self.created_at]
        if "LAST_TIMESTAMP" in sql:
            return pd.DataFrame({"LAST_TIMESTAMP": [events.max()]})
        if "UNIQUE_CREATION_DATE_PER_DAY" in sql:
            date, start = map(pd.Timestamp, re.findall(r"CAST\('([^']*)' AS DATETIME\)", sql))
            window = created[(created >= start) & (created < date)]
            days = max((date.normalize() - start.normalize()).days, 1)
            return pd.DataFrame({"UNIQUE_CREATION_DATE_PER_DAY": [window.nunique() / days]})
        if "COUNT_PER_CREATION_DATE" in sql:
            start, date = map(pd.Timestamp, re.search(r">= '([^']*)' AND `[^`]*` < '([^']*)'", sql).groups())
            window = created[(created >= start) & (created < date)]
            counts = window.value_counts().sort_index()
            return pd.DataFrame({"CREATION_DATE": counts.index, "COUNT_PER_CREATION_DATE": counts.to_numpy()})
        if "EVENT_INDEX" in sql:
            granularity, reading_at = map(int, re.search(r"mod\(event_ts_epoch_seconds, (\d+)\) < (\d+)", sql).groups())
            start, end = map(int, re.search(r"`EVENT_INDEX` >= (-?\d+) AND `CREATION_INDEX` < (-?\d+)", sql).groups())
            rows = self.events.dropna()
            e = rows[self.event_timestamp].to_numpy().astype("datetime64[s]").astype(np.int64)
            c = rows[self.created_at].to_numpy().astype("datetime64[s]").astype(np.int64)
            e, c = grid_index(e, granularity, reading_at), grid_index(c, granularity, reading_at)
            keep = (e >= start) & (c < end)
            if keep.any():
                keep &= e < end - (c - e)[keep].max()
            table = (pd.DataFrame({"EVENT_INDEX": e[keep], "CREATION_INDEX": c[keep]})
                     .value_counts().rename("COUNTS").reset_index()
                     .sort_values(["EVENT_INDEX", "CREATION_INDEX"], ignore_index=True))
            return table
        raise AssertionError(f"unexpected query: {sql}")


class Clock:
    """Exclusive time per part: a wrapped call pauses the part it was called from."""

    def __init__(self):
        self.totals = {}
        self.stack = []
        self.mark = None

    def _switch(self):
        now = time.perf_counter()
        if self.stack and self.mark is not None:
            part = self.stack[-1]
            self.totals[part] = self.totals.get(part, 0.0) + now - self.mark
        self.mark = now

    def enter(self, part):
        self._switch()
        self.stack.append(part)

    def leave(self):
        self._switch()
        self.stack.pop()

    def wrap(self, module, name, part):
        original = getattr(module, name)
        clock = self
        if asyncio.iscoroutinefunction(original):
            async def timed_async(*args, **kwargs):
                clock.enter(part)
                try:
                    return await original(*args, **kwargs)
                finally:
                    clock.leave()
            setattr(module, name, timed_async)
        else:
            def timed(*args, **kwargs):
                clock.enter(part)
                try:
                    return original(*args, **kwargs)
                finally:
                    clock.leave()
            setattr(module, name, timed)


def main():
    from tidewell.feature_job_analysis import analysis, core, plots
    from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
    from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

    events = dense_events()
    executor = TableExecutor(events)
    clock = Clock()

    async def execute(sql):
        clock.enter("executor")
        try:
            return await executor(sql)
        finally:
            clock.leave()

    dataset = EventDataset(execute, "events", "bigquery", DatabaseTableDetails("db", "wh", "events"),
                           "created_at", "event_timestamp")
    # Prepare the tables (and warm every library up) outside the timed run.
    asyncio.run(create_feature_job_settings_analysis(dataset))
    clock.totals.clear()

    clock.wrap(analysis, "prepare_data", "queries handling")
    clock.wrap(core, "get_stats_on_wh_jobs", "statistics")
    clock.wrap(analysis, "run_search_optimal_blind_spot", "searches")
    clock.wrap(analysis, "run_backtest", "backtest")
    clock.wrap(analysis, "generate_time_for_events_to_land", "landing study")
    clock.wrap(analysis, "generate_plots", "chart data")
    for name in ("generate_late_data_per_blind_spot", "generate_backtest_plot"):
        clock.wrap(core, name, "charts")
    clock.wrap(plots, "fig_to_png_base64", "charts")
    clock.wrap(plots, "Figure", "charts")

    started = time.perf_counter()
    clock.enter("the rest")
    result = asyncio.run(create_feature_job_settings_analysis(dataset))
    clock.leave()
    total = time.perf_counter() - started

    params = result.analysis_parameters
    print(f"{len(events)} events, {len(result.analysis_data.count_data)} rows of counts; period "
          f"{params.frequency} s, granularity {params.granularity} s")
    parts = ["queries handling", "statistics", "searches", "backtest", "landing study", "chart data", "the rest",
             "charts"]
    print(" | ".join(f"{part} {clock.totals.get(part, 0.0) * 1000:.1f} ms" for part in parts))
    executor_time = clock.totals.get("executor", 0.0)
    charts = clock.totals.get("charts", 0.0)
    print(f"whole analysis {total * 1000:.1f} ms, of which the fake executor {executor_time * 1000:.1f} ms; "
          f"everything else but the charts {(total - executor_time - charts) * 1000:.1f} ms, "
          f"the charts {charts * 1000:.1f} ms")


if __name__ == "__main__":
    main()
