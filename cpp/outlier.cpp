// tidewell.feature_job_analysis.outlier: discordant values at both ends of a
// sorted sample by Ueda's method.  Every way of removing the i lowest and the
// j highest values (0 <= i, j <= k) is scored by one statistic U on the values
// kept; the removal with the smallest U wins.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/errors.hpp"
#include "common/function.hpp"
#include "common/numeric.hpp"
#include "common/numpy.hpp"
#include "common/object.hpp"

namespace py = pybind11;
using namespace tw;

namespace {

const double SQRT2 = std::sqrt(2.0);

double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Stirling's approximation of ln(x!).
double stirling_formula(double x) {
    return ((0.5 * std::log(2.0 * M_PI)) + ((x + 0.5) * std::log(x))) - x;
}

// The statistic of m kept values whose population deviation is sigma, after
// removing `removed` values.
double u_statistic(double m, double sigma, double removed) {
    return m * std::log(sigma) + ((SQRT2 * stirling_formula(m)) / m) * removed;
}

// Mean taken as an offset from the first value, so that equal values have a
// mean equal to each of them and deviations of exactly zero.
double mean_of(const double* x, size_t n) {
    if (n == 0) return num::NaN;
    const double origin = x[0];
    std::vector<double> offsets(n);
    for (size_t i = 0; i < n; ++i) offsets[i] = x[i] - origin;
    return origin + num::pairwise_sum(offsets.data(), n) / static_cast<double>(n);
}

double sum_of_squared_deviations(const double* x, size_t n, double mean) {
    std::vector<double> squares(n);
    for (size_t i = 0; i < n; ++i) squares[i] = (x[i] - mean) * (x[i] - mean);
    return num::pairwise_sum(squares.data(), n);
}

// Centre, then divide by the Euclidean norm of the centred values.
void scale_into(const double* x, size_t n, double* out) {
    const double mean = mean_of(x, n);
    for (size_t i = 0; i < n; ++i) out[i] = x[i] - mean;
    std::vector<double> squares(n);
    for (size_t i = 0; i < n; ++i) squares[i] = out[i] * out[i];
    const double norm = std::sqrt(num::pairwise_sum(squares.data(), n));
    for (size_t i = 0; i < n; ++i) out[i] /= norm;
}

// The whole U matrix of a scaled sorted sample of n >= 2k + 1 values, in
// O(n + k^2): every slice [i, n - j) contains the core [k, n - k), so its
// sums are the core's plus those of the few edge values it keeps.  Sums are
// taken about a central value c, for which the kept spread cannot be lost to
// cancellation.  A slice whose first and last values are equal holds equal
// values only: its deviation is exactly zero.
// Returns the first (i, j) in row-major order holding the smallest U.
std::pair<int64_t, int64_t> ueda_minimum(const double* sx, size_t n, size_t k) {
    const double c = sx[n / 2];
    long double core1 = 0, core2 = 0;
    for (size_t t = k; t < n - k; ++t) {
        const long double d = static_cast<long double>(sx[t]) - c;
        core1 += d;
        core2 += d * d;
    }
    // low1[i]: sum over positions i .. k-1; high1[j]: over n-k .. n-j-1.
    std::vector<long double> low1(k + 1, 0), low2(k + 1, 0), high1(k + 1, 0), high2(k + 1, 0);
    for (size_t i = k; i-- > 0;) {
        const long double d = static_cast<long double>(sx[i]) - c;
        low1[i] = low1[i + 1] + d;
        low2[i] = low2[i + 1] + d * d;
    }
    for (size_t j = k; j-- > 0;) {
        const long double d = static_cast<long double>(sx[n - 1 - j]) - c;
        high1[j] = high1[j + 1] + d;
        high2[j] = high2[j + 1] + d * d;
    }
    double best = 0;
    std::pair<int64_t, int64_t> pos{-1, -1};
    for (size_t i = 0; i <= k; ++i) {
        for (size_t j = 0; j <= k; ++j) {
            const size_t m = n - i - j;
            double sigma = 0.0;
            if (sx[i] != sx[n - 1 - j]) {
                const long double s1 = core1 + low1[i] + high1[j];
                const long double s2 = core2 + low2[i] + high2[j];
                long double ss = s2 - s1 * s1 / static_cast<long double>(m);
                if (ss < 0) ss = 0;
                sigma = std::sqrt(static_cast<double>(ss) / static_cast<double>(m));
            }
            const double u = u_statistic(static_cast<double>(m), sigma, static_cast<double>(i + j));
            if (pos.first < 0 || u < best) {
                best = u;
                pos = {static_cast<int64_t>(i), static_cast<int64_t>(j)};
            }
        }
    }
    return pos;
}

py::object stirling(Bound& a) {
    return py::float_(stirling_formula(as_double(a[0])));
}

py::object scale(Bound& a) {
    carray<double> x = numpy().attr("asarray")(a[0], "float64");
    carray<double> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const size_t n = static_cast<size_t>(x.size());
    const double* in = x.data();
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        scale_into(in, n, dst);
    }
    return out;
}

py::object ut(Bound& a) {
    check_int("num_outliers", a[1]);
    const double removed = as_double(a[1]);
    carray<double> x = numpy().attr("asarray")(a[0], "float64");
    const size_t m = static_cast<size_t>(x.size());
    const double mean = mean_of(x.data(), m);
    const double sigma = std::sqrt(sum_of_squared_deviations(x.data(), m, mean) / static_cast<double>(m));
    return py::float_(u_statistic(static_cast<double>(m), sigma, removed));
}

// IndexError: a sample of n values cannot lose up to k values at each end.
[[noreturn]] void too_few_values(py::handle k, size_t n) {
    py::object needed = op::mul(k, py::int_(2));
    needed = op::add(needed, py::int_(1));
    PyErr_Format(PyExc_IndexError,
                 "cannot find up to %S outliers at each end of a sample of %zu values: at least %S are needed",
                 k.ptr(), n, needed.ptr());
    throw py::error_already_set();
}

py::object find_ueda_outliers(Bound& a) {
    check("num_outliers", Kind::OptInt, a[1]);
    py::module_& np = numpy();
    py::object sorted_x = np.attr("sort")(np.attr("asarray")(a[0]));
    carray<double> values = np.attr("asarray")(sorted_x, "float64");
    const size_t n = static_cast<size_t>(values.size());
    const double* v = values.data();

    // A single distinct value (NaN included, which sorts last): nothing is
    // discordant.
    if (n > 0 && (v[0] == v[n - 1] || std::isnan(v[0]))) return np.attr("empty")(0, "float64");

    int64_t k;
    if (a[1].is_none()) {
        k = (static_cast<int64_t>(n) - 1) >= 0 ? (static_cast<int64_t>(n) - 1) / 2 : -1;
    } else {
        // Any int: one beyond 64 bits is a count no sample can serve.
        int overflow = 0;
        k = PyLong_AsLongLongAndOverflow(a[1].ptr(), &overflow);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0) k = std::numeric_limits<int64_t>::min();
        if (overflow > 0) too_few_values(a[1], n);
    }
    if (k == -1) raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
    if (k < -1) raise(PyExc_ValueError, "negative dimensions are not allowed");
    // Fewer than 2k + 1 values leave an empty slice, whose statistic is not a
    // number: no removal can be chosen.  Compared as k > (n - 1) / 2, so that
    // no k can wrap 2k + 1.
    if (n == 0 || static_cast<uint64_t>(k) > (n - 1) / 2) too_few_values(py::int_(k), n);

    std::vector<double> sx(n);
    std::pair<int64_t, int64_t> pos;
    bool finite = true;
    {
        py::gil_scoped_release nogil;
        scale_into(v, n, sx.data());
        for (double x : sx)
            if (!std::isfinite(x)) finite = false;
        if (finite) pos = ueda_minimum(sx.data(), n, static_cast<size_t>(k));
    }
    if (!finite) raise(PyExc_IndexError, "no outliers can be found in a sample holding non-finite values");

    const auto [i, j] = pos;
    py::object result = np.attr("empty")(0, "float64");
    if (i > 0) result = sorted_x[py::slice(0, i, 1)].attr("copy")();
    if (j > 0) {
        py::object high = sorted_x[py::slice(static_cast<py::ssize_t>(n) - j, static_cast<py::ssize_t>(n), 1)];
        result = np.attr("hstack")(py::make_tuple(result, high));
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(outlier, m) {
    m.doc() = "\nFind outliers using Ueda approach\n";

    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("np") = numpy();
    m.attr("npt") = py::module_::import("numpy.typing");

    def(m, "find_ueda_outliers",
        "\n    Find outliers using Ueda approach\n\n    Parameters\n    ----------\n"
        "    values = np.array of observations\n    num_outliers = number of outliers\n    ",
        {arg("values"), arg("num_outliers", py::int_(5))}, find_ueda_outliers);
    annotate(m.attr("find_ueda_outliers"),
             {{"values", "npt.NDArray[Any]"}, {"num_outliers", "Optional[int]"}, {"return", "npt.NDArray[Any]"}});
    def(m, "stirling", "\n    This returns the Stirling formula\n    The Stirling Formula is used to compute log n!\n    ",
        {arg("value")}, stirling);
    annotate(m.attr("stirling"), {{"value", "float"}, {"return", "float"}});
    annotate(def(m, "scale", "Centers and scales a vector", {arg("value")}, scale),
             {{"value", "npt.NDArray[Any]"}, {"return", "npt.NDArray[Any]"}});
    annotate(def(m, "ut", "ut function from Ueda's paper", {arg("values"), arg("num_outliers")}, ut),
             {{"values", "npt.NDArray[Any]"}, {"num_outliers", "int"}, {"return", "float"}});
}
