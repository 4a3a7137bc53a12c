/*
 * Makes shared time ranges from exact times or from seconds, and compares and prints them. The
 * seconds form converts its values and then goes through the exact one, so both build the object
 * the same way.
 */
#include "_ZVKVideoCompositionCreatorTimeRange.h"

std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(
    platform::MediaTime start, platform::MediaTime duration)
{
    return std::make_shared<_ZVKVideoCompositionCreatorTimeRange>(platform::MediaTimeRange { start, duration });
}

std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(
    double start, double duration)
{
    // Each value lands on a grid of 1/600 s: a start of 1.5 s becomes 900/600. Finer differences
    // are lost.
    return timeRangeWithStartCMTime(
        platform::MediaTime::fromSeconds(start, 600), platform::MediaTime::fromSeconds(duration, 600));
}

bool _ZVKVideoCompositionCreatorTimeRange::isEqualToRange(const _ZVKVideoCompositionCreatorTimeRange* other) const
{
    const platform::MediaTimeRange zero { platform::MediaTime::zero(), platform::MediaTime::zero() };
    const platform::MediaTimeRange& that = other ? other->internalTimeRange : zero;
    return internalTimeRange.start == that.start && internalTimeRange.duration == that.duration;
}

std::string _ZVKVideoCompositionCreatorTimeRange::description() const
{
    return "<_ZVKVideoCompositionCreatorTimeRange> startTime: " + std::to_string(startTime().seconds())
        + ", duration: " + std::to_string(duration().seconds());
}
