#include "_ZVKActionsStreamOptimizer.h"

#include "OrbiskCorvex/output/tracks/ZVKSceneChangesContainer.h"
#include "OrbiskCorvex/output/tracks/ZVKSceneChangesTrack.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"

#include <algorithm>
#include <cmath>
#include <map>

const char kZVKActionsStreamOptimizerErrorDomain[] = "ZVKActionsStreamOptimizerErrorDomain";

namespace {

using Command = ZVKActionsStreamCommandRef;
using Commands = ZVKActionsStreamCommandList;

bool isCreate(const Command& c)
{
    return c->commandType == ZVKActionsStreamCommandTypeCreate;
}
bool isClose(const Command& c)
{
    return c->commandType == ZVKActionsStreamCommandTypeClose;
}

// The key a view's new identifier is recorded under.
struct RemappingKey {
    std::optional<std::string> viewID;
    std::optional<std::string> path;
    bool operator<(const RemappingKey& other) const
    {
        return std::tie(viewID, path) < std::tie(other.viewID, other.path);
    }
};

std::optional<std::string> viewIdentifierOf(const Command& command)
{
    const std::string identifier = command->viewIdentifier();
    return identifier.empty() ? std::nullopt : std::optional(identifier);
}

double segmentTime(double clipTime, const _ZVKActionsStreamOptimizer::Ranges& ranges, std::size_t index)
{
    double before = 0;
    for (std::size_t i = 0; i < index; ++i)
        before += ranges[i].second;
    return clipTime - ranges[index].first + before;
}

// C: fresh identifiers, one per distinct key; hash-like identifiers stay.
std::vector<Commands> remappedCommands(const _ZVKActionsStreamOptimizer::VideoDatas& videosData, bool twoFields)
{
    std::vector<Commands> lists(videosData.size());
    std::map<RemappingKey, std::string> shared;
    int counter = 1;
    for (std::size_t clip = 0; clip < videosData.size(); ++clip) {
        const auto& data = videosData[clip];
        if (!data || data->skipActionsStreamProcessing || !data->actionsStream())
            continue;
        std::map<RemappingKey, std::string> own;
        for (const Command& original : data->actionsStream()->commands()) {
            Command first = original->copy();
            if (first->isViewIdentifierAreHash() && !first->internalHashString)
                first->internalHashString = first->viewIdentifier();
            Command command = first->copy();
            if (command->internalHashString) {
                command->setViewIdentifier(std::nullopt);
            } else {
                const RemappingKey key { twoFields ? viewIdentifierOf(command) : std::nullopt,
                    command->resourceFullPath };
                std::string identifier;
                if (const auto found = shared.find(key); found != shared.end())
                    identifier = found->second;
                else if (const auto mine = own.find(key); mine != own.end())
                    identifier = mine->second;
                else
                    identifier = own[key] = std::to_string(counter++);
                command->setViewIdentifier(identifier);
                if (command->resourceFullPath)
                    shared[key] = identifier;
            }
            lists[clip].push_back(std::move(command));
        }
    }
    std::map<std::string, std::string> random;
    for (auto& list : lists)
        for (const Command& command : list)
            if (!command->internalHashString && !command->viewIdentifier().empty()) {
                auto& fresh = random[command->viewIdentifier()];
                if (fresh.empty())
                    fresh = ZVKRandomMD5String();
                command->internalHashString = fresh;
            }
    for (auto& list : lists)
        for (const Command& command : list)
            if (!command->isViewIdentifierAreHash()) {
                command->setViewIdentifier(command->internalHashString);
                command->internalHashString = std::nullopt;
            }
    return lists;
}

// D: the commands of each kept range in composition time, with the items on screen at its start
// opened and those still there at its end closed.
Commands collectedCommands(const _ZVKActionsStreamOptimizer::VideoDatas& videosData, const std::vector<Commands>& lists)
{
    Commands combined;
    for (std::size_t clip = 0; clip < videosData.size(); ++clip) {
        const auto& data = videosData[clip];
        if (!data || lists[clip].empty())
            continue;
        const auto ranges = _ZVKActionsStreamOptimizer::_nonEmptyTimeRangesWithVideoData(*data);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const double start = ranges[i].first;
            const double end = start + ranges[i].second;
            const auto at = [&](double clipTime) {
                return float(
                    _ZVKActionsStreamOptimizer::_compositionTimeWithClipTime(segmentTime(clipTime, ranges, i), *data));
            };
            std::map<std::string, Command> openBefore;
            std::map<std::string, Command> openAtEnd;
            for (const Command& command : lists[clip]) {
                const double time = command->time;
                const std::string view = command->viewIdentifier();
                if (time < start) {
                    if (isClose(command)) {
                        openBefore.erase(view);
                        openAtEnd.erase(view);
                    } else {
                        openBefore[view] = command;
                        openAtEnd[view] = command;
                    }
                    continue;
                }
                if (time > end)
                    break;
                Command moved = command->copy();
                moved->time = at(time);
                combined.push_back(moved);
                if (isClose(command))
                    openAtEnd.erase(view);
                else
                    openAtEnd[view] = command;
            }
            for (const auto& [view, command] : openBefore) {
                Command opened = command->copy();
                opened->commandType = ZVKActionsStreamCommandTypeCreate;
                opened->time = at(start);
                opened->internalIsManuallyAdded = true;
                combined.push_back(opened);
            }
            for (const auto& [view, command] : openAtEnd) {
                Command closed = command->copy();
                closed->commandType = ZVKActionsStreamCommandTypeClose;
                closed->time = at(end);
                closed->internalIsManuallyAdded = true;
                combined.push_back(closed);
            }
        }
    }
    return combined;
}

void rejoinExactly(Commands& list)
{
    std::stable_partition(list.begin(), list.end(), [](const Command& c) { return c->internalIsManuallyAdded; });
    std::set<const ZVKActionsStreamCommand*> used;
    for (const Command& create : list) {
        if (!isCreate(create) || used.count(create.get()))
            continue;
        for (const Command& close : list) {
            if (isClose(close) && !used.count(close.get()) && close->viewIdentifier() == create->viewIdentifier()
                && close->time == create->time) {
                used.insert(create.get());
                used.insert(close.get());
                break;
            }
        }
    }
    for (const Command& command : list)
        if (used.count(command.get()))
            command->commandType = ZVKActionsStreamCommandTypeMove;
}

void removeDuplicates(Commands& list)
{
    std::map<std::string, std::vector<const ZVKActionsStreamCommand*>> seen;
    std::erase_if(list, [&](const Command& command) {
        if (!isCreate(command) && !isClose(command))
            return false;
        auto& earlier = seen[command->viewIdentifier()];
        for (const auto* other : earlier)
            if (other->commandType == command->commandType && other->time == command->time)
                return true;
        earlier.push_back(command.get());
        return false;
    });
}

void rejoinNearby(Commands& list)
{
    std::map<std::string, std::vector<std::size_t>> byView;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (isCreate(list[i]) || isClose(list[i]))
            byView[list[i]->viewIdentifier()].push_back(i);
    std::set<std::size_t> removed;
    for (const auto& [viewName, indexes] : byView) {
        const std::string view = viewName;
        std::vector<std::size_t> run;
        const auto finish = [&] {
            if (run.size() >= 2) {
                for (std::size_t i = run.front(); i <= run.back(); ++i) {
                    if (list[i]->viewIdentifier() != view)
                        continue;
                    if (isCreate(list[i]))
                        list[i]->commandType = ZVKActionsStreamCommandTypeMove;
                    else
                        removed.insert(i);
                }
            }
            run.clear();
        };
        for (std::size_t k = 0; k + 1 < indexes.size(); ++k) {
            const Command& a = list[indexes[k]];
            const Command& b = list[indexes[k + 1]];
            const bool closeAndCreate = (isClose(a) && isCreate(b)) || (isCreate(a) && isClose(b));
            if (closeAndCreate && std::fabs(double(a->time) - double(b->time)) < 0.1) {
                if (run.empty() || run.back() != indexes[k])
                    run.push_back(indexes[k]);
                run.push_back(indexes[k + 1]);
            } else {
                finish();
            }
        }
        finish();
    }
    Commands kept;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!removed.count(i))
            kept.push_back(list[i]);
    list = std::move(kept);
}

void removeOrphans(Commands& list)
{
    std::set<std::string> open;
    std::erase_if(list, [&](const Command& command) {
        const std::string view = command->viewIdentifier();
        if (isCreate(command)) {
            open.insert(view);
            return false;
        }
        if (!open.count(view))
            return true;
        if (isClose(command))
            open.erase(view);
        return false;
    });
}

void insertNavigations(Commands& list)
{
    std::map<std::string, std::string> lastPath;
    Commands result;
    for (const Command& command : list) {
        if (command->contentType == ZVKActionsStreamContentTypeHtml) {
            const std::string view = command->viewIdentifier();
            const auto type = command->commandType;
            const auto last = lastPath.find(view);
            if (type != ZVKActionsStreamCommandTypeCreate && type != ZVKActionsStreamCommandTypeNavigate
                && type != ZVKActionsStreamCommandTypeClose && last != lastPath.end()
                && command->resourceFullPath != last->second) {
                Command navigate = command->copy();
                navigate->commandType = ZVKActionsStreamCommandTypeNavigate;
                result.push_back(navigate);
            }
            if (command->resourceFullPath)
                lastPath[view] = *command->resourceFullPath;
            else
                lastPath.erase(view);
        }
        result.push_back(command);
    }
    list = std::move(result);
}

} // namespace

std::optional<ZVKActionsStreamCommandList> _ZVKActionsStreamOptimizer::optimizeActionStream(
    const ZVKActionsStreamRef& stream, const ZVKTimeRangeRef& timeRange)
{
    if (!stream)
        return std::nullopt;
    Commands removed;
    const auto add = [&](const Commands& some) {
        for (const Command& command : some)
            if (std::none_of(removed.begin(), removed.end(), [&](const Command& held) { return *held == *command; }))
                removed.push_back(command);
    };
    add(stream->deleteCommandsBeyondOpenedRange());
    add(stream->deleteCommandsWithSmallLifeTime(0.1f));
    add(stream->deleteCommandsWithHighFrequencyMinInterval(0.01f));
    if (timeRange)
        add(stream->deleteCommandsBeyondTimeRange(timeRange));
    ZVKActionsStreamCommand::sortCommands(removed);
    return removed;
}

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
    const auto& place = videoData.timeRangeInComposition;
    const double start = place ? place->startTime().seconds() : 0;
    const double length = place ? place->duration().seconds() : total;
    double c = total > 0 ? segmentTime / total * length : 0;
    if (const auto& t = videoData.startTransition; t && t->clampActionsStreamForDurationRatio > 0) {
        const double floor = t->duration.seconds() * t->clampActionsStreamForDurationRatio;
        c = std::max(c, floor);
    }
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
    if (s >= start && e <= end)
        return std::pair { startTime, endTime };
    if (s < start && e > end)
        return std::pair { rs, re };
    if (s < start && e >= start && e <= end)
        return std::pair { rs, endTime };
    if (s >= start && s < end && e > end)
        return std::pair { startTime, re };
    return std::nullopt;
}

std::shared_ptr<ZVKTextTrack> _ZVKActionsStreamOptimizer::_combinedTextTrackFromTrack(
    const ZVKTextTrack& track, const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    auto segments = ZVKTextTrackSummariesSegments::create();
    ZVKTextTrack::Items items;
    for (const auto& range : _nonEmptyTimeRangesWithVideoData(videoData)) {
        for (const auto& segment : track.summariesSegments()->segments()) {
            const auto clipped = _updateStartTime(segment->startTime(), segment->endTime(), range);
            if (!clipped)
                continue;
            auto made = ZVKTextTrackSummarySegment::create(segment->summary(), clipped->first, clipped->second);
            const auto& held = segments->segments();
            if (made && std::none_of(held.begin(), held.end(), [&](const auto& s) { return s->isEqual(*made); }))
                segments->addSegment(made);
        }
        for (const auto& item : track.items()) {
            const auto clipped = _updateStartTime(item->startTime(), item->endTime(), range);
            if (!clipped)
                continue;
            auto made = ZVKTextTrackItem::create(item->identifier(), clipped->first, clipped->second, std::nullopt,
                nullptr, item->itemType(), item->alternatives());
            if (std::none_of(items.begin(), items.end(), [&](const auto& i) { return i->isEqual(*made); }))
                items.push_back(made);
        }
    }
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

std::vector<std::shared_ptr<ZVKSceneChange>> _ZVKActionsStreamOptimizer::_filteredSceneChangesWithArray(
    const std::vector<std::shared_ptr<ZVKSceneChange>>& sceneChanges,
    const _ZVKVideoCompositionCreatorVideoData& videoData)
{
    const auto ranges = _nonEmptyTimeRangesWithVideoData(videoData);
    const std::int32_t timescale = !videoData.timeRanges().empty() && videoData.timeRanges().front()
            && videoData.timeRanges().front()->duration().timescale > 0
        ? videoData.timeRanges().front()->duration().timescale
        : 600;
    std::vector<std::shared_ptr<ZVKSceneChange>> kept;
    for (const auto& change : sceneChanges) {
        if (!change)
            continue;
        const double t = platform::MediaTime::fromSeconds(double(float(change->time())), timescale).seconds();
        const bool inside
            = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) { return t >= 0 && t < range.second; });
        if (!inside)
            continue;
        auto copy = change->copy();
        copy->updateTime(_compositionTimeWithClipTime(t, videoData));
        kept.push_back(std::move(copy));
    }
    return kept;
}

void _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(const VideoDatas& videosData,
    std::int64_t actionsStreamVersion, bool twoFieldsRemapping, const Completion& completion)
{
    // A version the stream has no name for could not be written, nor read back as itself.
    if (actionsStreamVersion < ZVKActionsStreamVersionDefault || actionsStreamVersion > ZVKActionsStreamVersion1_4) {
        if (completion)
            completion(nullptr, {}, {},
                std::make_shared<const ZVKError>(kZVKActionsStreamOptimizerErrorDomain,
                    kZVKActionsStreamOptimizerErrorUnknownVersion,
                    "Unknown actions stream version " + std::to_string(actionsStreamVersion)));
        return;
    }
    const int version = actionsStreamVersion == -1 ? 0 : int(actionsStreamVersion);
    Commands list = collectedCommands(videosData, remappedCommands(videosData, twoFieldsRemapping));
    rejoinExactly(list);
    ZVKActionsStreamCommand::sortCommands(list);
    removeDuplicates(list);
    rejoinNearby(list);
    removeOrphans(list);
    insertNavigations(list);
    auto stream = std::make_shared<ZVKActionsStream>(version);
    stream->pushCommandsFromArray(list);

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
                    tracks.push_back(_combinedTextTrackFromTrack(*text, *data));
            } else if (type == ZVKOrbiskTrackTypeSceneChanges) {
                if (const auto* scenes = dynamic_cast<const ZVKSceneChangesTrack*>(track.get()))
                    container.addItems(_filteredSceneChangesWithArray(scenes->sceneChanges(), *data));
            }
        }
    }
    if (container.itemsCount() > 0) {
        auto scenes = ZVKSceneChangesTrack::newWithInfo();
        scenes->addSceneChanges(container.sortedItems());
        tracks.push_back(scenes);
    }
    if (completion)
        completion(stream, tracks, stream->resourcesPaths(), nullptr);
}
