import collections

import numpy as np
import pandas as pd
import pytest
from scipy.sparse import csr_matrix

from tidewell.feature_job_analysis import tiles
from tidewell.feature_job_analysis.schema import AnalysisParameters, MissingJobsInfo

S = 1_000_000_000
AT_2_MIN = {"minute": 2, "second": 0}
OFF_GRID = (
    "tile_at second setting should be a function of reading_freq and reading_at "
    "tile_at['m'] * 60 + tile_at['s'] = reading_at + X * granularity"
)


def params(frequency, granularity=60, reading_at=0):
    return AnalysisParameters(
        event_table_name="events", creation_date_column="created_at", event_timestamp_column="event_at",
        blind_spot_buffer=0, job_time_buffer=0, frequency=frequency, granularity=granularity,
        reading_at=reading_at, job_time_modulo_frequency=0,
    )


def table(rows, **extra):
    """A count table from (EVENT_INDEX, CREATION_INDEX, COUNTS) rows."""
    df = pd.DataFrame(rows, columns=["EVENT_INDEX", "CREATION_INDEX", "COUNTS"]).astype("int64")
    for name, values in extra.items():
        df[name] = values
    return df


def missing_info(affected=None, late_jobs=None, late=None):
    return MissingJobsInfo(
        normal_age_max=0.0, jobs_after_missing_jobs_index=np.array([], dtype=np.int64),
        affected_jobs_index=np.array([], dtype=np.int64),
        late_job_index=None if late_jobs is None else np.array(late_jobs, dtype=np.int64),
        late_event_index=None if late is None else pd.Series(late, dtype="int64"),
        affected_event_index=None if affected is None else pd.Series(affected, dtype="int64"),
    )


# --- An independent formulation with pandas and SciPy, the oracle of the
# native code on random tables.

def reference_rebucket(count_data, granularity, reading_at, size, at):
    if size == granularity:
        return count_data
    data = count_data.copy()
    offset = at["minute"] * 60 + at["second"]
    seconds = data["EVENT_INDEX"].to_numpy() * granularity + reading_at
    start = seconds // size * size + offset
    start[seconds % size < offset] -= size
    tile = start // granularity
    tile[start % granularity < reading_at] -= 1
    old = data["EVENT_INDEX"].to_numpy()
    incomplete = []
    if tile[0] != old[0]:
        incomplete.append(tile[0])
    if old[-1] != tile[-1] + size // granularity - 1:
        incomplete.append(tile[-1])
    data["EVENT_INDEX"] = tile
    data = data[~data["EVENT_INDEX"].isin(incomplete)]
    return data.groupby(["EVENT_INDEX", "CREATION_INDEX"]).agg({"COUNTS": "sum"}).reset_index()


def reference_matrix(count_data):
    event = count_data["EVENT_INDEX"].to_numpy()
    delay = np.maximum(count_data["CREATION_INDEX"].to_numpy() - event, 0)
    lo, hi = event.min(), event.max()
    matrix = csr_matrix((count_data["COUNTS"].to_numpy(), (event - lo, delay)),
                        shape=(hi - lo + 1, delay.max() + 1), dtype=np.int64)
    return matrix, np.arange(lo, hi + 1)


def random_table(rng, n):
    event = np.sort(rng.integers(0, 120, n))
    creation = event + rng.integers(-2, 25, n)
    return table(np.column_stack([event, creation, rng.integers(1, 1000, n)]))


def assert_matrix(got, expected_dense, expected_index):
    matrix, index = got
    assert isinstance(matrix, csr_matrix)
    assert matrix.dtype == np.int64 and index.dtype == np.int64
    np.testing.assert_array_equal(matrix.toarray(), np.asarray(expected_dense, dtype=np.int64).reshape(matrix.shape))
    assert matrix.shape[0] == len(index)
    np.testing.assert_array_equal(index, expected_index)


# --- check_tile_info

@pytest.mark.parametrize("granularity, reading_at, size, at", [
    (60, 0, 300, {"minute": 2, "second": 0}),
    (60, 30, 3600, {"minute": 0, "second": 30}),
    (60, 30, 3600, {"minute": 59, "second": 30}),
    (60, 30, 60, {"minute": 0, "second": -30}),   # a whole granule before reading_at
    (60, 45, 120, {"minute": 0, "second": 5 - 60 + 40}),
    (2**70, 0, 2**71, {"minute": 2**80, "second": 0}),  # exact beyond 64 bits
])
def test_check_tile_info_accepts_offsets_on_the_grid(granularity, reading_at, size, at):
    assert tiles.check_tile_info(granularity, reading_at, size, at) is None


@pytest.mark.parametrize("args, error, message", [
    ((60, 0, 90, AT_2_MIN), ValueError, "tile_size should be a multiple of granularity"),
    ((60, 0, 90, None), ValueError, "tile_size should be a multiple of granularity"),  # map not read yet
    ((60, 30, 3600, {"minute": 1, "second": 0}), ValueError, OFF_GRID),
    ((60, 0, 300, {"minute": 2, "second": 1}), ValueError, OFF_GRID),
    ((0, 0, 300, AT_2_MIN), ZeroDivisionError, None),
    ((60, 0, 300, {"minute": 2}), KeyError, "second"),
    ((True, 0, 300, AT_2_MIN), TypeError, r"Argument 'granularity' has incorrect type \(expected int, got bool\)"),
    ((60, np.int64(0), 300, AT_2_MIN), TypeError, r"'reading_at' has incorrect type \(expected int, got numpy.int64"),
    ((60, 0, 300.0, AT_2_MIN), TypeError, r"'tile_size' has incorrect type \(expected int, got float"),
])
def test_check_tile_info_refuses(args, error, message):
    with pytest.raises(error) as info:
        tiles.check_tile_info(*args)
    if error is ValueError:
        assert str(info.value) == message
    elif message:
        assert info.match(message)


# --- larger_tile_index

# Starts of the granules 4, 5, 7, 8, 11 and 12 (granularity 60); tiles of 300 s
# starting 120 s past each multiple of 300 begin at grid indices 2, 7, 12, ...
WORKED_SECONDS = np.array([4, 5, 7, 8, 11, 12]) * 60
WORKED_TILES = [2, 2, 7, 7, 7, 12]


def swapped(values):
    """The array stored in the other byte order, its values unchanged."""
    return values.astype(values.dtype.newbyteorder("S"))


@pytest.mark.parametrize("make_dates", [
    lambda s: pd.Series(pd.to_datetime(s, unit="s"), index=list("abcdef"), name="start"),
    lambda s: pd.Series(pd.to_datetime(s, unit="s")).to_numpy(),
    lambda s: (s * S).astype("datetime64[ns]"),
    lambda s: s.astype("datetime64[s]"),
    lambda s: (s * 1000).astype("datetime64[ms]"),
    lambda s: (s // 60).astype("datetime64[m]"),
    lambda s: pd.Series(pd.to_datetime(s, unit="s", utc=True).tz_convert("Asia/Kathmandu"), name="start"),
    lambda s: pd.to_datetime(s, unit="s", utc=True).tz_convert("America/New_York"),
    lambda s: swapped((s * S).astype("datetime64[ns]")),
    lambda s: swapped(s.astype("datetime64[s]")),
], ids=["series", "array", "ns", "s", "ms", "minutes", "zoned_series", "zoned_index", "swapped_ns", "swapped_s"])
def test_larger_tile_index_worked_example_and_kinds(make_dates):
    # The same instants at any resolution, zone or byte order give the same tiles.
    dates = make_dates(WORKED_SECONDS)
    got = tiles.larger_tile_index(dates, 60, 0, 300, AT_2_MIN)
    assert got.dtype == np.int64 and got.tolist() == WORKED_TILES
    if isinstance(dates, pd.Series):
        assert isinstance(got, pd.Series) and got.name == "start" and got.index.equals(dates.index)
    else:
        assert isinstance(got, np.ndarray)


def test_larger_tile_index_of_no_dates():
    assert tiles.larger_tile_index(np.array([], dtype="datetime64[ns]"), 60, 0, 300, AT_2_MIN).tolist() == []
    assert tiles.larger_tile_index(np.array([], dtype="datetime64[s]"), 60, 0, 300, AT_2_MIN).tolist() == []


def test_larger_tile_index_follows_floor_rule_on_random_times():
    rng = np.random.default_rng(3)
    ns = rng.integers(-(10**18), 10**18, 4000)
    for granularity, reading_at, size, offset in [(60, 0, 300, 120), (60, 30, 3600, 1830), (60, 30, 3600, -30),
                                                   (7, 3, 21, 10), (60, 59, 60, 599)]:
        s = ns // S
        start = s // size * size + offset
        start[s % size < offset] -= size
        expected = start // granularity
        expected[start % granularity < reading_at] -= 1
        at = {"minute": offset // 60, "second": offset % 60}
        got = tiles.larger_tile_index(ns.view("datetime64[ns]"), granularity, reading_at, size, at)
        np.testing.assert_array_equal(got, expected)


def test_larger_tile_index_arguments():
    dates = np.array([0], dtype="datetime64[ns]")
    with pytest.raises(TypeError, match=r"Argument 'tile_at' has incorrect type \(expected dict, got collections"):
        tiles.larger_tile_index(dates, 60, 0, 300, collections.OrderedDict(AT_2_MIN))
    with pytest.raises(TypeError, match=r"'tile_size' has incorrect type \(expected int, got bool\)"):
        tiles.larger_tile_index(dates, 60, 0, True, [])
    with pytest.raises(ZeroDivisionError):
        tiles.larger_tile_index(dates, 60, 0, 0, AT_2_MIN)
    with pytest.raises(ZeroDivisionError):
        tiles.larger_tile_index(dates, 0, 0, 300, AT_2_MIN)


WIDE = np.array([-(2**62), 2**62], dtype="int64").view("datetime64[ns]")


@pytest.mark.parametrize("dates, granularity, size, at, message", [
    (WIDE, 2**63, 2**63, AT_2_MIN, "'granularity' is out of the 64-bit integer range"),
    (WIDE, 60, 2**64, AT_2_MIN, "'tile_size' is out of the 64-bit integer range"),
    (WIDE, 60, 300, {"minute": 2**58, "second": 0}, "tile offset is out of the 64-bit integer range"),
    (WIDE, 60, 2**62, {"minute": -(2**57), "second": 0}, "integer overflow"),  # start + offset leaves the range
    (WIDE, -1, -(2**63), {"minute": 0, "second": 0}, "integer overflow"),  # the one quotient beyond 64 bits
    # instants beyond the 64-bit nanosecond range, which NumPy's own cast wraps
    (np.array([0, 2**62], dtype="datetime64[us]"), 60, 300, AT_2_MIN, "64-bit nanoseconds"),
    (np.array(["2300-01-01"], dtype="datetime64[s]"), 60, 300, AT_2_MIN, "64-bit nanoseconds"),
    (swapped(np.array(["1600-01-01"], dtype="datetime64[D]")), 60, 300, AT_2_MIN, "64-bit nanoseconds"),
])
def test_larger_tile_index_refuses_to_wrap(dates, granularity, size, at, message):
    with pytest.raises(OverflowError, match=message):
        tiles.larger_tile_index(dates, granularity, 0, size, at)


# --- get_count_data_for_tiles

WORKED = [(4, 4, 1), (5, 6, 2), (7, 7, 3), (7, 9, 4), (8, 8, 5), (8, 10, 6), (11, 12, 7), (12, 12, 8)]


def test_rebucketing_worked_example():
    df = table(WORKED, record_age=np.arange(len(WORKED)))
    before = df.copy()
    got = tiles.get_count_data_for_tiles(df, 60, 0, {"size": 300, "at": AT_2_MIN})
    # tiles 2 and 12 are incomplete; tile 7 is summed per creation granule
    expected = table([(7, 7, 3), (7, 8, 5), (7, 9, 4), (7, 10, 6), (7, 12, 7)])
    pd.testing.assert_frame_equal(got, expected)
    pd.testing.assert_frame_equal(df, before)  # the caller's table is untouched


def test_tile_size_of_one_granule_returns_the_table_itself():
    df = table([(9, 3, 1), (2, 2, 5), (2, 2, 5)], record_age=[1.5, 0.0, 0.0])
    assert tiles.get_count_data_for_tiles(df, 60, 30, {"size": 60, "at": {"minute": 0, "second": 30}}) is df
    empty = table([])
    assert tiles.get_count_data_for_tiles(empty, 60, 0, {"size": 60, "at": AT_2_MIN}) is empty


@pytest.mark.parametrize("rows, expected", [
    # data from the first granule of a tile to the last granule of the next: nothing dropped
    ([(2, 3, 1), (6, 6, 1), (7, 8, 2), (11, 11, 4)], [(2, 3, 1), (2, 6, 1), (7, 8, 2), (7, 11, 4)]),
    # begins mid-tile: every row of tile 2 goes, its later granules too
    ([(3, 3, 1), (6, 6, 1), (7, 7, 2), (11, 11, 4)], [(7, 7, 2), (7, 11, 4)]),
    # last tile's last granule holds no records: the tile counts as incomplete
    ([(2, 2, 1), (6, 6, 1), (7, 7, 2), (10, 11, 4)], [(2, 2, 1), (2, 6, 1)]),
    # one tile, incomplete at either end: an empty table with the three columns
    ([(3, 3, 1), (5, 6, 1)], []),
    ([(2, 3, 1), (5, 6, 1)], []),
    # several event granules of one tile and creation granule: one summed row,
    # sorted by tile then creation whatever the order within the tile
    ([(2, 9, 1), (4, 3, 10), (3, 9, 2), (6, 3, 100)], [(2, 3, 110), (2, 9, 3)]),
])
def test_rebucketing_drops_incomplete_end_tiles(rows, expected):
    got = tiles.get_count_data_for_tiles(table(rows), 60, 0, {"size": 300, "at": AT_2_MIN})
    pd.testing.assert_frame_equal(got, table(expected))


def test_rebucketing_an_empty_table_gives_an_empty_table():
    got = tiles.get_count_data_for_tiles(table([]), 60, 0, {"size": 300, "at": AT_2_MIN})
    pd.testing.assert_frame_equal(got, table([]))


def test_rebucketing_matches_reference_on_random_tables():
    rng = np.random.default_rng(11)
    cases = [(60, 0, 300, 120), (60, 30, 3600, 1830), (60, 30, 180, -30), (300, 120, 900, 420), (60, 0, 120, 600)]
    for trial in range(60):
        granularity, reading_at, size, offset = cases[trial % len(cases)]
        at = {"minute": int(offset / 60), "second": offset % 60}
        df = random_table(rng, int(rng.integers(1, 80)))
        got = tiles.get_count_data_for_tiles(df, granularity, reading_at, {"size": size, "at": at})
        pd.testing.assert_frame_equal(got, reference_rebucket(df, granularity, reading_at, size, at))


def test_rebucketing_keeps_the_column_types_of_other_tables():
    df = table(WORKED)
    df["COUNTS"] = df["COUNTS"].astype("int32")
    df["CREATION_INDEX"] = df["CREATION_INDEX"].astype("Int64")
    got = tiles.get_count_data_for_tiles(df, 60, 0, {"size": 300, "at": AT_2_MIN})
    assert got.dtypes.astype(str).tolist() == ["int64", "Int64", "int32"]
    assert got.astype("int64").values.tolist() == [[7, 7, 3], [7, 8, 5], [7, 9, 4], [7, 10, 6], [7, 12, 7]]
    assert_matrix(tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, df), [[3, 5, 4, 6, 0, 7]], [7])


@pytest.mark.parametrize("args, error, message", [
    ((60, 0, {"at": AT_2_MIN}), KeyError, "size"),
    ((60, 0, {"size": 300}), KeyError, "at"),
    ((60, 0, {"size": 90, "at": AT_2_MIN}), ValueError, "tile_size should be a multiple of granularity"),
    ((60, 30, {"size": 300, "at": AT_2_MIN}), ValueError, "tile_at second setting"),
    ((60, False, {"size": 300, "at": AT_2_MIN}), TypeError, "Argument 'reading_at' has incorrect type"),
    ((60, 0, [("size", 300)]), TypeError, r"Argument 'tile_info' has incorrect type \(expected dict, got list\)"),
])
def test_rebucketing_refuses(args, error, message):
    df = table(WORKED)
    with pytest.raises(error, match=message):
        tiles.get_count_data_for_tiles(df, *args)


@pytest.mark.parametrize("rows, granularity, at, message", [
    ([(2**62, 2**62, 1)], 60, AT_2_MIN, "integer overflow"),   # granule start beyond 64 bits
    (WORKED, 2**64, {"minute": 0, "second": 0}, "'granularity' is out of the 64-bit integer range"),
    (WORKED, 60, {"minute": 2**60, "second": 0}, "tile offset is out of the 64-bit integer range"),
])
def test_rebucketing_refuses_to_wrap(rows, granularity, at, message):
    with pytest.raises(OverflowError, match=message):
        tiles.get_count_data_for_tiles(table(rows), granularity, 0, {"size": 5 * granularity, "at": at})


# --- get_count_matrix

def test_count_matrix_worked_example():
    got = tiles.get_count_matrix(table([(7, 7, 3), (7, 9, 2), (12, 13, 5), (12, 14, 1)]))
    dense = np.zeros((6, 3))
    dense[0] = [3, 0, 2]
    dense[5] = [0, 5, 1]
    assert_matrix(got, dense, [7, 8, 9, 10, 11, 12])
    assert got[0].sum(axis=0).tolist() == [[3, 5, 3]]


@pytest.mark.parametrize("rows, dense, index", [
    ([(4, 6, 1), (4, 6, 2), (4, 5, 7)], [[0, 7, 3]], [4]),         # duplicates add up
    ([(4, 3, 2), (4, 4, 5), (6, 7, 1)], [[7, 0], [0, 0], [0, 1]], [4, 5, 6]),  # created before its tile: column 0
    ([(4, 1, 2)], [[2]], [4]),                                          # only such rows: still one column
])
def test_count_matrix_cells(rows, dense, index):
    assert_matrix(tiles.get_count_matrix(table(rows)), dense, index)


def test_count_matrix_of_an_empty_table():
    matrix, index = tiles.get_count_matrix(table([]))
    assert isinstance(matrix, csr_matrix) and matrix.dtype == np.int64
    assert matrix.shape[0] == 0 and matrix.nnz == 0
    assert index.dtype == np.int64 and index.size == 0


def test_count_matrix_reads_other_integer_types_and_refuses_to_wrap():
    df = table([(7, 7, 3), (7, 9, 2)])
    df["COUNTS"] = df["COUNTS"].astype("float64")
    df["EVENT_INDEX"] = df["EVENT_INDEX"].astype("uint16")
    assert_matrix(tiles.get_count_matrix(df), [[3, 0, 2]], [7])
    with pytest.raises(OverflowError):
        tiles.get_count_matrix(table([(-(2**63), 0, 1), (2**63 - 1, 2**63 - 1, 1)]))
    with pytest.raises(OverflowError):
        tiles.get_count_matrix(table([(-(2**62), 2**62, 1)]))
    huge = table([(0, 0, 1)])
    huge["EVENT_INDEX"] = np.array([2**63], dtype=np.uint64)
    with pytest.raises(OverflowError):
        tiles.get_count_matrix(huge)
    with pytest.raises(OverflowError):
        tiles.get_count_matrix(table([(0, 0, 2**62), (0, 0, 2**62)]))


# --- get_matrix_for_tiles

def test_matrix_for_tiles_worked_example():
    df = table(WORKED, record_age=np.arange(len(WORKED)))
    before = df.copy()
    cutoff = dict(AT_2_MIN)
    assert_matrix(tiles.get_matrix_for_tiles(params(300), None, cutoff, df), [[3, 5, 4, 6, 0, 7]], [7])
    pd.testing.assert_frame_equal(df, before)
    assert cutoff == AT_2_MIN


def test_consecutive_tiles_leave_empty_rows_between():
    rows = [(2, 2, 1), (6, 6, 1), (7, 8, 2), (11, 11, 4)]
    matrix, index = tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, table(rows))
    assert index.tolist() == list(range(2, 8))
    assert matrix.getnnz(axis=1).tolist() == [2, 0, 0, 0, 0, 2]
    assert matrix.toarray()[[0, 5]].tolist() == [[1, 0, 0, 0, 1], [0, 2, 0, 0, 4]]


# Six granules of one event each (tiles of one granule); event 1 holds jobs
# affected by a missing job, event 3 a late job, event 4 both.
EXCLUSION = table([(e, e + 1, 1) for e in range(6)])
A, L = [1, 4], [3, 4]


@pytest.mark.parametrize("info, missing, late, left_out, copied", [
    (missing_info(A, [9], L), True, False, {1, 4}, True),
    (missing_info(None, [9], L), True, False, set(), True),
    (missing_info(A, None, None), True, True, {1, 4}, True),
    (missing_info(A, [9], L), True, True, {1, 3, 4}, True),
    (missing_info(None, [9], L), True, True, {3, 4}, True),
    (missing_info(A, [9], L), False, True, {3, 4}, True),
    (missing_info(A, None, None), False, True, set(), False),
    (missing_info(A, [9], L), False, False, set(), False),
    (None, False, False, set(), False),                  # the record is never read
    (missing_info(A, [9], L), 1, "", {1, 4}, True),       # flags by truth value
    (missing_info(A, [9], L), 0, "yes", {3, 4}, True),
    (missing_info(A, [9], L), None, [], set(), False),
    # late jobs without their events: nothing of theirs to leave out
    (missing_info(None, [9], None), True, True, set(), True),
    (missing_info(A, [9], None), True, True, {1, 4}, True),
    (missing_info(A, [9], None), False, True, set(), True),
])
def test_events_left_out(monkeypatch, info, missing, late, left_out, copied):
    matrix, index = tiles.get_matrix_for_tiles(
        analysis_parameters=params(60), missing_jobs_info=info, cutoff={"minute": 0, "second": 0},
        count_data=EXCLUSION, exclude_event_affected_by_missing_jobs=missing,
        exclude_event_affected_by_late_jobs=late,
    )
    kept = {int(i) for i, n in zip(index, matrix.sum(axis=1).A1) if n}
    assert kept == set(range(6)) - left_out

    seen = []
    original = tiles.get_count_data_for_tiles

    def spy(count_data, *args):
        seen.append(count_data)
        return original(count_data, *args)

    monkeypatch.setattr(tiles, "get_count_data_for_tiles", spy)
    again = tiles.get_matrix_for_tiles(params(60), info, {"minute": 0, "second": 0}, EXCLUSION, missing, late)
    assert (seen[0] is not EXCLUSION) == copied
    assert sorted(seen[0]["EVENT_INDEX"]) == sorted(set(range(6)) - left_out)
    assert (again[0] != matrix).nnz == 0


def test_a_shared_event_granule_is_left_out_whole():
    # event granule 2 holds records of a late job and of a punctual one
    df = table([(2, 2, 1), (2, 3, 1), (2, 4, 5), (5, 5, 1)])
    _, index = tiles.get_matrix_for_tiles(params(60), missing_info(late_jobs=[3], late=[2]),
                                          {"minute": 0, "second": 0}, df, exclude_event_affected_by_late_jobs=True)
    assert index.tolist() == [5]


@pytest.mark.parametrize("affected", [
    pd.Series([1.0, 4.0]),                                # compared as pandas compares them
    np.array([1, 4, 2**64 - 1], dtype=np.uint64),          # beyond the signed range: matches nothing
    np.array([1, 4], dtype=np.int16),
    [4, 1],
])
def test_left_out_events_of_other_types(affected):
    info = missing_info()
    info.affected_event_index = affected
    matrix, index = tiles.get_matrix_for_tiles(params(60), info, {"minute": 0, "second": 0}, EXCLUSION, True)
    assert index.tolist() == [0, 1, 2, 3, 4, 5]
    assert matrix.getnnz(axis=1).tolist() == [1, 0, 1, 1, 0, 1]


def test_leaving_out_first_rows_can_make_the_first_tile_incomplete():
    rows = [(2, 2, 1), (3, 3, 1), (6, 6, 1), (7, 7, 1), (11, 11, 1)]
    _, index = tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, table(rows))
    assert index.tolist() == list(range(2, 8))
    _, index = tiles.get_matrix_for_tiles(params(300), missing_info(affected=[2]), AT_2_MIN, table(rows), True)
    assert index.tolist() == [7]


@pytest.mark.parametrize("rows, info, flag", [
    ([], None, False),                                  # no rows
    ([(2, 2, 1), (3, 4, 1)], missing_info([2, 3]), True),  # every row left out
    ([(3, 3, 1), (5, 6, 1)], None, False),              # every tile incomplete
])
def test_nothing_left_at_the_matrix_step(rows, info, flag):
    matrix, index = tiles.get_matrix_for_tiles(params(300), info, AT_2_MIN, table(rows), flag)
    assert isinstance(matrix, csr_matrix) and matrix.shape[0] == 0 and matrix.nnz == 0
    assert index.dtype == np.int64 and index.size == 0


def test_a_single_tile_start_gives_one_row():
    matrix, index = tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, table([(7, 8, 2), (11, 11, 1)]))
    assert index.tolist() == [7] and matrix.toarray().tolist() == [[0, 2, 0, 0, 1]]


def test_studies_of_another_period_tile_by_that_period():
    # the analysis' own period is one hour; a study of two hours hands the
    # builder parameters whose frequency is two hours
    rows = [(e, e + 1, 1) for e in range(0, 240)]
    own, _ = tiles.get_matrix_for_tiles(params(3600), None, {"minute": 0, "second": 0}, table(rows))
    other, index = tiles.get_matrix_for_tiles(params(7200), None, {"minute": 0, "second": 0}, table(rows))
    assert own.sum(axis=1).A1[::60].tolist() == [60] * 4
    assert other.sum(axis=1).A1[::120].tolist() == [120] * 2 and index[0] == 0 and len(index) == 121
    with pytest.raises(ValueError, match="^tile_size should be a multiple of granularity$"):
        tiles.get_matrix_for_tiles(params(90), None, {"minute": 0, "second": 0}, table(rows))


def test_matrix_for_tiles_arguments():
    df = table(WORKED)
    with pytest.raises(TypeError, match=r"Argument 'cutoff' has incorrect type \(expected dict, got list\)"):
        tiles.get_matrix_for_tiles(None, None, [], df)
    with pytest.raises(ValueError, match="tile_at second setting"):
        tiles.get_matrix_for_tiles(params(300, reading_at=30), None, AT_2_MIN, df)
    with pytest.raises(KeyError, match="second"):
        tiles.get_matrix_for_tiles(params(300), None, {"minute": 2}, df)
    with pytest.raises(TypeError, match=r"get_matrix_for_tiles\(\) takes from 4 to 6 positional arguments but 7"):
        tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, df, False, False, False)
    with pytest.raises(OverflowError):
        tiles.get_matrix_for_tiles(params(5 * 2**62, granularity=2**62), None, {"minute": 0, "second": 0}, df)


def test_matrix_for_tiles_matches_reference_on_random_tables(monkeypatch):
    rng = np.random.default_rng(5)
    own_matrix = tiles.get_count_matrix
    cases = [(60, 0, 300, 120), (60, 30, 3600, 1830), (60, 30, 60, 30), (300, 120, 900, 420), (60, 0, 180, -60)]
    for trial in range(60):
        granularity, reading_at, size, offset = cases[trial % len(cases)]
        cutoff = {"minute": int(offset / 60), "second": offset % 60}
        df = random_table(rng, int(rng.integers(1, 80)))
        events = df["EVENT_INDEX"].unique()
        info = missing_info(rng.choice(events, 2), [1], rng.choice(events, 2))
        flags = (bool(trial & 1), bool(trial & 2))
        args = (params(size, granularity, reading_at), info, cutoff, df, *flags)

        kept = df
        if flags[0] or flags[1]:
            left_out = np.hstack([info.affected_event_index] * flags[0] + [info.late_event_index] * flags[1])
            kept = df[~df["EVENT_INDEX"].isin(left_out)]
        rebucketed = reference_rebucket(kept, granularity, reading_at, size, cutoff) if len(kept) else kept
        direct = tiles.get_matrix_for_tiles(*args)
        # the same through replaced module functions (no direct path)
        monkeypatch.setattr(tiles, "get_count_matrix", lambda count_data: own_matrix(count_data))
        stepwise = tiles.get_matrix_for_tiles(*args)
        monkeypatch.setattr(tiles, "get_count_matrix", own_matrix)
        if len(rebucketed) == 0:
            for matrix, index in (direct, stepwise):
                assert matrix.shape[0] == 0 and index.size == 0
            continue
        expected, index = reference_matrix(rebucketed)
        for got in (direct, stepwise):
            assert_matrix(got, expected.toarray(), index)
            assert got[0].has_canonical_format


def test_replaced_module_functions_are_honoured(monkeypatch):
    calls = []
    monkeypatch.setattr(tiles, "check_tile_info", lambda *a: calls.append(("check", a)))
    monkeypatch.setattr(tiles, "get_count_matrix", lambda t: ("matrix", t))
    df = table(WORKED)
    got = tiles.get_matrix_for_tiles(params(300), None, AT_2_MIN, df)
    assert calls == [("check", (60, 0, 300, AT_2_MIN))]
    assert got[0] == "matrix" and got[1]["EVENT_INDEX"].tolist() == [7] * 5
