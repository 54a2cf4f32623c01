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
#include <cstring>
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


// --- Kernels that run two values at a time -----------------------------------

// Two doubles, or two 64-bit integers, in one register: the compiler's
// vector types, whose operations act on each lane as on a scalar (the same
// rounding).  A comparison gives -1 (all bits set) or 0 in each lane.
typedef double Double2 __attribute__((vector_size(16)));
typedef int64_t Int2 __attribute__((vector_size(16)));

inline Double2 load2(const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, Double2 v) { std::memcpy(p, &v, sizeof v); }

inline Double2 splat2(double x) { return Double2{x, x}; }

// np.remainder(x, m) for 0 <= x < 2**50 and a whole divisor 1 <= m < 2**50,
// with no conversion to an integer, so that it runs two values at a time.
// The quotient x * (1/m) is rounded to a whole number by adding and taking
// away 1.5 * 2**52; its error stays below a half, so the rounded quotient is
// the floor or one above it.  x - q*m is then exact (as in WholeModulo), and
// adding m to a negative difference gives the exact remainder, NumPy's.
class WholeFold {
public:
    static constexpr double LIMIT = 1125899906842624.0;  // 2**50

    explicit WholeFold(double m) : m_(m), inverse_(1.0 / m) {}

    static bool applies(double m) { return m >= 1.0 && m < LIMIT && std::floor(m) == m; }

    double operator()(double x) const {
        const double q = (x * inverse_ + ROUND) - ROUND;
        const double r = x - q * m_;
        return r < 0.0 ? r + m_ : r;
    }

    Double2 operator()(Double2 x) const {
        const Double2 m = splat2(m_), round = splat2(ROUND);
        const Double2 q = (x * splat2(inverse_) + round) - round;
        const Double2 r = x - q * m;
        const Int2 negative = r < splat2(0.0);
        return r + (Double2)(negative & (Int2)m);  // r + m where negative, r + 0 elsewhere
    }

    // out[k] = this(x[k] + add) for k < len (add = 0 leaves x as it is,
    // x being non-negative).
    void fill(const double* x, double add, size_t len, double* out) const {
        size_t k = 0;
        const Double2 added = splat2(add);
        for (; k + 2 <= len; k += 2) store2(out + k, (*this)(load2(x + k) + added));
        for (; k < len; ++k) out[k] = (*this)(x[k] + add);
    }

private:
    static constexpr double ROUND = 6755399441055744.0;  // 1.5 * 2**52
    double m_, inverse_;
};

// Values are made a block at a time by fill(start, len, out) and then
// counted two at a time.
inline constexpr size_t BLOCK = 256;

// np.histogram counts over Bins bins with ascending `edges` (Bins + 1 of
// them), for values known to lie within [edges[0], edges[Bins]) and to hold
// no NaN: the bin of x is then the number of inner edges at or below x,
// which np.histogram's guess-and-correct finds too.
template <size_t Bins, class Fill>
void histogram_counts_inside(size_t n, Fill fill, const double* edges, int64_t* counts) {
    static_assert(Bins >= 2);
    int64_t at_or_above[Bins] = {};  // [j]: values >= edges[j], for 1 <= j < Bins
    alignas(16) double block[BLOCK];
    for (size_t start = 0; start < n; start += BLOCK) {
        const size_t len = std::min(BLOCK, n - start);
        fill(start, len, block);
        Int2 minus[Bins] = {};  // minus the counts, per lane
        size_t k = 0;
        for (; k + 2 <= len; k += 2) {
            const Double2 x = load2(block + k);
            for (size_t j = 1; j < Bins; ++j) minus[j] += x >= splat2(edges[j]);
        }
        for (; k < len; ++k)
            for (size_t j = 1; j < Bins; ++j) at_or_above[j] += block[k] >= edges[j];
        for (size_t j = 1; j < Bins; ++j) at_or_above[j] -= minus[j][0] + minus[j][1];
    }
    at_or_above[0] = static_cast<int64_t>(n);
    for (size_t b = 0; b + 1 < Bins; ++b) counts[b] = at_or_above[b] - at_or_above[b + 1];
    counts[Bins - 1] = at_or_above[Bins - 1];
}

// np.percentile(values, qs) with the default linear method, for n values
// computed on the fly (the same value at each call, none NaN: value(i) gives
// one, fill(start, len, out) a block of them), in a single pass over them.
// A stratified sample of the values, with a fixed seed, gives for each
// quantile a range [low, high] of values that holds its two neighbouring
// ranks, with a margin of four standard deviations of the sample rank.  The
// pass counts the values below, at and above each end of each range and
// gathers those strictly inside; a wanted rank then falls on an end (ties
// there, however many, are only counted) or is selected among the few
// gathered values.  Either way it is an exact value of the sample, so the
// result is the one a full sort would give.  Returns false, having written
// nothing to `out`, when the sample misled (a wanted rank fell outside every
// range) or n is too small to sample: the caller then uses
// percentiles_within.  `sample` and `gathered` are scratch space.
template <class Value, class Fill>
bool percentiles_sampled(size_t n, Value value, Fill fill, const double* qs, size_t count, double* out,
                         std::vector<double>& sample, std::vector<std::vector<double>>& gathered) {
    constexpr size_t MIN_SIZE = 16384;
    if (n < MIN_SIZE || count == 0) return false;
    const size_t size = std::min<size_t>(n / 16, 4096);

    // One value from each of `size` equal strata, at a pseudo-random offset.
    sample.resize(size);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t s = 0; s < size; ++s) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const size_t begin = s * n / size, end = (s + 1) * n / size;
        sample[s] = value(begin + static_cast<size_t>((state >> 33) % (end - begin)));
    }

    // The wanted ranks and, for each quantile, the sample positions that
    // bracket its two neighbouring ranks (the first and last positions
    // standing for no bound).
    std::vector<QuantilePosition> positions(count);
    struct Range {
        size_t first, last;
        double low, high;
        uint64_t under_low, to_low, under_high, to_high;  // values < low, <= low, < high, <= high
    };
    std::vector<Range> ranges;
    const double total = static_cast<double>(n), drawn = static_cast<double>(size);
    for (size_t i = 0; i < count; ++i) {
        positions[i] = quantile_position(n, qs[i] / 100.0);
        const double p = static_cast<double>(positions[i].previous) / total;
        const double margin = 4.0 * std::sqrt(drawn * p * (1.0 - p)) + 2.0;
        const double lo = p * drawn - margin;
        const double hi = static_cast<double>(positions[i].next + 1) / total * drawn + margin;
        Range r{};
        r.first = lo <= 0 ? 0 : static_cast<size_t>(lo);
        r.last = hi >= drawn - 1 ? size - 1 : static_cast<size_t>(hi);
        ranges.push_back(r);
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;  // overlapping ranges become one
    for (const Range& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().last) {
            merged.back().last = std::max(merged.back().last, r.last);
        } else {
            merged.push_back(r);
        }
    }
    {
        std::vector<size_t> ends;
        for (const Range& r : merged) {
            ends.push_back(r.first);
            ends.push_back(r.last);
        }
        std::sort(ends.begin(), ends.end());
        Selector select(sample.data(), size);
        std::vector<double> at(ends.size());
        for (size_t e = 0; e < ends.size(); ++e) at[e] = select.at(ends[e]);
        auto value_at = [&](size_t position) {
            return at[static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), position) - ends.begin())];
        };
        constexpr double INF = std::numeric_limits<double>::infinity();
        for (Range& r : merged) {
            r.low = r.first == 0 ? -INF : value_at(r.first);
            r.high = r.last == size - 1 ? INF : value_at(r.last);
        }
    }
    std::vector<Range> bounds;  // ranges whose values touch (equal sample values) become one
    for (const Range& r : merged) {
        if (!bounds.empty() && r.low <= bounds.back().high) {
            bounds.back().high = std::max(bounds.back().high, r.high);
        } else {
            bounds.push_back(r);
        }
    }

    // The pass, in short blocks: values counted against both ends of each
    // range, and those strictly inside gathered (looked for only in the
    // blocks that hold some).
    constexpr size_t SHORT = 32;
    const size_t ranges_count = bounds.size();
    gathered.resize(ranges_count);
    for (std::vector<double>& g : gathered) g.clear();
    alignas(16) double block[SHORT];
    for (size_t start = 0; start < n; start += SHORT) {
        const size_t len = std::min(SHORT, n - start);
        fill(start, len, block);
        for (size_t r = 0; r < ranges_count; ++r) {
            Range& range = bounds[r];
            const double low = range.low, high = range.high;
            Int2 under_low = {}, to_low = {}, under_high = {}, to_high = {};  // minus the counts
            Int2 inside[SHORT / 2];  // per pair: -1 in the lanes strictly inside
            size_t k = 0;
            for (; k + 2 <= len; k += 2) {
                const Double2 x = load2(block + k);
                const Int2 below_low = x < splat2(low), up_to_low = x <= splat2(low);
                const Int2 below_high = x < splat2(high), up_to_high = x <= splat2(high);
                under_low += below_low;
                to_low += up_to_low;
                under_high += below_high;
                to_high += up_to_high;
                inside[k / 2] = below_high & ~up_to_low;
            }
            uint64_t counted[4] = {static_cast<uint64_t>(-(under_low[0] + under_low[1])),
                                   static_cast<uint64_t>(-(to_low[0] + to_low[1])),
                                   static_cast<uint64_t>(-(under_high[0] + under_high[1])),
                                   static_cast<uint64_t>(-(to_high[0] + to_high[1]))};
            for (; k < len; ++k) {
                counted[0] += block[k] < low;
                counted[1] += block[k] <= low;
                counted[2] += block[k] < high;
                counted[3] += block[k] <= high;
            }
            range.under_low += counted[0];
            range.to_low += counted[1];
            range.under_high += counted[2];
            range.to_high += counted[3];
            if (counted[2] == counted[1]) continue;  // none strictly inside
            std::vector<double>& g = gathered[r];
            for (size_t p = 0; p < k / 2; ++p) {
                if ((inside[p][0] | inside[p][1]) == 0) continue;
                if (inside[p][0]) g.push_back(block[2 * p]);
                if (inside[p][1]) g.push_back(block[2 * p + 1]);
            }
            for (; k < len; ++k)
                if ((block[k] > low) & (block[k] < high)) g.push_back(block[k]);
        }
    }

    // Each wanted rank, found on an end of its range or among the gathered.
    const size_t wanted_count = 2 * count;
    std::vector<size_t> wanted(wanted_count), order(wanted_count);
    for (size_t i = 0; i < count; ++i) {
        wanted[2 * i] = positions[i].previous;
        wanted[2 * i + 1] = positions[i].next;
    }
    for (size_t w = 0; w < wanted_count; ++w) order[w] = w;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wanted[a] < wanted[b]; });
    std::vector<Selector> selectors;
    for (std::vector<double>& g : gathered) selectors.emplace_back(g.data(), g.size());
    std::vector<double> found(wanted_count);
    for (size_t w : order) {
        const uint64_t rank = wanted[w];
        size_t r = 0;
        while (r < ranges_count && !(bounds[r].under_low <= rank && rank < bounds[r].to_high)) ++r;
        if (r == ranges_count) return false;
        const Range& range = bounds[r];
        if (rank < range.to_low) {
            found[w] = range.low;
        } else if (rank < range.under_high) {
            found[w] = selectors[r].at(rank - range.to_low);
        } else {
            found[w] = range.high;
        }
    }
    for (size_t i = 0; i < count; ++i) out[i] = lerp(found[2 * i], found[2 * i + 1], positions[i].gamma);
    return true;
}

}  // namespace tw::num
