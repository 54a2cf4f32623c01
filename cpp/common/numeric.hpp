// Numeric kernels that give NumPy's results bit for bit.
//
// Where the analysis names a NumPy operation (sum, median, percentile,
// histogram, round, remainder) the loops here reproduce NumPy's own order of
// operations, so a value computed in C++ equals the one NumPy would print.
// None of them touches a Python object: they may run without the GIL.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/floor.hpp"

namespace tw::num {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// --- Sums -------------------------------------------------------------------

// NumPy's pairwise summation of a contiguous float64 block (eight running
// sums below 128 elements, halves on multiples of eight above).
inline double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.sum of a contiguous float64 array: the first element seeds the
// reduction and the rest is summed pairwise.
inline double sum(const double* a, size_t n) {
    if (n == 0) return 0.0;
    return a[0] + pairwise_sum(a + 1, n - 1);
}

// --- Extremes ---------------------------------------------------------------

// np.min / np.max: a NaN anywhere gives NaN.  n must be > 0.
inline double min(const double* a, size_t n) {
    double m = a[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] < m) m = a[i];
    }
    return m;
}

inline double max(const double* a, size_t n) {
    double m = a[0];
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] > m) m = a[i];
    }
    return m;
}

inline bool any_nan(const double* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(a[i])) return true;
    return false;
}

// --- Order statistics -------------------------------------------------------

// NumPy's linear interpolation between two neighbouring order statistics:
// a + (b - a) * t, but b - (b - a) * (1 - t) from t = 0.5 on.
inline double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Where the linear ("type 7") method reads a quantile q in [0, 1] of n
// sorted values: the two neighbouring positions and the weight of the upper.
struct QuantilePosition {
    size_t previous, next;
    double gamma;
};

inline QuantilePosition quantile_position(size_t n, double q) {
    const double virtual_index = static_cast<double>(n - 1) * q;
    double previous = std::floor(virtual_index);
    double next = previous + 1.0;
    if (virtual_index >= static_cast<double>(n - 1)) previous = next = -1.0;  // NumPy's "last"
    if (virtual_index < 0) previous = next = 0.0;
    const double gamma = virtual_index - previous;
    const size_t last = n - 1;
    auto at = [&](double p) { return p < 0 ? last : static_cast<size_t>(p); };
    return {at(previous), at(next), gamma};
}

// Partial selection of several order statistics of one buffer: each call
// places the k-th smallest value at position k, ranks asked in ascending
// order narrowing the range left to search.
class Selector {
public:
    Selector(double* data, size_t n) : data_(data), n_(n) {}

    double at(size_t k) {
        if (k < low_) {  // asked out of order: search the whole buffer again
            low_ = 0;
        }
        if (k == low_) {
            std::iter_swap(data_ + k, std::min_element(data_ + k, data_ + n_));
        } else {
            std::nth_element(data_ + low_, data_ + k, data_ + n_);
        }
        low_ = k;  // everything before k is <= data_[k]
        return data_[k];
    }

private:
    double* data_;
    size_t n_;
    size_t low_ = 0;
};

// np.percentile(values, qs) with the default linear method, for the
// percentiles qs given in ascending order; out[i] receives each result.
// `work` is overwritten (the values are copied into it and partitioned).
// A NaN among the values makes every result NaN, as NumPy's does.
inline void percentiles(const double* values, size_t n, const double* qs, size_t count, double* out,
                        std::vector<double>& work) {
    if (n == 0 || any_nan(values, n)) {
        for (size_t i = 0; i < count; ++i) out[i] = NaN;
        return;
    }
    work.assign(values, values + n);
    Selector select(work.data(), n);
    for (size_t i = 0; i < count; ++i) {
        const QuantilePosition pos = quantile_position(n, qs[i] / 100.0);
        const double a = select.at(pos.previous);
        const double b = pos.next == pos.previous ? a : select.at(pos.next);
        out[i] = lerp(a, b, pos.gamma);
    }
}

inline double percentile(const double* values, size_t n, double q, std::vector<double>& work) {
    double out;
    percentiles(values, n, &q, 1, &out, work);
    return out;
}

// np.median: the middle value, or the mean of the two middle values.
inline double median(const double* values, size_t n, std::vector<double>& work) {
    if (n == 0 || any_nan(values, n)) return NaN;
    work.assign(values, values + n);
    Selector select(work.data(), n);
    if (n % 2 == 1) return select.at(n / 2);
    const double a = select.at(n / 2 - 1);
    const double b = select.at(n / 2);
    return (a + b) / 2.0;
}

// --- Histogram --------------------------------------------------------------

// np.linspace(lo, hi, bins + 1): the edges of np.histogram's equal bins.
inline std::vector<double> histogram_edges(double lo, double hi, size_t bins) {
    std::vector<double> edges(bins + 1);
    const double delta = hi - lo;
    const double div = static_cast<double>(bins);
    const double step = delta / div;
    for (size_t i = 0; i <= bins; ++i) {
        const double y = static_cast<double>(i);
        edges[i] = (step == 0 ? (y / div) * delta : y * step) + lo;
    }
    edges[bins] = hi;
    return edges;
}

// np.histogram counts over ascending edges: bin i holds the values x with
// edges[i] <= x < edges[i + 1]; the last bin also holds x == edges.back().
// Values outside the edges (and NaN) are not counted.  The bin is first
// guessed from an equal-width split and then settled by the edges
// themselves, as NumPy does.
inline void histogram_counts(const double* values, size_t n, const std::vector<double>& edges, int64_t* counts) {
    const size_t bins = edges.size() - 1;
    const double lo = edges.front(), hi = edges.back();
    const double scale = static_cast<double>(bins) / (hi - lo);
    std::fill(counts, counts + bins, 0);
    for (size_t i = 0; i < n; ++i) {
        const double x = values[i];
        if (!(x >= lo && x <= hi)) continue;
        double guess = (x - lo) * scale;
        size_t b = guess >= static_cast<double>(bins) ? bins - 1 : static_cast<size_t>(guess);
        while (b > 0 && x < edges[b]) --b;
        while (b + 1 < bins && x >= edges[b + 1]) ++b;
        ++counts[b];
    }
}

// --- Rounding ---------------------------------------------------------------

// np.round(x, decimals) for decimals >= 0: scale by 10**decimals, round
// half to even, scale back.
inline double round(double x, int decimals) {
    double f = 1.0;
    for (int i = 0; i < decimals; ++i) f *= 10.0;
    return std::nearbyint(x * f) / f;
}

// --- Remainder by a whole number --------------------------------------------

// np.remainder(x, m) for a whole-number divisor m >= 1, without fmod.
// For 0 <= x < 2**52 the quotient's floor from a multiplication by 1/m is off
// by at most one; x - q*m is then exact and one correction gives the exact
// remainder, which is what NumPy's fmod-based remainder returns.  Other
// inputs (negative, huge, non-finite) go through the fmod form.
class WholeModulo {
public:
    explicit WholeModulo(double m) : m_(m), inverse_(1.0 / m) {}

    double operator()(double x) const {
        if (!(x >= 0.0 && x < 4503599627370496.0)) return floor_mod(x, m_);
        double r = x - std::floor(x * inverse_) * m_;
        if (r < 0.0) r += m_;
        else if (r >= m_) r -= m_;
        return r;
    }

    // Whether the divisor qualifies (a whole number from 1 to 2**52).
    static bool applies(double m) { return m >= 1.0 && m < 4503599627370496.0 && std::floor(m) == m; }

private:
    double m_, inverse_;
};

// np.remainder(x, m) for every element, through the fast form when m is a
// whole number.
inline void remainder(const double* x, size_t n, double m, double* out) {
    if (WholeModulo::applies(m)) {
        const WholeModulo mod(m);
        for (size_t i = 0; i < n; ++i) out[i] = mod(x[i]);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = m == 0.0 ? NaN : floor_mod(x[i], m);
    }
}

}  // namespace tw::num
