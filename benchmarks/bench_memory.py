"""Memory over repeated work: does anything grow that should not?

Five workloads, one after the other in one process:

    analyses        whole analyses through a fake executor (the entry point,
                    the result object's dict form and its report)
    round trips     records to their dict form and back (dict -> from_dict),
                    and tables, series and arrays to JSON text and back
    refused calls   calls that fail their argument checks
    awaitables      awaitables created and closed without being awaited
    cycles          awaitables kept in reference cycles through their
                    executor, dropped and left to the collector

After each tenth of a workload the script prints the resident memory of the
process and the Python allocations that tracemalloc traces (both in MiB, the
traced figure after a full collection).  The first tenth warms caches up;
from then on both columns should stay flat.

    python3 benchmarks/bench_memory.py             # the full counts
    python3 benchmarks/bench_memory.py --scale 0.1 # a tenth of each
"""

import argparse
import asyncio
import contextlib
import gc
import io
import logging
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

PKG = "tidewell.feature_job_analysis"
EPOCH = pd.Timestamp("2024-01-01")
DAYS = 7


def resident_mib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    import os
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def hourly_events(days=DAYS, per_load=20, seed=3):
    """Hourly loads 15 minutes into the hour, one of them missing, one late."""
    rng = np.random.default_rng(seed)
    loads = np.arange(days * 24) * 3600 + 900 + rng.integers(-30, 30, days * 24)
    loads[40] += 1500
    loads = np.delete(loads, [70])
    created = np.repeat(loads, per_load)
    delay = rng.integers(60, 3900, created.size)
    return pd.DataFrame({"event_timestamp": EPOCH + pd.to_timedelta(created - delay, unit="s"),
                         "created_at": EPOCH + pd.to_timedelta(created, unit="s")})


class Report:
    """One line per tenth: workload, tenth, resident and traced MiB."""

    def __init__(self):
        print(f"{'workload':<16}{'done':>8}{'resident MiB':>15}{'traced MiB':>13}")
        self.rows = {}

    def tenth(self, workload, done):
        gc.collect()
        rss, traced = resident_mib(), tracemalloc.get_traced_memory()[0] / 2**20
        self.rows.setdefault(workload, []).append((rss, traced))
        print(f"{workload:<16}{done:>8}{rss:>15.1f}{traced:>13.2f}", flush=True)

    def summary(self):
        print()
        print("growth after warm-up (from the first tenth to the last):")
        for workload, rows in self.rows.items():
            (rss0, traced0), (rss1, traced1) = rows[0], rows[-1]
            print(f"  {workload:<16} resident {rss1 - rss0:+8.2f} MiB   traced {traced1 - traced0:+8.3f} MiB")


def in_tenths(report, workload, count, step):
    """Calls step(i) count times, reporting after each tenth."""
    count = max(10, int(count))
    for tenth in range(10):
        for i in range(tenth * count // 10, (tenth + 1) * count // 10):
            step(i)
        report.tenth(workload, (tenth + 1) * count // 10)


# ---------------------------------------------------------------- workloads


def make_dataset(executor):
    from tidewell.feature_job_analysis.database import DatabaseTableDetails, EventDataset

    return EventDataset(executor, "events", "bigquery", DatabaseTableDetails("db", "wh", "events"),
                        "created_at", "event_timestamp")


def analyses(report, count, executor):
    from tidewell.feature_job_analysis.analysis import FeatureJobSettingsAnalysisResult, create_feature_job_settings_analysis

    dataset = make_dataset(executor)
    date = EPOCH + pd.Timedelta(days=DAYS)

    def step(i):
        result = asyncio.run(create_feature_job_settings_analysis(dataset, analysis_date=date,
                                                                  analysis_length=DAYS * 86400))
        FeatureJobSettingsAnalysisResult.from_dict(result.dict())
        if i % 10 == 0:
            result.to_html()

    in_tenths(report, "analyses", count, step)


def records_of(result):
    data, found, plots = result.analysis_data, result.analysis_result, result.analysis_plots
    records = [result.analysis_options, result.analysis_parameters, data, data.missing_jobs_info, found,
               found.recommended_feature_job_setting, found.blind_spot_search_result,
               found.event_landing_time_result, found.backtest_result, plots,
               plots.wh_job_time_modulo_frequency_hist]
    records += [r for r in (plots.affected_jobs_record_age, found.blind_spot_search_exc_missing_jobs_result)
                if r is not None]
    if plots.affected_jobs_record_age is not None and plots.affected_jobs_record_age.series:
        records.append(plots.affected_jobs_record_age.series[0])
    from tidewell.feature_job_analysis.schema import ReportSection
    records.append(ReportSection(title="t", description="<div>d</div>", chart=None))
    return records


def round_trips(report, count, result):
    from tidewell.feature_job_analysis.schema import JsonDecoderOutputType as K
    from tidewell.feature_job_analysis.schema import from_json, to_json

    records = records_of(result)
    forms = [(result.analysis_data.count_per_creation_date, K.DATAFRAME),
             (result.analysis_data.count_data["COUNTS"], K.SERIES),
             (result.analysis_data.missing_jobs_info.jobs_after_missing_jobs_index, K.NDARRAY)]

    def step(i):
        if i % 5 == 4:
            data, kind = forms[i % len(forms)]
            from_json(to_json(data), kind)
        else:
            record = records[i % len(records)]
            type(record).from_dict(record.dict())

    in_tenths(report, "round trips", count, step)


def refused_calls(report, count, dataset):
    from tidewell.feature_job_analysis import reports, schema, stats, tiles, util

    calls = [
        lambda: schema.FeatureJobSetting(period=True, offset=0, blind_spot=0, feature_cutoff_modulo_frequency=0),
        lambda: schema.AnalysisParameters("e", "c", "t", 0, 0, np.int64(60), 60, 0, 0),
        lambda: schema.BlindSpotSearchResult("x", 1, None, "p", [], []),
        lambda: schema.AnalysisOptions.from_dict({}),
        lambda: util.round_blind_spot(None, 60, 0),
        lambda: util.convert_dates_to_index([0], True, 0),
        lambda: tiles.check_tile_info(60, 0, 3600, {"minute": 1.5, "second": 0}),
        lambda: stats.get_stats_on_wh_jobs(None),
        lambda: reports.duration_format(60.0),
        lambda: dataset.get_count_data(EPOCH, EPOCH, True, 0),
        lambda: dataset.get_unique_creation_date_ratio(EPOCH),
        lambda: type(dataset).second_to_index(1, 0, 0),
    ]
    try:
        from tidewell.feature_job_analysis import core
        calls.append(lambda: core.get_recommended_job_settings(3600, 0, 60, blind_spot_buffer="5"))
        calls.append(lambda: core.prepare_data(False, 60, 5, "auto", dataset, EPOCH, surplus=1))
    except ImportError:
        pass
    try:
        from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
        calls.append(lambda: create_feature_job_settings_analysis(dataset, analysis_length=True))
    except ImportError:
        pass

    def step(i):
        try:
            calls[i % len(calls)]()
        except (TypeError, ValueError, KeyError, AssertionError, ZeroDivisionError):
            pass
        else:
            raise AssertionError(f"call {i % len(calls)} passed its checks")

    in_tenths(report, "refused calls", count, step)


def awaitable_makers(dataset):
    makers = [
        lambda ds: ds.get_latest_timestamp(),
        lambda ds: ds.get_unique_creation_date_ratio(EPOCH + pd.Timedelta(days=DAYS), EPOCH),
        lambda ds: ds.get_count_per_creation_date(EPOCH + pd.Timedelta(days=DAYS), EPOCH),
        lambda ds: ds.get_count_data(EPOCH + pd.Timedelta(days=DAYS), EPOCH, 60, 0),
    ]
    try:
        from tidewell.feature_job_analysis import core
        makers.append(lambda ds: core.prepare_data(False, 60, 5, "auto", ds, EPOCH + pd.Timedelta(days=DAYS), EPOCH))
    except ImportError:
        pass
    try:
        from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
        makers.append(lambda ds: create_feature_job_settings_analysis(ds, analysis_date=EPOCH + pd.Timedelta(days=DAYS),
                                                                      analysis_length=DAYS * 86400))
    except ImportError:
        pass
    return makers


def awaitables(report, count, dataset):
    makers = awaitable_makers(dataset)

    def step(i):
        aw = makers[i % len(makers)](dataset)
        if i % 2:
            aw.send(None)  # started: waits on the executor
        aw.close()

    in_tenths(report, "awaitables", count, step)


class CyclicExecutor:
    """An executor that holds the awaitable that calls it."""

    def __init__(self, answer):
        self.answer = answer
        self.awaitable = None

    async def __call__(self, sql):
        await asyncio.sleep(0)
        return self.answer(sql)


def cycles(report, count, executor):
    makers = awaitable_makers(None)

    def step(i):
        held = CyclicExecutor(executor.answer)
        dataset = make_dataset(held)
        aw = makers[i % len(makers)](dataset)
        held.awaitable = aw  # awaitable -> dataset -> executor -> awaitable
        if i % 2:
            aw.send(None)
        # dropped without being closed: the collector has to find the cycle

    in_tenths(report, "cycles", count, step)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every count")
    scale = parser.parse_args().scale

    from bench_analysis import TableExecutor

    class Executor(TableExecutor):
        """Answers as the benchmark's executor does, without what would grow by
        itself on the executor's side: the list of every query text it was
        sent, and the references pandas keeps from a cached table to each of
        its copies.  Each answer is a new table of the cached columns."""

        async def __call__(self, sql):
            await asyncio.sleep(0)
            if sql not in self.cache:
                self.cache[sql] = {name: column.to_numpy() for name, column in self.answer(sql).items()}
            return pd.DataFrame({name: values.copy() for name, values in self.cache[sql].items()})

    executor = Executor(hourly_events())
    dataset = make_dataset(executor)
    try:
        from tidewell.feature_job_analysis.analysis import create_feature_job_settings_analysis
    except ImportError:
        create_feature_job_settings_analysis = None
    # Each analysis logs its findings: kept off the figures.
    for name in list(logging.root.manager.loggerDict):
        if name.startswith("tidewell"):
            logging.getLogger(name).setLevel(logging.WARNING)

    tracemalloc.start()
    report = Report()
    if create_feature_job_settings_analysis is None:
        print("analyses and round trips: the entry point is not built; skipped")
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            result = asyncio.run(create_feature_job_settings_analysis(
                dataset, analysis_date=EPOCH + pd.Timedelta(days=DAYS), analysis_length=DAYS * 86400))
        run_quietly(analyses, report, 100 * scale, executor)
        round_trips(report, 10_000 * scale, result)
    refused_calls(report, 10_000 * scale, dataset)
    awaitables(report, 10_000 * scale, dataset)
    cycles(report, 1_000 * scale, executor)
    report.summary()


def run_quietly(workload, report, count, *args):
    """The backtest writes a line per analysis: kept off the figures."""
    real = sys.stdout

    class Filter(io.TextIOBase):
        def write(self, text):
            if not text.startswith("The backtest found"):
                real.write(text)
            return len(text)

        def flush(self):
            real.flush()

    sys.stdout = Filter()
    try:
        workload(report, count, *args)
    finally:
        sys.stdout = real


if __name__ == "__main__":
    main()
