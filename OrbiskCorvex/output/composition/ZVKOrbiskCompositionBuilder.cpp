/*
 * Turns a caller's list of clips and transitions into a composition, a timeline and one combined
 * actions stream, on a worker. The steps run in a fixed order: transitions too long for their
 * clips are dropped, music is laid out, items become video data, the creator builds the
 * composition from it, and then the timeline and stream are read from the same shared video data.
 * One atomic flag carries a cancel through all of this, tested between steps and once more on the
 * main queue just before the completion is called.
 */
#include "ZVKOrbiskCompositionBuilder.h"

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/composition/ZVKCustomVideoTransitionCompositionItem.h"
#include "OrbiskCorvex/output/composition/_ZVKVideoCompositionCreator.h"
#include "OrbiskCorvex/output/optimizer/_ZVKActionsStreamOptimizer.h"
#include "OrbiskCorvex/output/work/_ZVKWorkerPool.h"

#include <QUuid>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

using platform::MediaTime;

// Guards the margin, which is shared by all builds and may be set while a worker reads it.
std::mutex& settingLock()
{
    static std::mutex lock;
    return lock;
}

MediaTime& minimumMargin()
{
    // 60/600 is 0.1 s, the margin in force until a caller sets another.
    static MediaTime margin = MediaTime::make(60, 600);
    return margin;
}

_ZVKVideoCompositionCreatorTransition transition(std::int64_t type, float ratio, MediaTime duration, bool overlaps)
{
    _ZVKVideoCompositionCreatorTransition made;
    made.type = type;
    made.clampActionsStreamForDurationRatio = ratio;
    made.duration = duration;
    made.overlapsClip = overlaps;
    return made;
}

} // namespace

ZVKErrorRef ZVKOrbiskCompositionBuilder::_cancellError()
{
    return std::make_shared<ZVKError>("ZVKOrbiskCompositionBuilderErrorDomain", 2);
}

MediaTime ZVKOrbiskCompositionBuilder::additionalTimeForClipMinimumDuration()
{
    std::lock_guard lock(settingLock());
    return minimumMargin();
}

void ZVKOrbiskCompositionBuilder::setAdditionalTimeForClipMinimumDuration(MediaTime time)
{
    std::lock_guard lock(settingLock());
    minimumMargin() = time;
}

// Turns off a transition when a neighbouring clip is shorter than the part of the transition it
// must carry plus the margin. The caller's own items are changed. With the margin at 0.1 s, a 1 s
// transition needs 0.6 s of clip on each side.
void ZVKOrbiskCompositionBuilder::_setNoneTransitionIfClipDurationIsTooSmall(
    const std::vector<std::shared_ptr<ZVKCompositionItem>>& items)
{
    const double margin = additionalTimeForClipMinimumDuration().seconds();
    // The first and last items are left out, as they can't have a clip on both sides.
    for (std::size_t i = 1; i + 1 < items.size(); ++i) {
        auto* item = dynamic_cast<ZVKTransitionCompositionItem*>(items[i].get());
        const auto* before = dynamic_cast<ZVKVideoClipCompositionItem*>(items[i - 1].get());
        const auto* after = dynamic_cast<ZVKVideoClipCompositionItem*>(items[i + 1].get());
        if (!item || !before || !after || item->transitionType() == 0)
            continue;
        const double d = item->duration().seconds();
        double needBefore = d / 2 + margin, needAfter = d / 2 + margin;
        if (const auto* custom = dynamic_cast<ZVKCustomVideoTransitionCompositionItem*>(item)) {
            // A movie transition is split at its switch time and not in the middle. For a 2 s
            // movie switching at 0.5 s, with a 0.1 s margin, the clip before needs 0.6 s and the
            // one after 1.6 s.
            needBefore = custom->switchTime().seconds() + margin;
            needAfter = d - custom->switchTime().seconds() + margin;
        }
        if (before->duration().seconds() < needBefore || after->duration().seconds() < needAfter)
            item->setTransitionType(ZVKCompositionTransitionTypeNone);
    }
}

// Gives the transition's duration, lowered to half the source asset of the nearest clip on either
// side. A 3 s transition between assets of 4 s and 10 s gives the least of 3, 2 and 5, so 2 s.
// There is no value for position 0, a position past the end, or an item that isn't a transition.
std::optional<double> ZVKOrbiskCompositionBuilder::_minTransitionDurationWithPosition(
    std::size_t position, const std::vector<std::shared_ptr<ZVKCompositionItem>>& items)
{
    if (position == 0 || position >= items.size())
        return std::nullopt;
    const auto* transition = dynamic_cast<const ZVKTransitionCompositionItem*>(items[position].get());
    if (!transition)
        return std::nullopt;
    float longest = float(transition->duration().seconds());
    const auto lowerToHalfOf = [&](const std::shared_ptr<ZVKCompositionItem>& item) {
        const auto* clip = dynamic_cast<const ZVKVideoClipCompositionItem*>(item.get());
        if (!clip)
            return false;
        // Measures the whole asset and not the clip's chosen ranges. A clip without an asset
        // brings the result down to zero.
        const float half = clip->videoAsset() ? float(clip->videoAsset()->duration().seconds() / 2) : 0.0F;
        longest = std::min(longest, half);
        return true;
    };
    // The index is tested before it is lowered, so this unsigned loop ends cleanly after item 0.
    // Items that aren't video clips are walked past.
    for (std::size_t i = position; i-- > 0;) {
        if (lowerToHalfOf(items[i]))
            break;
    }
    for (std::size_t i = position; i < items.size(); ++i) {
        if (lowerToHalfOf(items[i]))
            break;
    }
    return double(longest);
}

// Lays the songs end to end until they cover the summed duration of the items, starting over if
// looped, and trims the one that runs past the end. With 10 s to fill and looped songs of 4 s and
// 3 s, the sum goes 4, 7, 11, so the third entry is the first song again, cut to 3 s.
std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorTrackData>> ZVKOrbiskCompositionBuilder::_audioTracksAssets(
    const std::vector<std::shared_ptr<ZVKAsset>>& assets, float volume, bool looped,
    const std::vector<std::shared_ptr<ZVKCompositionItem>>& items)
{
    std::vector<std::shared_ptr<_ZVKVideoCompositionCreatorTrackData>> music;
    if (assets.empty())
        return music;
    MediaTime total = MediaTime::zero();
    for (const auto& item : items)
        if (item)
            total = total + item->duration();
    MediaTime accumulated = MediaTime::zero();
    std::vector<bool> failed(assets.size(), false);
    const auto allFailed = [&] { return std::all_of(failed.begin(), failed.end(), [](bool f) { return f; }); };
    do {
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (failed[i])
                continue;
            const auto& asset = assets[i];
            // Each round makes new data with a new identifier, so a repeated song is a separate
            // entry with its own time range. An asset without a path can't be used as music.
            auto data = asset && !asset->path().empty() ? _ZVKVideoCompositionCreatorTrackData::create(
                            asset, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString())
                                                        : nullptr;
            if (!data) {
                // Remembered so that later rounds don't try the asset again.
                failed[i] = true;
                continue;
            }
            music.push_back(data);
            const bool passes = accumulated + data->mediaDuration > total;
            if (passes)
                data->setTimeRanges({ _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(
                    MediaTime::zero(), total - accumulated) });
            // The full length is added even for a trimmed song, which takes the sum past the total
            // and so ends the outer loop as well.
            accumulated = accumulated + data->mediaDuration;
            if (passes)
                break;
        }
        // Without this a looped list of unusable assets would never end, as the sum would stay at
        // zero.
        if (allFailed())
            break;
    } while (looped && accumulated < total);
    for (const auto& item : music)
        item->setCustomGain(volume);
    return music;
}

// Walks the items once, remembering the last clip and the last transition, so that a transition
// can be written on both its neighbours: on the clip before as soon as it is met, and on the clip
// after when that one is reached.
std::vector<ZVKOrbiskCompositionBuilder::Bundle>
ZVKOrbiskCompositionBuilder::_compositionVideoDataBundlesFromCompositionItems(
    const std::vector<std::shared_ptr<ZVKCompositionItem>>& items, bool timeTweakAllowed,
    const std::atomic<bool>& cancelled)
{
    std::vector<Bundle> bundles;
    std::shared_ptr<_ZVKVideoCompositionCreatorVideoData> lastClip;
    std::shared_ptr<ZVKTransitionCompositionItem> lastTransition;
    for (const auto& item : items) {
        // The empty list returned here looks like a list without clips, so the caller has to test
        // the flag itself.
        if (cancelled.load())
            return {};
        if (const auto clipItem = std::dynamic_pointer_cast<ZVKVideoClipCompositionItem>(item)) {
            auto clip = _ZVKVideoCompositionCreatorVideoData::create(clipItem->videoAsset(), clipItem->identifier(),
                clipItem->actionsStream(), clipItem->orbiskTracks(), clipItem->customGain(), clipItem);
            if (clip) {
                _ZVKVideoCompositionCreatorTrackData::TimeRanges ranges;
                for (const auto& range : clipItem->ranges())
                    ranges.push_back(_ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(
                        range.startTime, range.duration));
                // A clip without ranges of its own keeps those its video data was created with.
                if (!ranges.empty())
                    clip->setTimeRanges(ranges);
                bundles.push_back({ item, clip });
                // The incoming clip carries the transition's type and is the one marked as
                // overlapping, while the outgoing clip's end is marked as not overlapping.
                if (lastTransition && lastTransition->transitionType() >= 1 && lastTransition->transitionType() <= 9)
                    clip->startTransition
                        = transition(lastTransition->transitionType(), 0.5f, lastTransition->duration(), true);
            }
            // Set even when the clip could not be made. It is null then, and a transition that
            // follows is skipped instead of being put on an earlier clip.
            lastClip = clip;
            continue;
        }
        const auto transitionItem = std::dynamic_pointer_cast<ZVKTransitionCompositionItem>(item);
        if (!transitionItem || !lastClip)
            continue;
        const std::int64_t type = transitionItem->transitionType();
        // For types 1 to 5 the outgoing clip gets type 0 with the duration, and only the incoming
        // one has the type itself. For types 6 to 9 both clips have it.
        if (type >= 1 && type <= 5) {
            lastClip->endTransition = transition(0, 0.5f, transitionItem->duration(), false);
        } else if (type >= 6 && type <= 9) {
            lastClip->endTransition = transition(type, 0.5f, transitionItem->duration(), false);
        } else if (const auto custom
            = std::dynamic_pointer_cast<ZVKCustomVideoTransitionCompositionItem>(transitionItem)) {
            auto movie = _ZVKVideoCompositionCreatorVideoData::create(
                custom->transitionVideoAsset(), custom->identifier(), nullptr, {}, 1.0f);
            if (movie) {
                // A movie transition becomes an entry of its own between the clips, overlapping
                // both. A 2 s movie that switches at 0.5 s overlaps the clip before for 0.5 s and
                // the clip after for 1.5 s.
                movie->skipActionsStreamProcessing = true;
                movie->startTransition = transition(10, 0, custom->switchTime(), true);
                // The end part is measured from the length the movie will really have, which a
                // time tweak may change.
                const MediaTime length = timeTweakAllowed ? movie->tweakMediaDuration() : movie->mediaDuration;
                movie->endTransition = transition(10, 0, length - custom->switchTime(), true);
                bundles.push_back({ item, movie });
                lastClip = movie;
            }
        }
        lastTransition = transitionItem;
    }
    return bundles;
}

// Gives one entry for each item, in the caller's order. Items with video data placed in the
// composition take their times from it, and the second pass works out the others from their
// neighbours. A start of -1 marks an entry not yet placed.
std::vector<ZVKOrbiskCompositionTimelineEntry> ZVKOrbiskCompositionBuilder::_timelineFromOriginalComposition(
    const std::vector<std::shared_ptr<ZVKCompositionItem>>& items, const std::vector<Bundle>& bundles)
{
    std::vector<ZVKOrbiskCompositionTimelineEntry> entries;
    for (const auto& item : items) {
        ZVKOrbiskCompositionTimelineEntry entry { item, -1, 0 };
        for (const Bundle& bundle : bundles)
            if (bundle.compositionItem == item && bundle.videoData->timeRangeInComposition) {
                entry.startTime = bundle.videoData->timeRangeInComposition->startTime().seconds();
                entry.duration = bundle.videoData->timeRangeInComposition->duration().seconds();
            }
        entries.push_back(entry);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].startTime != -1)
            continue;
        const auto* transitionItem
            = dynamic_cast<const ZVKTransitionCompositionItem*>(entries[i].compositionItem.get());
        if (transitionItem && transitionItem->transitionType() == 1 && i > 0 && i + 1 < entries.size()) {
            // The transition fills the overlap of its neighbours. If the clip before ends at 5 s
            // and the next starts at 4 s, it starts at 4 s and lasts 1 s.
            entries[i].startTime = entries[i + 1].startTime;
            entries[i].duration = entries[i - 1].endTime() - entries[i + 1].startTime;
        } else {
            // Anything else without a place becomes a point at the end of the entry before it,
            // which is already settled because the pass runs in order.
            entries[i].startTime = i > 0 ? entries[i - 1].endTime() : 0;
            entries[i].duration = 0;
        }
    }
    return entries;
}

// Returns at once with a function that cancels the build. Success, failure and cancel all reach
// the completion through the main queue. Without a completion the build still runs, and its result
// is dropped.
std::function<void()> ZVKOrbiskCompositionBuilder::compositionWithParameters(
    ZVKOrbiskCompositionBuilderParameters parameters, Completion completion)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto deliver = [completion, cancelled](std::shared_ptr<ZVKOrbiskCompositionData> data, ZVKErrorRef error) {
        if (!completion)
            return;
        // A cancel made before the completion runs wins, even when the build was already done.
        BDMainQueue()->post([completion, cancelled, data, error] {
            if (cancelled->load())
                completion(nullptr, _cancellError());
            else
                completion(data, error);
        });
    };
    _ZVKWorkerPool::post([parameters = std::move(parameters), cancelled, deliver] {
        // Has to come before the bundles are made, as they read the transition types this may
        // change.
        _setNoneTransitionIfClipDurationIsTooSmall(parameters.compositionItems);
        auto music = _audioTracksAssets(parameters.audioTracksAssets, parameters.audioTracksVolume,
            parameters.audioTracksLooped, parameters.compositionItems);
        const auto bundles = _compositionVideoDataBundlesFromCompositionItems(
            parameters.compositionItems, parameters.timeTweakAllowed, *cancelled);
        // Tells a cancelled walk, which returns no bundles, from a list that had none.
        if (cancelled->load())
            return deliver(nullptr, _cancellError());
        _ZVKVideoCompositionCreatorParameters creator;
        for (const Bundle& bundle : bundles)
            creator.videoTracksData.push_back(bundle.videoData);
        creator.audioTracksData = music;
        creator.outputSize = parameters.outputSize;
        creator.timeTweakAllowed = parameters.timeTweakAllowed;
        creator.applyOriginalTransform = parameters.applyOriginalTransform;
        creator.watermark = parameters.watermark;
        creator.customGainSupportEnabled = parameters.customGainSupportEnabled;
        std::shared_ptr<_ZVKVideoCompositionCreatorResults> results;
        ZVKErrorRef error;
        // The callback writes to locals by reference and they are read on the next line, so this
        // relies on the creator calling back before it returns.
        _ZVKVideoCompositionCreator::createCompositionWithParameters(
            creator, [&](auto made, ZVKErrorRef e) { results = made, error = e; });
        if (error || !results)
            return deliver(nullptr, error);
        auto data = std::make_shared<ZVKOrbiskCompositionData>();
        data->composition = results->composition;
        data->videoComposition = results->videoComposition;
        data->audioMix = results->audioMix;
        data->gainController = results->gainController;
        // Matches items to the video data the creator has worked on, so it can't be moved ahead of
        // that call.
        data->timeline = _timelineFromOriginalComposition(parameters.compositionItems, bundles);
        ZVKErrorRef optimizerError;
        // A document's stream may be long: the combine stops as soon as it sees the cancel.
        _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(
            creator.videoTracksData, parameters.actionsStreamVersion, true,
            [&](ZVKActionsStreamRef stream, const auto& tracks, const auto& resources, ZVKErrorRef e) {
                data->actionsStream = stream;
                data->orbiskTracks = tracks;
                data->resources = resources;
                optimizerError = e;
            },
            [cancelled] { return cancelled->load(); });
        // Tested before the optimizer's error, because a combine stopped by the cancel may end
        // without a stream and would be reported as a failure.
        if (cancelled->load())
            return deliver(nullptr, _cancellError());
        if (optimizerError || !data->actionsStream)
            return deliver(nullptr, optimizerError);
        data->actionsStream->setVideoSize(results->composition->naturalSize);
        if (parameters.timeTweakAllowed) {
            for (const auto& clip : creator.videoTracksData) {
                // The cast is unchecked: user data must be the clip item that was passed when the
                // video data was made. Transition movies were given none, so they are skipped
                // here.
                const auto item = std::static_pointer_cast<ZVKVideoClipCompositionItem>(clip->userData());
                if (!item)
                    continue;
                std::vector<ZVKCompositionClipTimeRange> ranges;
                for (const auto& range : clip->timeRanges())
                    ranges.push_back({ range->startTime(), range->duration() });
                // Writes the tweaked ranges back to the caller's items, before the result is
                // posted, so the completion already sees them.
                item->setRanges(ranges);
            }
        }
        // A cancel that came while the composition was built still wins.
        if (cancelled->load())
            return deliver(nullptr, _cancellError());
        deliver(data, nullptr);
    });
    // Only raises the flag and doesn't wait. The worker goes on until its next test, and a call
    // after the completion has run does nothing.
    return [cancelled] { cancelled->store(true); };
}
