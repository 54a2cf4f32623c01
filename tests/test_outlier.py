import math

import numpy as np
import pytest

from tidewell.feature_job_analysis import outlier


def ueda_by_slices(values, num_outliers):
    """The outlier test written slice by slice with the module's own ut and
    scale: every (i, j) statistic, then the first minimum in row-major order."""
    sorted_x = np.sort(values)
    sx = outlier.scale(sorted_x)
    n = len(sx)
    k = (n - 1) // 2 if num_outliers is None else num_outliers
    ut = np.array([[outlier.ut(sx[i : n - j], i + j) for j in range(k + 1)] for i in range(k + 1)])
    i, j = np.argwhere(ut == ut.min())[0]
    return np.hstack([sorted_x[:i], sorted_x[n - j :] if j else sorted_x[:0]])


PLANTED = [
    ([*range(1, 12), 60], 5, [60]),
    ([-40, *range(1, 12), 60], 5, [-40, 60]),
    ([-40, -39, *range(1, 12)], 5, [-40, -39]),
    (list(range(1, 13)), 5, []),
    ([*range(1, 12), 60], 0, []),
    ([1, 2], None, []),
    ([1, 2, 3], None, [1, 3]),
    (list(range(1, 8)), None, [1, 2, 3, 5, 6, 7]),  # odd n with none keeps only the median
    (list(range(3, 44)), 20, [*range(3, 23), *range(24, 44)]),
]


@pytest.mark.parametrize("values, k, expected", PLANTED)
def test_planted_outliers(values, k, expected):
    sample = np.array(values, dtype=float)
    before = sample.copy()
    got = outlier.find_ueda_outliers(sample, k) if k != 5 else outlier.find_ueda_outliers(sample)
    assert got.dtype == np.float64
    assert got.tolist() == expected
    assert not np.shares_memory(got, sample)
    np.testing.assert_array_equal(sample, before)


@pytest.mark.parametrize("value", [0.1, 1 / 3, 7.0, -2.5e-300])
@pytest.mark.parametrize("count", [1, 2, 9, 60])
@pytest.mark.parametrize("k", [None, 0, 5, 20])
def test_single_distinct_value_has_no_outliers(value, count, k):
    got = outlier.find_ueda_outliers(np.full(count, value), k)
    assert got.dtype == np.float64 and got.size == 0


def test_plain_mean_of_equal_values_is_noisy():
    # what the test below guards against: a plain mean misses some of them
    assert any(np.full(7, v).mean() != v for v in [0.1, 1 / 3, 0.7, 123.456, 1e-9])


@pytest.mark.parametrize("value", [0.1, 1 / 3, 0.7, 123.456, 1e-9])
def test_equal_values_have_zero_spread(value):
    # The mean of equal values is that value exactly: no rounding noise may
    # make a spread out of nothing.
    assert outlier.ut(np.full(7, value), 0) == -math.inf
    # so a slice of equal values beats any slice with a real spread
    sample = np.array([value] * 12 + [value * 50])
    assert outlier.find_ueda_outliers(sample).tolist() == [value * 50]


def test_ties_at_the_ends_are_taken_together():
    sample = np.array([-9.0, -9.0, *np.linspace(10, 11, 30), 50.0, 50.0])
    assert outlier.find_ueda_outliers(sample).tolist() == [-9.0, -9.0, 50.0, 50.0]


@pytest.mark.parametrize("seed", range(12))
def test_matches_slice_by_slice_statistics(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(12, 300))
    sample = rng.normal(1000.0, 3.0, n)
    low, high = rng.integers(0, 4, 2)
    sample[:low] -= rng.uniform(30, 80, low)
    sample[n - high :] += rng.uniform(30, 80, high)
    rng.shuffle(sample)
    k = int(rng.integers(0, min(8, (n - 1) // 2) + 1))
    got = outlier.find_ueda_outliers(sample, k)
    expected = ueda_by_slices(sample, k)
    assert got.tolist() == expected.tolist()
    # the values are the sample's own, bit for bit
    assert set(got.tolist()) <= set(sample.tolist())


def test_large_sample_with_twenty_outliers():
    rng = np.random.default_rng(5)
    sample = rng.normal(0, 1, 5000)
    sample[:3] = [-40, -41, -42]
    sample[-2:] = [60, 61]
    got = outlier.find_ueda_outliers(sample, 20)
    assert got.tolist() == ueda_by_slices(sample, 20).tolist()
    assert {-42.0, -41.0, -40.0, 60.0, 61.0} <= set(got.tolist())


def test_element_types_follow_the_sample():
    ints = np.array([-40, *range(1, 12), 60])
    got = outlier.find_ueda_outliers(ints)
    assert got.dtype == ints.dtype and got.tolist() == [-40, 60]
    high_only = outlier.find_ueda_outliers(np.array([*range(1, 12), 60]))
    assert high_only.dtype == np.float64 and high_only.tolist() == [60.0]


@pytest.mark.parametrize(
    "values, k, error",
    [
        (np.arange(40.0), 20, IndexError),  # 2k values or fewer: an empty slice
        (np.arange(3.0), 2, IndexError),
        (np.array([]), 5, IndexError),
        (np.array([]), None, ValueError),
        (np.arange(10.0), -1, ValueError),
        (np.arange(10.0), -3, ValueError),
        (np.array([1.0, np.nan, 3.0, 4.0]), 1, IndexError),
        # 2k + 1 beyond 64 bits must not wrap into a small count
        (np.arange(10.0), 2**62 + 5, IndexError),
        (np.arange(10.0), 2**63 - 1, IndexError),
        (np.arange(10.0), 2**64, IndexError),
        (np.arange(10.0), -(2**64), ValueError),
    ],
)
def test_no_result_possible(values, k, error):
    with pytest.raises(error):
        outlier.find_ueda_outliers(values, k)


@pytest.mark.parametrize("k, needed", [(5, 11), (2**62 + 5, 2**63 + 11), (2**70, 2**71 + 1)])
def test_too_few_values_message(k, needed):
    message = f"cannot find up to {k} outliers at each end of a sample of 10 values: at least {needed} are needed"
    with pytest.raises(IndexError, match=f"^{message}$"):
        outlier.find_ueda_outliers(np.arange(10.0), k)


def test_argument_types():
    sample = np.arange(12.0)
    for bad in [True, np.int64(2), 2.0, "2"]:
        with pytest.raises(TypeError, match=r"Argument 'num_outliers' has incorrect type \(expected int, got "):
            outlier.find_ueda_outliers(sample, bad)
    with pytest.raises(TypeError, match=r"expected int, got NoneType"):
        outlier.ut(sample, None)
    with pytest.raises(TypeError):
        outlier.stirling("3")
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        outlier.find_ueda_outliers(values=sample, k=2)
    assert outlier.find_ueda_outliers(values=sample, num_outliers=None).tolist() == outlier.find_ueda_outliers(
        sample, None
    ).tolist()


def test_parts():
    assert outlier.stirling(1) == pytest.approx(-0.0810615, abs=1e-7)
    assert outlier.stirling(10) == pytest.approx(15.096082, abs=1e-6)
    assert outlier.stirling(0) == -math.inf
    assert type(outlier.stirling(np.float32(3))) is float
    assert outlier.ut(np.array([1.0, 2, 3]), 0) == pytest.approx(-0.6081977, abs=1e-7)
    assert outlier.ut(np.array([1.0, 2, 3]), 1) == pytest.approx(0.2233984, abs=1e-7)
    assert type(outlier.ut(np.array([1.0, 2]), 0)) is float
    assert outlier.ut(np.array([4.0]), 3) == -math.inf
    assert math.isnan(outlier.ut(np.array([]), 0))

    values = np.array([1, 2, 3])
    scaled = outlier.scale(values)
    np.testing.assert_allclose(scaled, [-1 / math.sqrt(2), 0, 1 / math.sqrt(2)])
    assert values.tolist() == [1, 2, 3]
    rng = np.random.default_rng(0)
    sample = rng.normal(5, 2, 101)
    scaled = outlier.scale(sample)
    assert abs(scaled.mean()) < 1e-15 and np.linalg.norm(scaled) == pytest.approx(1)
    assert np.isnan(outlier.scale(np.full(4, 2.5))).all()


def test_module_surface():
    assert outlier.__doc__ == "\nFind outliers using Ueda approach\n"
    assert outlier.find_ueda_outliers.__doc__.strip().startswith("Find outliers using Ueda approach")
    assert "values = np.array of observations" in outlier.find_ueda_outliers.__doc__
    assert "num_outliers = number of outliers" in outlier.find_ueda_outliers.__doc__
    assert outlier.scale.__doc__ == "Centers and scales a vector"
    assert outlier.ut.__doc__ == "ut function from Ueda's paper"
    assert "The Stirling Formula is used to compute log n!" in outlier.stirling.__doc__


def test_function_objects_carry_defaults_and_declared_types():
    f = outlier.find_ueda_outliers
    assert f.__defaults__ == (5,)
    assert f.__annotations__ == {
        "values": "npt.NDArray[Any]", "num_outliers": "Optional[int]", "return": "npt.NDArray[Any]"
    }
    assert outlier.ut.__annotations__ == {"values": "npt.NDArray[Any]", "num_outliers": "int", "return": "float"}
    assert outlier.stirling.__annotations__ == {"value": "float", "return": "float"}
