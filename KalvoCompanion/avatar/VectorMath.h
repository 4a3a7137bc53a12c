/*
 * Turns numeric arrays into new ones: arithmetic, convolution and padding for signals, and
 * activation, ranking and selection for scores. Inputs arrive as spans or pointers that are read
 * but not owned, and array results are fresh vectors, so calls can be chained without touching the
 * source; sigmoidInPlace is the exception that writes into the caller's memory. Functions that
 * pair two arrays element by element stop at the shorter one instead of failing. No state is
 * shared and no order of calls is needed.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Vector helpers for the feature code and for post-processing model outputs.
namespace kalvo::vec {

inline std::vector<double> add(std::span<const double> a, double s)
{
    std::vector<double> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [s](double x) { return x + s; });
    return r;
}

inline std::vector<double> divide(std::span<const double> a, double s)
{
    std::vector<double> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [s](double x) { return x / s; });
    return r;
}

// s / a[i]
inline std::vector<double> divide(double s, std::span<const double> a)
{
    std::vector<double> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [s](double x) { return s / x; });
    return r;
}

inline std::vector<double> multiply(std::span<const double> a, double s)
{
    std::vector<double> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [s](double x) { return x * s; });
    return r;
}

// b[i] - a[i] over the shorter of the two.
inline std::vector<double> subtract(std::span<const double> a, std::span<const double> b)
{
    std::vector<double> r(std::min(a.size(), b.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = b[i] - a[i];
    return r;
}

// If either value of a pair is NaN, the comparison inside std::min is false and a[i] is kept, so
// the order of the arguments matters then.
inline std::vector<double> minimum(std::span<const double> a, std::span<const double> b)
{
    std::vector<double> r(std::min(a.size(), b.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = std::min(a[i], b[i]);
    return r;
}

inline std::vector<double> maximum(std::span<const double> a, std::span<const double> b)
{
    std::vector<double> r(std::min(a.size(), b.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = std::max(a[i], b[i]);
    return r;
}

inline std::vector<double> absolute(std::span<const double> a)
{
    std::vector<double> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [](double x) { return std::abs(x); });
    return r;
}

inline std::vector<double> clip(std::span<const double> a, double lo, double hi)
{
    std::vector<double> r(a.size());
    // The lower bound is applied first, so hi wins should lo exceed it. With bounds 0 and 1, 1.7
    // becomes 1 and -0.2 becomes 0; a NaN passes through unchanged.
    std::transform(a.begin(), a.end(), r.begin(), [lo, hi](double x) { return std::min(std::max(x, lo), hi); });
    return r;
}

inline std::vector<double> widen(std::span<const float> a)
{
    return std::vector<double>(a.begin(), a.end());
}
inline std::vector<float> narrow(std::span<const double> a)
{
    return std::vector<float>(a.begin(), a.end());
}

// r[k] = sum_p a[k + p] * kernel[P - 1 - p]; an empty result when `a` is shorter than the kernel.
inline std::vector<float> convolve(std::span<const float> a, std::span<const float> kernel)
{
    // Both sizes are unsigned, so without this check a short input would wrap the result length
    // below to a huge number.
    if (kernel.empty() || a.size() < kernel.size())
        return {};
    const size_t p = kernel.size();
    std::vector<float> r(a.size() - p + 1);
    for (size_t k = 0; k < r.size(); ++k) {
        float sum = 0.0f;
        // The kernel is read backwards, which makes this a true convolution and not a correlation:
        // {1, 2, 3} with kernel {1, 0, -1} gives 1 * -1 + 2 * 0 + 3 * 1 = 2.
        for (size_t i = 0; i < p; ++i)
            sum += a[k + i] * kernel[p - 1 - i];
        r[k] = sum;
    }
    return r;
}

// count values i * end / (count - 1), from 0.
inline std::vector<double> linspace(int64_t count, double end)
{
    std::vector<double> r(size_t(std::max<int64_t>(count, 0)));
    // Five values up to 1 are 0, 0.25, 0.5, 0.75 and 1. A count of one gives a single 0, which
    // avoids dividing by zero; a negative count gives an empty result.
    for (int64_t i = 0; i < count; ++i)
        r[size_t(i)] = count > 1 ? double(i) * end / double(count - 1) : 0.0;
    return r;
}

inline std::vector<double> successiveDifferences(std::span<const double> a)
{
    // An empty input has to leave here, because size() - 1 would wrap around. {1, 4, 9} gives {3,
    // 5}, and a single element gives an empty result.
    if (a.empty())
        return {};
    std::vector<double> r(a.size() - 1);
    for (size_t i = 0; i + 1 < a.size(); ++i)
        r[i] = a[i + 1] - a[i];
    return r;
}

// One row per a[i]: row[k] = a[i] - b[k].
inline std::vector<std::vector<double>> outerDifference(std::span<const double> a, std::span<const double> b)
{
    std::vector<std::vector<double>> rows(a.size(), std::vector<double>(b.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t k = 0; k < b.size(); ++k)
            rows[i][k] = a[i] - b[k];
    }
    return rows;
}

// Mirror padding without repeating the edge samples; the input unchanged when width >= size.
template <class T> std::vector<T> reflectPad(std::span<const T> a, size_t width)
{
    const size_t n = a.size();
    if (width == 0 || width >= n)
        return std::vector<T>(a.begin(), a.end());
    std::vector<T> r;
    r.reserve(n + 2 * width);
    // Starting at a[width] and stopping at a[1] leaves the edge sample out of the mirror: {1, 2,
    // 3, 4} with width 2 becomes 3 2 1 2 3 4 3 2. The largest width that pads is n - 1, where this
    // loop starts at the last element.
    for (size_t i = width; i >= 1; --i)
        r.push_back(a[i]);
    r.insert(r.end(), a.begin(), a.end());
    for (size_t i = 0; i < width; ++i)
        r.push_back(a[n - 2 - i]);
    return r;
}

// Returns a reference to one of its arguments, so a result bound to a reference must not outlive a
// temporary passed in.
template <class T> const T& clamp(const T& value, const T& min, const T& max)
{
    if (value < min)
        return min;
    if (value > max)
        return max;
    return value;
}

// Index and value of the first largest of the first `count` elements (all when absent);
// nothing for an empty range.
template <class T>
std::optional<std::pair<size_t, T>> argmax(std::span<const T> a, std::optional<size_t> count = std::nullopt)
{
    const size_t n = std::min(a.size(), count.value_or(a.size()));
    if (n == 0)
        return std::nullopt;
    size_t best = 0;
    // The strict comparison keeps the earliest of equal values. A NaN in first place stays the
    // result, since nothing compares greater than it; a later NaN is not picked.
    for (size_t i = 1; i < n; ++i) {
        if (a[i] > a[best])
            best = i;
    }
    return std::make_pair(best, a[best]);
}

// Over `count` elements read every `stride` elements; the index is the element's position in
// that sequence (not its memory offset).
template <class T> std::optional<std::pair<size_t, T>> argmax(const T* data, size_t count, size_t stride)
{
    if (count == 0 || stride == 0 || data == nullptr)
        return std::nullopt;
    // With stride 3 and count 4 the elements read are data[0], data[3], data[6] and data[9]; a
    // largest value at data[6] is reported as index 2. The memory must reach (count - 1) * stride.
    size_t best = 0;
    for (size_t i = 1; i < count; ++i) {
        if (data[i * stride] > data[best * stride])
            best = i;
    }
    return std::make_pair(best, data[best * stride]);
}

template <class T> T sigmoid(T x)
{
    return T(1) / (T(1) + std::exp(-x));
}

template <class T> std::vector<T> sigmoid(std::span<const T> a)
{
    std::vector<T> r(a.size());
    std::transform(a.begin(), a.end(), r.begin(), [](T x) { return sigmoid(x); });
    return r;
}

template <class T> void sigmoidInPlace(T* data, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        data[i] = sigmoid(data[i]);
}

template <class T> std::vector<T> softmax(std::span<const T> a)
{
    if (a.empty())
        return {};
    // Subtracting the maximum makes the largest exponent 0, so no term overflows and the sum is at
    // least 1 for finite input. {1000, 1000} gives 0.5 each, where exp(1000) alone would be
    // infinite.
    const T max = *std::max_element(a.begin(), a.end());
    std::vector<T> r(a.size());
    T sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        r[i] = std::exp(a[i] - max);
        sum += r[i];
    }
    for (T& value : r)
        value /= sum;
    return r;
}

template <class T, class Less = std::less<T>> std::vector<size_t> argsort(std::span<const T> a, Less less = {})
{
    std::vector<size_t> indices(a.size());
    std::iota(indices.begin(), indices.end(), size_t(0));
    // Only the indices move, and equal elements keep their original order: {3, 1, 3} gives 1, 0,
    // 2. Passing std::greater sorts downwards with the same rule for ties.
    std::stable_sort(indices.begin(), indices.end(), [&](size_t x, size_t y) { return less(a[x], a[y]); });
    return indices;
}

// Indices outside the array are skipped.
template <class T> std::vector<T> gather(std::span<const T> a, std::span<const size_t> indices)
{
    std::vector<T> r;
    r.reserve(indices.size());
    // A skipped index leaves no gap, so the result can be shorter than the index list and its
    // positions then no longer line up with it.
    for (size_t index : indices) {
        if (index < a.size())
            r.push_back(a[index]);
    }
    return r;
}

} // namespace kalvo::vec
