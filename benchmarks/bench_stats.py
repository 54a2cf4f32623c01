"""Time get_stats_on_wh_jobs against the same steps written plainly with NumPy.

Per-creation-date tables of loads every 10 seconds, minute, hour and day over
28 days (the 10-second case is the busiest table an analysis accepts: 8640
loads a day).  One run; prints one line per table, each time the best of
REPEATS calls, so that a busy machine disturbs both sides alike.

    python benchmarks/bench_stats.py
"""

import math
import time

import numpy as np
import pandas as pd

from tidewell.feature_job_analysis import stats

DAYS = 28
REPEATS = 3
EPOCH = 1_704_067_200
ROUNDED = [86400 / d for d in (0.5, 0.3333333333333333, 0.14285714285714285, 1, 2, 3, 4, 8, 12, 16, 24, 32, 36, 48,
                               72, 96, 120, 144, 288, 360, 480, 720, 1440, 2880, 4320, 5760, 7200, 8640, 14400,
                               17280, 21600, 28800, 43200, 86400)]


def build_table(period, seed=0):
    rng = np.random.default_rng(seed)
    count = DAYS * 86400 // period
    at = min(period // 3, 600)
    jitter = max(1, min(period // 100, 5))
    t = EPOCH + np.arange(count) * period + at + rng.integers(-jitter, jitter + 1, count)
    t[rng.integers(0, count, 3)] += period // 2  # a few late loads
    t = np.unique(np.delete(t, rng.integers(0, count, 3)))  # a few missing
    df = pd.DataFrame({"CREATION_DATE": pd.to_datetime(t * 10**9),
                       "COUNT_PER_CREATION_DATE": rng.integers(1, 1000, len(t))})
    df["job_interval"] = df["CREATION_DATE"].diff().dt.total_seconds()
    return df


# --- The NumPy formulation ----------------------------------------------------------


def true_value(T, p, candidates):
    min_spread, best = np.inf, None
    for c in candidates:
        if best is not None and c < min_spread and min_spread / best < 0.5:
            break
        m = int(c)
        histo, _ = np.histogram(T % m, bins=10, range=(0, c))
        index = np.where(histo == histo.min())[0][-1]
        data = (T + (c / 10) * ((9 - index) + 0.5)) % m
        low, high = np.percentile(data, [p, 100 - p])
        spread = float(high - low)
        if spread <= min_spread and spread / c < 1 - (p + p) / 100 - 0.02 and (
                best is None or spread / c < min_spread / best):
            min_spread, best = spread, c
    if best is None:
        return None, math.inf, math.inf, candidates
    return best, min_spread / best, min_spread, candidates


def neighbours(first_guess, lowest_guess, T, p, low=-15, high=15):
    rounded = float(np.round(first_guess))
    bound = max(lowest_guess, 1)
    return true_value(T, p, [rounded + i for i in range(low, high + 1) if rounded + i >= bound])


def best_estimate(first_guess, lowest_guess, T):
    best, rel, spread, cands = true_value(T, 2.5, ROUNDED)
    if best is not None and best < max(lowest_guess, 1):  # below the lowest guess: no estimate
        best, rel, spread = None, math.inf, math.inf
    if best is not None and (first_guess < spread or spread < 0.375):
        return int(best)
    new, new_rel, new_spread, cands = neighbours(first_guess, lowest_guess, T, 2.5)
    for level in (3, 4):
        if best is not None and (new_spread >= spread or new_rel >= rel):
            return int(best)
        if new is not None and new_spread < 0.375:
            return int(new)
        best, rel, spread = new, new_rel, new_spread
        if not cands:
            return 10
        base = first_guess / (2 if level == 3 else 4) if best is None else best / 2
        centre = base if best is None or level == 3 else int(best / 2)
        new, new_rel, new_spread, cands = neighbours(centre, lowest_guess, T, 2.5, high=int(min(cands) - base))
    if best is not None and (new_spread >= spread or new_rel >= rel):
        return int(best)
    return 10 if new is None else int(new)


def ueda(values, k):
    sorted_x = np.sort(values)
    if sorted_x[0] == sorted_x[-1]:
        return np.empty(0)
    c = sorted_x - sorted_x.mean()
    sx = c / np.sqrt(np.sum(c**2))
    n = len(sx)
    ut = np.empty((k + 1, k + 1))
    for i in range(k + 1):
        for j in range(k + 1):
            s = sx[i:n - j]
            m = len(s)
            sigma = np.sqrt(np.sum((s - (s[0] + np.mean(s - s[0]))) ** 2) / m)
            stirling = 0.5 * np.log(2 * np.pi) + (m + 0.5) * np.log(m) - m
            ut[i, j] = m * np.log(sigma) + (np.sqrt(2) * stirling / m) * (i + j)
    i, j = np.argwhere(ut == ut.min())[0]
    return np.hstack([sorted_x[:i], sorted_x[n - j:] if j else sorted_x[:0]])


def numpy_stats(df):
    ns = df["CREATION_DATE"].values.view("int64")
    I, C = df.job_interval.values[1:], df.COUNT_PER_CREATION_DATE.values[1:]
    jobs_count = len(np.unique(ns))
    avg, median, quartile, low = np.sum(I * C) / np.sum(C), np.median(I), np.percentile(I, 25), np.min(I)
    T = ns / 1e9
    P = best_estimate(quartile if quartile < median / 2 else median, low, T)
    cycle = T % P
    histo, _ = np.histogram(cycle, bins=10, range=(0, P))
    t = (P / 10) * ((9 - np.where(histo == histo.min())[0][-1]) + 0.5)
    b = (T + t) % P
    n = len(b)
    mask = np.isin(b, ueda(b, 20 if n >= 42 else (n - 1) // 4))
    sb, eb = b[~mask].min(), b[~mask].max()
    starts = (sb + P) - t if sb < t else sb - t
    ends_wo_late = (eb + P) - t if eb < t else eb - t
    late = cycle[mask]
    before = late[late < starts]
    ends = before.max() if len(before) else late.max() if len(late) else ends_wo_late
    since = cycle - starts
    since[since < 0] += P
    after = np.nonzero(df.job_interval.values[1:] > P + since[1:])[0] + 1
    missing = int(np.sum(-1 + np.round(df.job_interval.values[after] / P)))
    return P, jobs_count, avg, round(starts, 3), round(ends, 3), ns[mask].tolist(), missing, ns[after].tolist()


def best_time(f, *args):
    """The shortest of REPEATS timed calls, and the last call's result."""
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = f(*args)
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    print(f"{'loads every':>12} {'rows':>8} {'tidewell (s)':>13} {'NumPy (s)':>10} {'ratio':>7}")
    for label, period in [("10 s", 10), ("minute", 60), ("hour", 3600), ("day", 86400)]:
        df = build_table(period)
        native, (result, _) = best_time(stats.get_stats_on_wh_jobs, df)
        plain, reference = best_time(numpy_stats, df)
        assert reference[0] == result["job_frequency"]["best_estimate"]
        assert reference[5] == result["late_jobs"] and reference[6] == result["missing_jobs_count"]
        print(f"{label:>12} {len(df):>8} {native:>13.4f} {plain:>10.4f} {plain / native:>6.1f}x")


if __name__ == "__main__":
    main()
