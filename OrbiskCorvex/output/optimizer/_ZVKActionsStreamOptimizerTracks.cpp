// The tracks of a combine: text tracks clipped to each clip's kept ranges, scene changes moved to
// the composition's time.
#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesContainer.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "_ZVKActionsStreamOptimizer.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace {

// What makes two items (or two segments) equal, as one text: equal ones give equal texts.
class Fields {
public:
    // The word goes in as eight raw bytes in the machine's own order, so the text serves for
    // hashing only and is no format to store.
    void addWord(std::uint64_t word) { m_text.append(reinterpret_cast<const char*>(&word), sizeof word); }
    // A length goes before the characters, so "ab" then "c" differs from "a" then "bc". An absent
    // text writes all one bits in place of a length, which keeps it apart from an empty text and
    // its length of 0.
    void addText(const std::optional<std::string>& text)
    {
        addWord(text ? text->size() : ~std::uint64_t(0));
        if (text)
            m_text += *text;
    }
    std::size_t hash() const { return KeyedHash::bytes(m_text.data(), m_text.size()); }

private:
    std::string m_text;
};

// Must not cover a field that isEqual ignores: two items that isEqual calls equal but that hash
// differently would both be kept. The reverse does no harm, as KeptOnce lets isEqual settle items
// whose hashes meet.
std::size_t fieldsHash(const ZVKTextTrackItem& item)
{
    Fields fields;
    fields.addText(item.identifier());
    fields.addWord(KeyedHash::wordOf(item.startTime()));
    fields.addWord(KeyedHash::wordOf(item.endTime()));
    fields.addWord(std::uint64_t(item.itemType()));
    for (const auto& alternative : item.alternatives()) {
        fields.addText(alternative->content());
        fields.addWord(KeyedHash::wordOf(alternative->confidence()));
        fields.addText(alternative->hyperlink());
    }
    return fields.hash();
}

std::size_t fieldsHash(const ZVKTextTrackSummarySegment& segment)
{
    Fields fields;
    // A segment must carry a summary by the time it is hashed, because the summary is dereferenced
    // straight away.
    const auto& summary = *segment.summary();
    fields.addText(summary.identifier());
    fields.addText(summary.title());
    // The colour counts by its hex text with alpha, and a missing colour stays apart from a
    // present one.
    fields.addText(
        summary.highlightColor() ? std::optional(summary.highlightColor()->hexStringWithAlpha(true)) : std::nullopt);
    fields.addWord(KeyedHash::wordOf(segment.startTime()));
    fields.addWord(KeyedHash::wordOf(segment.endTime()));
    return fields.hash();
}

// Values kept once each, where a list would be searched for an equal one: found by the keyed hash
// of their fields, compared with isEqual. A value equal to nothing, not even itself (a time that is
// no number), is always new, as in a list.
template <typename T> class KeptOnce {
public:
    // Answers true when the value is new. The set holds only its address, so an added value must
    // stay alive and unchanged as long as the set is used; a value turned down leaves no address
    // behind and may go at once.
    bool add(const T& value) { return !value.isEqual(value) || m_kept.insert(&value).second; }

private:
    struct ByFields {
        std::size_t operator()(const T* value) const { return fieldsHash(*value); }
        bool operator()(const T* a, const T* b) const { return a->isEqual(*b); }
    };
    std::unordered_set<const T*, ByFields, ByFields> m_kept;
};

// Goes through the track once for each kept range, so pieces are ordered by range first and by the
// track's own order within it. An item from 1 to 9 s with ranges 0 to 5 and 8 to 12 gives two
// pieces, 1 to 5 and 8 to 9. The pieces keep the clip's own times.
std::shared_ptr<ZVKTextTrack> combinedTextTrack(
    const ZVKTextTrack& track, const _ZVKVideoCompositionCreatorVideoData& videoData, CombineCancellation& cancellation)
{
    auto segments = ZVKTextTrackSummariesSegments::create();
    KeptOnce<ZVKTextTrackSummarySegment> keptSegments;
    ZVKTextTrack::Items items;
    // Overlapping ranges can hand out one item twice: 2 to 3 s lies whole in both 0 to 4 and 1 to
    // 5, and only the first copy is kept.
    KeptOnce<ZVKTextTrackItem> keptItems;
    for (const auto& range : _ZVKActionsStreamOptimizer::_nonEmptyTimeRangesWithVideoData(videoData)) {
        for (const auto& segment : track.summariesSegments()->segments()) {
            // Counted before the clipping test, so a long track that lies outside the range still
            // gets to the cancel question.
            cancellation.step();
            const auto clipped
                = _ZVKActionsStreamOptimizer::_updateStartTime(segment->startTime(), segment->endTime(), range);
            if (!clipped)
                continue;
            auto made = ZVKTextTrackSummarySegment::create(segment->summary(), clipped->first, clipped->second);
            if (made && keptSegments.add(*made))
                segments->addSegment(made);
        }
        for (const auto& item : track.items()) {
            cancellation.step();
            const auto clipped
                = _ZVKActionsStreamOptimizer::_updateStartTime(item->startTime(), item->endTime(), range);
            if (!clipped)
                continue;
            auto made = ZVKTextTrackItem::create(item->identifier(), clipped->first, clipped->second, std::nullopt,
                nullptr, item->itemType(), item->alternatives());
            if (keptItems.add(*made))
                items.push_back(made);
        }
    }
    // Language and speakers come over whole, even for speakers whose words were all cut away.
    auto combined = ZVKTextTrack::newWithInfo(nullptr);
    combined->setLanguage(track.language());
    for (const auto& speaker : track.speakers())
        combined->addSpeaker(speaker);
    combined->setSummariesSegments(segments);
    for (const auto& item : items)
        combined->addItem(item);
    combined->setInfo(track.info());
    return combined;
}

std::vector<std::shared_ptr<ZVKSceneChange>> filteredSceneChanges(
    const std::vector<std::shared_ptr<ZVKSceneChange>>& sceneChanges,
    const _ZVKVideoCompositionCreatorVideoData& videoData, CombineCancellation& cancellation)
{
    const auto ranges = _ZVKActionsStreamOptimizer::_nonEmptyTimeRangesWithVideoData(videoData);
    // Summed once here, so that placing each change does not build the list of ranges again.
    double total = 0;
    for (const auto& range : ranges)
        total += range.second;
    // The tick comes from the first range's duration, or is 1/600 s when that range is missing or
    // null or its timescale is not positive.
    const std::int32_t timescale = !videoData.timeRanges().empty() && videoData.timeRanges().front()
            && videoData.timeRanges().front()->duration().timescale > 0
        ? videoData.timeRanges().front()->duration().timescale
        : 600;
    std::vector<std::shared_ptr<ZVKSceneChange>> kept;
    for (const auto& change : sceneChanges) {
        cancellation.step();
        if (!change)
            continue;
        const double t = platform::MediaTime::fromSeconds(double(float(change->time())), timescale).seconds();
        const bool inside
            = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) { return t >= 0 && t < range.second; });
        if (!inside)
            continue;
        // Only the copy is moved; the clip's own scene change keeps its time.
        auto copy = change->copy();
        copy->updateTime(_ZVKActionsStreamOptimizer::_compositionTimeWithClipTime(t, total, videoData));
        kept.push_back(std::move(copy));
    }
    return kept;
}

} // namespace

// A range of zero length stays in; only null entries are skipped. With no range left the whole
// media counts as one, or 0 to 0 when its duration is not numeric, so the result has at least one
// range.
_ZVKActionsStreamOptimizer::Ranges _ZVKActionsStreamOptimizer::_nonEmptyTimeRangesWithVideoData(
    const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    Ranges ranges;
    for (const auto& range : videoData.timeRanges())
        if (range)
            ranges.emplace_back(range->startTime().seconds(), range->duration().seconds());
    if (ranges.empty())
        ranges.emplace_back(0.0, videoData.mediaDuration.isNumeric() ? videoData.mediaDuration.seconds() : 0.0);
    return ranges;
}

double _ZVKActionsStreamOptimizer::_compositionTimeWithClipTime(
    double segmentTime, const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    double total = 0;
    for (const auto& range : _nonEmptyTimeRangesWithVideoData(videoData))
        total += range.second;
    return _compositionTimeWithClipTime(segmentTime, total, videoData);
}

// Scales kept time to the clip's place. With 8 s kept and placed at 10 s for 4 s, 2 s becomes 2 /
// 8 * 4 = 1, and 11 s after the start is added. Without a place, start is 0 and length is the kept
// time, so only the transitions can change it.
double _ZVKActionsStreamOptimizer::_compositionTimeWithClipTime(
    double segmentTime, double total, const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    const auto& place = videoData.timeRangeInComposition;
    const double start = place ? place->startTime().seconds() : 0;
    const double length = place ? place->duration().seconds() : total;
    double c = total > 0 ? segmentTime / total * length : 0;
    // Both limits count from the clip's own start, so they apply before start is added. A 1 s
    // transition at ratio 0.5 gives a floor of 0.5 s, and at the end of a 4 s place a ceiling of
    // 3.5 s.
    if (const auto& t = videoData.startTransition; t && t->clampActionsStreamForDurationRatio > 0) {
        const double floor = t->duration.seconds() * t->clampActionsStreamForDurationRatio;
        c = std::max(c, floor);
    }
    // Applied last, so where the floor lies above the ceiling, the ceiling wins.
    if (const auto& t = videoData.endTransition; t && t->clampActionsStreamForDurationRatio > 0) {
        const double ceiling = length - t->duration.seconds() * t->clampActionsStreamForDurationRatio;
        c = std::min(c, ceiling);
    }
    return c + start;
}

std::optional<std::pair<double, double>> _ZVKActionsStreamOptimizer::_updateStartTime(
    double startTime, double endTime, const std::pair<double, double>& range)
{
    // Compared on the range's time scale, as stored times are.
    const auto tick = [](double seconds) { return platform::MediaTime::fromSeconds(seconds, 600); };
    const platform::MediaTime s = tick(startTime), e = tick(endTime);
    const platform::MediaTime start = tick(range.first), end = tick(range.first + range.second);
    const double rs = range.first, re = range.first + range.second;
    // Ticks only choose the case; the times handed back are the unrounded ones.
    if (s >= start && e <= end)
        return std::pair { startTime, endTime };
    if (s < start && e > end)
        return std::pair { rs, re };
    // An element that ends right at the range's start is kept with zero length: 1 to 2 s against 2
    // to 6 s gives 2 to 2 s.
    if (s < start && e >= start && e <= end)
        return std::pair { rs, endTime };
    // The strict s < end leaves out an element that starts where the range stops: 6 to 7 s against
    // 2 to 6 s gives nothing.
    if (s >= start && s < end && e > end)
        return std::pair { startTime, re };
    return std::nullopt;
}

std::shared_ptr<ZVKTextTrack> _ZVKActionsStreamOptimizer::_combinedTextTrackFromTrack(
    const ZVKTextTrack& track, const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    CombineCancellation never;
    return combinedTextTrack(track, videoData, never);
}

std::vector<std::shared_ptr<ZVKSceneChange>> _ZVKActionsStreamOptimizer::_filteredSceneChangesWithArray(
    const std::vector<std::shared_ptr<ZVKSceneChange>>& sceneChanges,
    const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    CombineCancellation never;
    return filteredSceneChanges(sceneChanges, videoData, never);
}

// Each transcription or translation track gives its own text track, in clip and track order, even
// when the cut leaves it no items. Scene changes of all clips gather in one container and come out
// sorted as a single last track, which is left out when none was kept.
_ZVKActionsStreamOptimizer::Tracks _ZVKActionsStreamOptimizer::_combinedTracks(
    const VideoDatas& videosData, CombineCancellation& cancellation)
{
    Tracks tracks;
    ZVKSceneChangesContainer container;
    for (const auto& data : videosData) {
        if (!data)
            continue;
        for (const auto& track : data->orbiskTracks()) {
            if (!track)
                continue;
            const auto type = track->type();
            if (type == ZVKOrbiskTrackTypeTranscription || type == ZVKOrbiskTrackTypeTranslation) {
                if (const auto* text = dynamic_cast<const ZVKTextTrack*>(track.get()))
                    tracks.push_back(combinedTextTrack(*text, *data, cancellation));
            } else if (type == ZVKOrbiskTrackTypeSceneChanges) {
                if (const auto* scenes = dynamic_cast<const ZVKSceneChangesTrack*>(track.get()))
                    container.addItems(filteredSceneChanges(scenes->sceneChanges(), *data, cancellation));
            }
        }
    }
    if (container.itemsCount() > 0) {
        auto scenes = ZVKSceneChangesTrack::newWithInfo();
        scenes->addSceneChanges(container.sortedItems());
        tracks.push_back(scenes);
    }
    return tracks;
}
