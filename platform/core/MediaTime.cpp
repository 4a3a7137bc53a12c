/*
 * Does arithmetic on times kept as a 64-bit value over a 32-bit timescale. Products are formed in
 * 128 bits, divided with rounding where needed and brought back to 64 bits, turning into an
 * infinity when they do not fit. Non-numeric operands are settled first, so the arithmetic sees
 * only numeric ones. Inexact results carry HasBeenRounded, which later operations pass on.
 */
#include "MediaTime.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace platform {

namespace {

using int128 = __int128;

// a / b rounded half away from zero (b > 0).
int128 divideRounded(int128 a, int128 b)
{
    int128 q = a / b;
    int128 r = a % b;
    if (r < 0)
        r = -r;
    // The sign is taken from a because q may be 0: -1 / 2 gives q 0 and r 1, and becomes -1.
    if (2 * r >= b)
        q += (a < 0) ? -1 : 1;
    return q;
}

bool fitsInt64(int128 v)
{
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Result of adding two non-numeric or mixed operands, or nothing when both are numeric.
bool nonNumericSum(const MediaTime& a, const MediaTime& b, bool subtract, MediaTime& out)
{
    if (!a.isValid() || !b.isValid()) {
        out = MediaTime::invalid();
        return true;
    }
    if (a.isNumeric() && b.isNumeric())
        return false;
    if (a.isIndefinite() || b.isIndefinite()) {
        out = MediaTime::indefinite();
        return true;
    }
    auto sign = [](const MediaTime& t) { return t.isPositiveInfinity() ? 1 : t.isNegativeInfinity() ? -1 : 0; };
    const int sa = sign(a);
    // Subtracting an infinity is adding the opposite one, so +inf - +inf has opposing signs and
    // becomes indefinite. A finite operand counts as 0, leaving the other's sign to decide.
    const int sb = subtract ? -sign(b) : sign(b);
    if (sa != 0 && sb != 0 && sa != sb)
        out = MediaTime::indefinite();
    else if ((sa ? sa : sb) > 0)
        out = MediaTime::positiveInfinity();
    else
        out = MediaTime::negativeInfinity();
    return true;
}

MediaTime combine(const MediaTime& a, const MediaTime& b, bool subtract)
{
    MediaTime out;
    if (nonNumericSum(a, b, subtract, out))
        return out;
    // Widened before the sign changes, since the smallest int64_t has no positive counterpart in
    // 64 bits.
    const int128 bValue = subtract ? -int128(b.value) : int128(b.value);
    uint32_t rounded = (a.flags | b.flags) & MediaTime::HasBeenRounded;
    int128 sum;
    int32_t scale;
    if (a.timescale == b.timescale) {
        scale = a.timescale;
        sum = int128(a.value) + bValue;
    } else {
        const int64_t lcm = std::lcm<int64_t>(a.timescale, b.timescale);
        if (lcm <= std::numeric_limits<int32_t>::max()) {
            scale = int32_t(lcm);
            // For 1/3 + 1/2 the common scale is 6 and the sum is 1 * 2 + 1 * 3 = 5.
            sum = int128(a.value) * (lcm / a.timescale) + bValue * (lcm / b.timescale);
        } else {
            // No common scale fits: express both on the larger one, rounding the other.
            scale = std::max(a.timescale, b.timescale);
            const int128 exactNum = int128(a.value) * b.timescale + bValue * a.timescale;
            const int128 den = int128(a.timescale) * b.timescale;
            // 1/2147483647 + 1/2 gives exactNum 2147483649 and, on the scale 2147483647,
            // 1073741824.5, rounded to 1073741825. The product with scale stays below 2^127, as
            // exactNum is under 2^95.
            sum = divideRounded(exactNum * scale, den);
            if (sum * den != exactNum * scale)
                rounded = MediaTime::HasBeenRounded;
        }
    }
    if (!fitsInt64(sum))
        return sum > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
    MediaTime result = MediaTime::make(int64_t(sum), scale);
    result.flags |= rounded;
    result.epoch = a.epoch;
    return result;
}

int rank(const MediaTime& t)
{
    if (!t.isValid())
        return 4;
    if (t.isPositiveInfinity())
        return 3;
    if (t.isIndefinite())
        return 2;
    if (t.isNegativeInfinity())
        return 0;
    return 1;
}

} // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale)
{
    if (std::isnan(seconds) || timescale <= 0)
        return invalid();
    if (std::isinf(seconds))
        return seconds > 0 ? positiveInfinity() : negativeInfinity();
    const long double scaled = static_cast<long double>(seconds) * timescale;
    // The limit lies a little below 2^63 (about 9.22e18), so the cast to int64_t below cannot
    // overflow.
    if (scaled >= 9.2e18L || scaled <= -9.2e18L)
        return scaled > 0 ? positiveInfinity() : negativeInfinity();
    const long double roundedValue = std::round(scaled); // half away from zero
    MediaTime t = make(static_cast<int64_t>(roundedValue), timescale);
    // Half a second on timescale 3 is 1.5, stored as 2 and flagged.
    if (roundedValue != scaled)
        t.flags |= HasBeenRounded;
    return t;
}

double MediaTime::seconds() const
{
    if (!isValid() || isIndefinite())
        return std::numeric_limits<double>::quiet_NaN();
    if (isPositiveInfinity())
        return std::numeric_limits<double>::infinity();
    if (isNegativeInfinity())
        return -std::numeric_limits<double>::infinity();
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const
{
    if (!isNumeric() || newTimescale <= 0)
        return newTimescale <= 0 ? invalid() : *this;
    if (newTimescale == timescale)
        return *this;
    const int128 num = int128(value) * newTimescale;
    const int128 v = divideRounded(num, timescale);
    if (!fitsInt64(v))
        return v > 0 ? positiveInfinity() : negativeInfinity();
    MediaTime t = make(int64_t(v), newTimescale);
    t.epoch = epoch;
    t.flags |= flags & HasBeenRounded;
    // Multiplying back shows whether anything was lost: 1/3 on timescale 2 gives num 2 and v 1,
    // and 1 * 3 is not 2.
    if (v * timescale != num)
        t.flags |= HasBeenRounded;
    return t;
}

MediaTime MediaTime::multiplyByRatio(int32_t multiplier, int32_t divisor) const
{
    if (!isValid() || divisor == 0)
        return invalid();
    const bool negative = (multiplier < 0) != (divisor < 0);
    if (isPositiveInfinity() || isNegativeInfinity()) {
        if (multiplier == 0)
            return zero();
        // The sign flips when exactly one factor is negative: -inf times 1 / -2 is +inf.
        return isPositiveInfinity() != negative ? positiveInfinity() : negativeInfinity();
    }
    if (!isNumeric())
        return *this;
    int128 num = int128(value) * multiplier;
    int128 den = divisor;
    // divideRounded() needs a positive divisor, so the sign moves to the numerator: 5 * 1 / -2
    // becomes -5 / 2, which rounds to -3.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const int128 v = divideRounded(num, den);
    if (!fitsInt64(v))
        return v > 0 ? positiveInfinity() : negativeInfinity();
    MediaTime t = make(int64_t(v), timescale);
    t.epoch = epoch;
    t.flags |= flags & HasBeenRounded;
    if (v * den != num)
        t.flags |= HasBeenRounded;
    return t;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b)
{
    return combine(a, b, false);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b)
{
    return combine(a, b, true);
}

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b)
{
    const int ra = rank(a);
    const int rb = rank(b);
    // Two times of the same non-numeric kind are equal, even two invalid ones, unlike NaN.
    if (ra != rb || ra != 1)
        return ra <=> rb;
    if (a.epoch != b.epoch)
        return a.epoch <=> b.epoch;
    // Cross-multiplying avoids division and its rounding, so 1/2 equals 500/1000: both sides are
    // 1000.
    const int128 left = int128(a.value) * b.timescale;
    const int128 right = int128(b.value) * a.timescale;
    return left < right ? std::strong_ordering::less
                        : (left > right ? std::strong_ordering::greater : std::strong_ordering::equal);
}

MediaTimeRange MediaTimeRange::intersection(const MediaTimeRange& other) const
{
    const MediaTime s = std::max(start, other.start);
    const MediaTime e = std::min(end(), other.end());
    // Ranges that lie apart or only touch give an empty one at the later start: [0, 2) and [5, 6)
    // give start 5, duration 0.
    if (e <= s)
        return MediaTimeRange { s, MediaTime::zero() };
    return MediaTimeRange { s, e - s };
}

} // namespace platform
