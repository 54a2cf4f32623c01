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
#include <utility>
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

// np.sum of a contiguous float64 array: the whole array summed pairwise.
inline double sum(const double* a, size_t n) { return n == 0 ? 0.0 : pairwise_sum(a, n); }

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

// np.percentile(values, qs) with the default linear method, for values
// known to lie within [lo, hi] and to hold no NaN; out[i] receives the
// result for qs[i].  `work` is scratch space.
//
// The order statistics are exact values of the sample, so they may be found
// any way: small samples are partially sorted; larger ones are first counted
// into equal-width buckets over [lo, hi] (the bucket of x never decreases as
// x grows), and only the few buckets holding a wanted rank are gathered and
// partially sorted.
//
// `value(i)` gives the i-th value (a buffer read, or a value computed on the
// fly, read twice).
template <class Value>
void percentiles_within(size_t n, Value value, double lo, double hi, const double* qs, size_t count, double* out,
                        std::vector<double>& work) {
    if (n == 0) {  // no values, no order statistics
        for (size_t i = 0; i < count; ++i) out[i] = NaN;
        return;
    }
    std::vector<QuantilePosition> positions(count);
    for (size_t i = 0; i < count; ++i) positions[i] = quantile_position(n, qs[i] / 100.0);

    const double width = hi - lo;
    if (n < 1024 || !(width > 0) || !std::isfinite(width)) {
        work.resize(n);
        for (size_t i = 0; i < n; ++i) work[i] = value(i);
        Selector select(work.data(), n);
        for (size_t i = 0; i < count; ++i) {
            const QuantilePosition& pos = positions[i];
            const double a = select.at(pos.previous);
            const double b = pos.next == pos.previous ? a : select.at(pos.next);
            out[i] = lerp(a, b, pos.gamma);
        }
        return;
    }

    const size_t buckets = std::min<size_t>(n / 16, 2048);
    const double scale = static_cast<double>(buckets) / width;
    auto bucket_of = [&](double x) {
        const size_t b = static_cast<size_t>((x - lo) * scale);
        return b < buckets ? b : buckets - 1;
    };
    // Counted in four interleaved tables, so that runs of values falling in
    // one bucket do not wait on each other's increments.
    std::vector<uint32_t> tally(4 * buckets, 0);
    for (size_t i = 0; i < n; ++i) ++tally[(i & 3) * buckets + bucket_of(value(i))];
    std::vector<size_t> start(buckets + 1, 0);
    for (size_t b = 0; b < buckets; ++b)
        start[b + 1] = start[b] + tally[b] + tally[buckets + b] + tally[2 * buckets + b] + tally[3 * buckets + b];
    auto bucket_of_rank = [&](size_t rank) {
        return static_cast<size_t>(std::upper_bound(start.begin(), start.end(), rank) - start.begin()) - 1;
    };

    // The wanted buckets, each given a segment of `work`.
    std::vector<size_t> wanted;
    for (const QuantilePosition& pos : positions) {
        wanted.push_back(bucket_of_rank(pos.previous));
        wanted.push_back(bucket_of_rank(pos.next));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<size_t> slot(buckets, SIZE_MAX), fill, segment;
    size_t total = 0;
    for (size_t w = 0; w < wanted.size(); ++w) {
        slot[wanted[w]] = w;
        segment.push_back(total);
        fill.push_back(total);
        total += start[wanted[w] + 1] - start[wanted[w]];
    }
    work.resize(total);
    for (size_t i = 0; i < n; ++i) {
        const double x = value(i);
        const size_t w = slot[bucket_of(x)];
        if (w != SIZE_MAX) work[fill[w]++] = x;
    }
    std::vector<Selector> selectors;
    for (size_t w = 0; w < wanted.size(); ++w)
        selectors.emplace_back(work.data() + segment[w], start[wanted[w] + 1] - start[wanted[w]]);
    auto value_of_rank = [&](size_t rank) {
        const size_t b = bucket_of_rank(rank);
        return selectors[slot[b]].at(rank - start[b]);
    };
    for (size_t i = 0; i < count; ++i) {
        const QuantilePosition& pos = positions[i];
        const double a = value_of_rank(pos.previous);
        const double b = pos.next == pos.previous ? a : value_of_rank(pos.next);
        out[i] = lerp(a, b, pos.gamma);
    }
}

// np.percentile(values, qs) with the default linear method; a NaN among
// the values makes every result NaN, as NumPy's does.
inline void percentiles(const double* values, size_t n, const double* qs, size_t count, double* out,
                        std::vector<double>& work) {
    bool nan = n == 0;
    double lo = n ? values[0] : 0, hi = lo;
    for (size_t i = 0; i < n; ++i) {
        const double x = values[i];
        nan |= x != x;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    if (nan) {
        for (size_t i = 0; i < count; ++i) out[i] = NaN;
        return;
    }
    percentiles_within(n, [values](size_t i) { return values[i]; }, lo, hi, qs, count, out, work);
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
//
// `value(i)` gives the i-th value.  Counts go to four interleaved tables, so
// that runs of values in one bin do not wait on each other's increments.
template <class Value>
void histogram_counts(size_t n, Value value, const std::vector<double>& edges, int64_t* counts) {
    const size_t bins = edges.size() - 1;
    const double lo = edges.front(), hi = edges.back();
    const double scale = static_cast<double>(bins) / (hi - lo);
    std::vector<int64_t> tally(4 * bins, 0);
    for (size_t i = 0; i < n; ++i) {
        const double x = value(i);
        if (!(x >= lo && x <= hi)) continue;
        const double guess = (x - lo) * scale;
        size_t b = 0;
        if (guess > 0) b = guess >= static_cast<double>(bins) ? bins - 1 : static_cast<size_t>(guess);
        while (b > 0 && x < edges[b]) --b;
        while (b + 1 < bins && x >= edges[b + 1]) ++b;
        ++tally[(i & 3) * bins + b];
    }
    for (size_t b = 0; b < bins; ++b) counts[b] = tally[b] + tally[bins + b] + tally[2 * bins + b] + tally[3 * bins + b];
}

inline void histogram_counts(const double* values, size_t n, const std::vector<double>& edges, int64_t* counts) {
    histogram_counts(n, [values](size_t i) { return values[i]; }, edges, counts);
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

// np.remainder(x, m) of one value: the floor modulo, with a zero remainder
// signed as the divisor (NumPy's divmod), so that -3600 mod 3600 is +0.0.
inline double remainder(double x, double m) {
    const double r = floor_mod(x, m);
    return r == 0.0 ? std::copysign(0.0, m) : r;
}

// np.remainder(x, m) for a whole-number divisor 1 <= m < 2**52, without
// fmod.  For 0 <= x < 2**52 the floor of x * (1/m) is off by at most one
// from the true quotient; x - q*m is then exact and one correction gives the
// exact remainder, which is what NumPy's fmod-based remainder returns.
// Other inputs (negative, huge, non-finite) go through the fmod form.
class WholeModulo {
public:
    static constexpr double LIMIT = 4503599627370496.0;  // 2**52

    explicit WholeModulo(double m) : m_(m), inverse_(1.0 / m) {}

    static bool applies(double m) { return m >= 1.0 && m < LIMIT && std::floor(m) == m; }

    double operator()(double x) const {
        if (!in_range(x)) return remainder(x, m_);
        return fast(x);
    }

    static bool in_range(double x) { return x >= 0.0 && x < LIMIT; }

    // For 0 <= x < 2**52: truncating the non-negative quotient is its
    // floor; the corrections are rare, so their branches are well predicted.
    double fast(double x) const {
        double r = x - static_cast<double>(static_cast<int64_t>(x * inverse_)) * m_;
        if (r < 0.0) r += m_;
        else if (r >= m_) r -= m_;
        return r;
    }

private:
    double m_, inverse_;
};

// np.remainder(x, m) for every element (out may be x itself).
inline void remainder(const double* x, size_t n, double m, double* out) {
    if (!WholeModulo::applies(m)) {
        for (size_t i = 0; i < n; ++i) out[i] = m == 0.0 ? NaN : remainder(x[i], m);
        return;
    }
    const WholeModulo mod(m);
    bool inside = true;
    for (size_t i = 0; i < n; ++i) inside &= (x[i] >= 0.0) & (x[i] < WholeModulo::LIMIT);
    if (inside) {
        for (size_t i = 0; i < n; ++i) out[i] = mod.fast(x[i]);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = mod(x[i]);
    }
}

}  // namespace tw::num
