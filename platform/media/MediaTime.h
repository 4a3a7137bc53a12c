#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

// A rational time value / timescale seconds, as media files count time.
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0; // 0: invalid

    bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    static MediaTime fromSeconds(double seconds, int32_t timescale = 600)
    {
        return { int64_t(std::llround(seconds * timescale)), timescale };
    }
    // The value in another timescale, rounded half away from zero.
    MediaTime convertScale(int32_t newTimescale) const
    {
        if (!isValid() || newTimescale <= 0)
            return { 0, 0 };
        const long double scaled = (long double)value * newTimescale / timescale;
        return { int64_t(std::llround(scaled)), newTimescale };
    }
    // Compares by exact rational value.
    friend bool operator<(const MediaTime& a, const MediaTime& b)
    {
        return (__int128)a.value * b.timescale < (__int128)b.value * a.timescale;
    }
    friend bool operator>(const MediaTime& a, const MediaTime& b) { return b < a; }
    friend bool operator==(const MediaTime& a, const MediaTime& b) = default;
};

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;
    bool operator==(const MediaTimeRange&) const = default;
};

} // namespace platform
