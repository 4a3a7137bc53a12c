#pragma once

#include <compare>
#include <cstdint>

namespace platform {

// Exact rational media time with the rules of Core Media's CMTime: value / timescale seconds,
// flags for validity, the infinities and "indefinite", and an epoch compared first.
struct MediaTime {
    enum Flags : uint32_t {
        Valid = 1,
        HasBeenRounded = 2,
        PositiveInfinity = 4,
        NegativeInfinity = 8,
        Indefinite = 16,
    };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    static constexpr MediaTime make(int64_t value, int32_t timescale)
    {
        if (timescale <= 0)
            return invalid();
        return MediaTime { value, timescale, Valid, 0 };
    }
    static constexpr MediaTime invalid() { return MediaTime {}; }
    static constexpr MediaTime zero() { return MediaTime { 0, 1, Valid, 0 }; }
    static constexpr MediaTime positiveInfinity() { return MediaTime { 0, 0, Valid | PositiveInfinity, 0 }; }
    static constexpr MediaTime negativeInfinity() { return MediaTime { 0, 0, Valid | NegativeInfinity, 0 }; }
    static constexpr MediaTime indefinite() { return MediaTime { 0, 0, Valid | Indefinite, 0 }; }
    // seconds × timescale rounded half away from zero; NaN gives invalid, ±inf the infinities.
    static MediaTime fromSeconds(double seconds, int32_t timescale);

    constexpr bool isValid() const { return (flags & Valid) != 0; }
    constexpr bool isIndefinite() const { return isValid() && (flags & Indefinite); }
    constexpr bool isPositiveInfinity() const { return isValid() && (flags & PositiveInfinity); }
    constexpr bool isNegativeInfinity() const { return isValid() && (flags & NegativeInfinity); }
    constexpr bool isNumeric() const
    {
        return isValid() && !(flags & (Indefinite | PositiveInfinity | NegativeInfinity));
    }

    double seconds() const;
    // The same instant on another timescale, rounded half away from zero when inexact.
    MediaTime convertScale(int32_t newTimescale) const;
    // value × multiplier ÷ divisor on the same timescale, rounded half away from zero; invalid for
    // a divisor of 0, infinite when the result does not fit. Infinities keep their sign's product.
    MediaTime multiplyByRatio(int32_t multiplier, int32_t divisor) const;

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
    // CMTimeCompare order: -inf < numeric (by epoch, then value) < indefinite < +inf < invalid.
    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }
};

// start + duration; end() is exclusive.
struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    MediaTime end() const { return start + duration; }
    bool containsTime(const MediaTime& t) const { return t >= start && t < end(); }
    MediaTimeRange intersection(const MediaTimeRange& other) const;
};

} // namespace platform
