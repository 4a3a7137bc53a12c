/*
 * Holds the used parts of one asset and finds how long they are when measured from frame to frame.
 * The constructor starts with one range over the whole asset; the tweaked sum is worked out on
 * demand, asking the shared cache for each range before decoding frames, and is then kept in the
 * object.
 */
#include "_ZVKVideoCompositionCreatorTrackData.h"

#include "_ZVKTweakedMediaDurationCache.h"
#include "platform/engine/FrameExtractor.h"

_ZVKVideoCompositionCreatorTrackData::_ZVKVideoCompositionCreatorTrackData(
    std::shared_ptr<ZVKAsset> asset, std::string identifier)
    : m_asset(std::move(asset))
    , m_identifier(std::move(identifier))
{
    if (m_asset) {
        mediaDuration = m_asset->duration();
        // The duration passes through seconds into time scale 600, so this range may differ
        // slightly from mediaDuration, which keeps the asset's own value.
        m_timeRanges = { _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartTime(0, mediaDuration.seconds()) };
    }
}

std::shared_ptr<_ZVKVideoCompositionCreatorTrackData> _ZVKVideoCompositionCreatorTrackData::create(
    std::shared_ptr<ZVKAsset> asset, std::string identifier)
{
    if (!asset || !asset->isPlayable())
        return nullptr;
    return std::make_shared<_ZVKVideoCompositionCreatorTrackData>(std::move(asset), std::move(identifier));
}

std::shared_ptr<_ZVKVideoCompositionCreatorTimeRange> _ZVKVideoCompositionCreatorTrackData::_tweakedTimeRange(
    const _ZVKVideoCompositionCreatorTimeRange& range, const ZVKAsset& asset)
{
    platform::MediaTime start = range.startTime();
    platform::MediaTime end = range.endTime();
    // If the file does not open or a frame is not found, that end keeps its given time. At 30
    // frames per second, 0.51 to 1.02 s becomes 0.5 to 1.0 s.
    if (auto extractor = platform::FrameExtractor::open(asset.path())) {
        if (const auto first = extractor->frameAt(start))
            start = first->time;
        if (const auto last = extractor->frameAt(end))
            end = last->time;
    }
    return _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(start, end - start);
}

platform::MediaTime _ZVKVideoCompositionCreatorTrackData::tweakMediaDuration()
{
    if (m_tweakedMediaDuration.isValid())
        return m_tweakedMediaDuration;
    platform::MediaTime sum = platform::MediaTime::zero();
    auto& cache = _ZVKTweakedMediaDurationCache::shared();
    for (const auto& range : m_timeRanges) {
        auto tweaked = cache.tweakedRangeFor(range.get(), m_asset->path());
        if (!tweaked) {
            tweaked = _tweakedTimeRange(*range, *m_asset);
            // Ranges without a valid duration are neither cached nor summed. The decoding runs
            // outside the cache's lock, so two builds may add the same range; lookups then return
            // the first.
            if (tweaked->duration().isValid())
                cache.addItem({ range, tweaked, m_asset->path() });
        }
        if (tweaked->duration().isValid())
            sum = sum + tweaked->duration();
    }
    m_tweakedMediaDuration = sum;
    return sum;
}

std::string _ZVKVideoCompositionCreatorTrackData::description() const
{
    std::string ranges;
    for (const auto& range : m_timeRanges)
        ranges += range->description() + " ";
    return "<_ZVKVideoCompositionCreatorTrackData> \nAncestor: VideoCompositionCreatorTrackData {\n URL: "
        + (m_asset ? m_asset->path() : "(null)") + ", \n MediaDuration: " + std::to_string(mediaDuration.seconds())
        + ", \n TimeRanges: " + ranges + " \n}";
}
