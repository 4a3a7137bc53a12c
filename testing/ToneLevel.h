#pragma once

// The strength of one tone in a stretch of mono samples (Goertzel), per sample: enough to tell
// which of two tones sounds where.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace testing_support {

inline double toneLevel(const std::vector<float>& samples, int rateHz, double fromSeconds, double toSeconds, double hz)
{
    const auto first = std::size_t(fromSeconds * rateHz), last = std::size_t(toSeconds * rateHz);
    const double coefficient = 2 * std::cos(2 * M_PI * hz / rateHz);
    double previous = 0, beforePrevious = 0;
    for (std::size_t i = first; i < last && i < samples.size(); ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return std::sqrt(std::max(
               0.0, previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious))
        / double(std::max<std::size_t>(1, last - first));
}

} // namespace testing_support
