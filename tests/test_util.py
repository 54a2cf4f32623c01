import itertools
import numpy as np
import pandas as pd
import pytest

from tidewell.feature_job_analysis import util

S = 1_000_000_000  # nanoseconds per second

GRID_CASES = [  # t (s), index with reading_at 30, index with reading_at 0 (granularity 60)
    (0, -1, 0),
    (29, -1, 0),
    (30, 0, 0),
    (59, 0, 0),
    (60, 0, 1),
    (-1, -1, -1),
    (-30, -1, -1),
    (-31, -2, -1),
]


@pytest.mark.parametrize("t, at30, at0", GRID_CASES)
def test_grid_index_around_reading_at(t, at30, at0):
    assert util.convert_dates_to_index([t * S], 60, 30).tolist() == [at30]
    assert util.convert_dates_to_index([t * S], 60, 0).tolist() == [at0]


def test_grid_index_matches_floor_rule_on_random_times():
    rng = np.random.default_rng(7)
    ns = rng.integers(-(10**18), 10**18, size=5000, dtype=np.int64)
    for granularity, reading_at in [(1, 0), (60, 0), (60, 30), (3600, 1799), (7, 6)]:
        seconds = ns // S
        expected = seconds // granularity
        expected[seconds % granularity < reading_at] -= 1
        got = util.convert_dates_to_index(ns, granularity, reading_at)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, expected)


def test_grid_index_inputs():
    # seconds are floored from nanoseconds before the grid rule
    assert util.convert_dates_to_index([30 * S - 1], 60, 30).tolist() == [-1]
    assert util.convert_dates_to_index([-1], 60, 0).tolist() == [-1]
    empty = util.convert_dates_to_index([], 60, 30)
    assert empty.dtype == np.int64 and empty.size == 0

    values = np.array([0, 45 * S, 3601 * S], dtype=np.int64)
    as_dates = values.view("datetime64[ns]")
    before = values.copy()
    got = util.convert_dates_to_index(values, 60, 30)
    assert got is not values
    np.testing.assert_array_equal(values, before)
    np.testing.assert_array_equal(got, util.convert_dates_to_index(values.tolist(), 60, 30))
    np.testing.assert_array_equal(got, util.convert_dates_to_index(as_dates, 60, 30))
    # the same values stored in the other byte order, and the instants as a zoned series
    for native in (values, as_dates):
        swapped = native.astype(native.dtype.newbyteorder("S"))
        np.testing.assert_array_equal(got, util.convert_dates_to_index(swapped, 60, 30))
    zoned = pd.Series(as_dates).dt.tz_localize("UTC").dt.tz_convert("Asia/Kathmandu")
    np.testing.assert_array_equal(got, util.convert_dates_to_index(zoned, 60, 30))
    # a strided view is read element by element, not as a packed buffer
    np.testing.assert_array_equal(util.convert_dates_to_index(values[::2], 60, 0), [0, 60])


# Nanoseconds in one step of a NumPy datetime unit, as (multiplier, divisor).
UNIT_NS = {"D": (86400 * S, 1), "h": (3600 * S, 1), "m": (60 * S, 1), "10s": (10 * S, 1), "s": (S, 1),
           "ms": (10**6, 1), "us": (1000, 1), "ns": (1, 1), "ps": (1, 1000), "as": (1, 10**9)}


@pytest.mark.parametrize("order", ["=", "S"], ids=["native", "swapped"])
@pytest.mark.parametrize("unit", list(UNIT_NS))
def test_grid_index_of_dates_at_any_resolution(unit, order):
    # The unit is read from the dtype: the same instants give the indices of
    # their nanoseconds (finer units floored to a nanosecond); NaT reads as
    # the NaT of nanoseconds.  An array stored in the other byte order is read
    # by its values.
    multiplier, divisor = UNIT_NS[unit]
    bound = (2**63 - 1) // multiplier
    rng = np.random.default_rng(3)
    raw = np.sort(rng.integers(-bound, bound, 200))
    dates = np.append(raw.astype(f"datetime64[{unit}]"), np.datetime64("NaT"))
    dates = dates.astype(dates.dtype.newbyteorder(order))
    ns = [v * multiplier // divisor for v in raw.tolist()] + [np.iinfo(np.int64).min]
    expected = util.convert_dates_to_index(np.array(ns, dtype=np.int64), 60, 30)
    np.testing.assert_array_equal(util.convert_dates_to_index(dates, 60, 30), expected)


def test_grid_index_of_dates_beyond_nanoseconds_is_refused():
    far = np.array([0, 2**62], dtype="datetime64[us]")  # NumPy's own cast to ns wraps this
    with pytest.raises(OverflowError):
        util.convert_dates_to_index(far, 60, 0)
    with pytest.raises(ValueError, match="'Y'"):
        util.convert_dates_to_index(np.array([54], dtype="datetime64[Y]"), 60, 0)


def test_grid_index_bad_input():
    with pytest.raises(TypeError, match=r"Argument 'granularity' has incorrect type \(expected int, got bool\)"):
        util.convert_dates_to_index([0], True, np.int64(1))
    with pytest.raises(TypeError, match=r"Argument 'reading_at' has incorrect type \(expected int, got numpy.int64\)"):
        util.convert_dates_to_index([0], 60, np.int64(1))
    with pytest.raises(ZeroDivisionError):
        util.convert_dates_to_index([0], 0, 0)
    with pytest.raises(AttributeError):
        util.convert_dates_to_index((0, 1), 60, 0)
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given"):
        util.convert_dates_to_index([0], 60, 0, 1)


@pytest.mark.parametrize(
    "cutoff, minute, second",
    [(0, 0, 0), (59, 0, 59), (60, 1, 0), (61, 1, 1), (3570, 59, 30), (86400, 1440, 0), (-90, -1, 30)],
)
def test_cutoff_split(cutoff, minute, second):
    out = util.get_cutoff_in_minutes_and_seconds(cutoff)
    assert list(out.items()) == [("minute", minute), ("second", second)]
    assert all(type(v) is int for v in out.values())


@pytest.mark.parametrize("bad, got", [(True, "bool"), (np.int64(5), "numpy.int64"), (5.0, "float"), (None, "NoneType")])
def test_cutoff_split_refuses_non_int(bad, got):
    message = rf"Argument 'cutoff_in_s' has incorrect type \(expected int, got {got}\)"
    with pytest.raises(TypeError, match=message):
        util.get_cutoff_in_minutes_and_seconds(bad)


def job_time_note(what, original, rounded, granularity):
    return (
        f"Note: {what}_modulo_frequency {original}s was rounded to {rounded}s to match with the analysis "
        f"granularity: {granularity}s. The recommended job_time_modulo_frequency that is used as a basis can be "
        "adjusted via the job_time_buffer parameter in create_new_analysis."
    )


@pytest.mark.parametrize(
    "value, frequency, granularity, reading_at, result, warned",
    [
        (100, 3600, 60, 30, 90, True),
        (90, 3600, 60, 30, 90, False),
        (30, 3600, 60, 30, 30, False),
        (10, 3600, 60, 30, 3570, True),
        (0, 3600, 60, 30, 3570, True),
        (590, 600, 60, 30, 570, True),
        (125, 3600, 60, 0, 120, True),
        (120, 3600, 60, 0, 120, False),
        (0, 3600, 60, 0, 0, False),
        (3, 900, 15, 5, 890, True),
        (-10, 3600, 60, 30, -30, True),  # moved down in its own granule: no wrap
        (-50, 600, 60, 30, 510, True),  # previous granule, wrapped once
        (5, 10, 60, 30, -20, True),  # a single wrap can leave it negative
    ],
)
def test_round_job_time(value, frequency, granularity, reading_at, result, warned):
    got = util.round_job_time_modulo_frequency(
        job_time_modulo_frequency=value, frequency=frequency, granularity=granularity, reading_at=reading_at
    )
    expected_warning = job_time_note("job_time", value, result, granularity) if warned else None
    assert got == (result, expected_warning)
    assert type(got[0]) is int


def round_job_time_exactly(value, frequency, granularity, reading_at):
    """The rounding on Python integers, which cannot wrap."""
    offset = value % granularity
    if offset > reading_at:
        value -= offset - reading_at
    elif offset < reading_at:
        value -= offset + (granularity - reading_at)
        if value < 0:
            value += frequency
    return value


EDGES = [-(2**63), -30, 0, 5, 2**63 - 1]


def test_round_job_time_at_the_ends_of_64_bits_is_exact_or_overflows():
    with pytest.raises(OverflowError):
        util.round_job_time_modulo_frequency(-30, 600, 15, -(2**63))
    for value, frequency, granularity, reading_at in itertools.product(
        EDGES, [600, 2**63 - 1], [15, -7, 2**63 - 1], EDGES
    ):
        exact = round_job_time_exactly(value, frequency, granularity, reading_at)
        try:
            got, _ = util.round_job_time_modulo_frequency(value, frequency, granularity, reading_at)
        except OverflowError:
            continue
        assert got == exact, (value, frequency, granularity, reading_at)


def test_round_job_time_feature_cutoffs_and_positional_call():
    value, warning = util.round_job_time_modulo_frequency(100, 3600, 60, 30, "feature_cutoffs")
    assert value == 90
    assert warning == job_time_note("feature_cutoffs", 100, 90, 60)
    # input_type is not checked: a non-text goes in by its text form
    assert util.round_job_time_modulo_frequency(100, 3600, 60, 30, 7)[1].startswith("Note: 7_modulo_frequency 100s")


def blind_spot_note(original, rounded, granularity):
    return (
        f"Note: blind_spot {original}s was rounded to {rounded}s to match with the analysis granularity: "
        f"{granularity}s. The recommended blind_spot that is used as a basis can be adjusted via the "
        "blind_spot_buffer parameter in create_new_analysis."
    )


@pytest.mark.parametrize(
    "blind_spot, granularity, result",
    [(100, 60, 120), (120, 60, 120), (0, 60, 0), (1, 60, 60), (61, 60, 120), (-30, 60, 0), (-90, 60, -60),
     (7, 3, 9), (12345, 1, 12345)],
)
def test_round_blind_spot(blind_spot, granularity, result):
    expected = blind_spot_note(blind_spot, result, granularity) if result != blind_spot else None
    for offset in (0, 17):  # the third argument does not change the result
        assert util.round_blind_spot(blind_spot=blind_spot, granularity=granularity,
                                     job_time_modulo_frequency=offset) == (result, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: util.round_blind_spot(100, 60, True),
         r"Argument 'job_time_modulo_frequency' has incorrect type \(expected int, got bool\)"),
        (lambda: util.round_blind_spot(1.0, None, 0),
         r"Argument 'blind_spot' has incorrect type \(expected int, got float\)"),
        (lambda: util.round_job_time_modulo_frequency(1, np.int32(60), None, 0),
         r"Argument 'frequency' has incorrect type \(expected int, got numpy.int32\)"),
        (lambda: util.round_job_time_modulo_frequency(1, 60, 60),
         r"round_job_time_modulo_frequency\(\) missing 1 required positional argument: 'reading_at'"),
        (lambda: util.round_job_time_modulo_frequency(1, 60, 60, 0, input_type="x", extra=1),
         r"round_job_time_modulo_frequency\(\) got an unexpected keyword argument 'extra'"),
        (lambda: util.round_blind_spot(1, 60, 0, blind_spot=2),
         r"round_blind_spot\(\) got multiple values for argument 'blind_spot'"),
        (lambda: util.round_blind_spot(),
         r"round_blind_spot\(\) missing 3 required positional arguments: 'blind_spot', 'granularity', and "
         r"'job_time_modulo_frequency'"),
    ],
)
def test_rounding_bad_arguments(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize(
    "call",
    [lambda: util.round_blind_spot(5, 0, 0), lambda: util.round_job_time_modulo_frequency(5, 60, 0, 0)],
)
def test_rounding_zero_granularity(call):
    with pytest.raises(ZeroDivisionError):
        call()


def test_module_namespace():
    assert util.__doc__ == "Utility functions for feature job analysis"
    assert util.np is np
    for name in ("Any", "Dict", "List", "Literal", "Optional", "Tuple", "Union", "deepcopy", "npt"):
        assert hasattr(util, name)


def test_functions_carry_signature_and_declared_types():
    import inspect

    f = util.round_job_time_modulo_frequency
    assert f.__name__ == "round_job_time_modulo_frequency"
    assert f.__module__ == "tidewell.feature_job_analysis.util"
    assert f.__defaults__ == ("job_time",)
    assert str(inspect.signature(f)) == (
        "(job_time_modulo_frequency: 'int', frequency: 'int', granularity: 'int', reading_at: 'int', "
        "input_type: \"Literal['job_time', 'feature_cutoffs']\" = 'job_time') -> 'Tuple[int, Optional[str]]'"
    )
    assert util.convert_dates_to_index.__annotations__ == {
        "date_series": "Union[npt.NDArray[Any], List[int]]",
        "granularity": "int",
        "reading_at": "int",
        "return": "npt.NDArray[Any]",
    }
    assert util.get_cutoff_in_minutes_and_seconds.__annotations__["return"] == "Dict[str, int]"
