/*
 * Thins out and combines lists of timed view commands. optimizeActionStream runs a stream's own
 * filters and returns what they took out, without repeats and sorted.
 * combinedActionStreamForVideosData merges the streams of several clips: commands get fresh
 * identifiers, are cut to each clip's kept ranges and moved to composition time, then pass through
 * cleanup steps that depend on the order and command types left by the steps before. One
 * CombineCancellation goes through all of this, and its exception is caught in that last method,
 * which reports the outcome through the completion.
 */
#include "_ZVKActionsStreamOptimizer.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ActionsCommandSet.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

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
    // Left empty when remapping by one field, so that the path alone decides which commands share
    // an identifier.
    std::optional<std::string> viewID;
    std::optional<std::string> path;
    bool operator<(const RemappingKey& other) const
    {
        return std::tie(viewID, path) < std::tie(other.viewID, other.path);
    }
};

std::optional<std::string> viewIdentifierOf(const Command& command)
{
    // An empty identifier becomes nullopt, so such commands share one key per path.
    const std::string identifier = command->viewIdentifier();
    return identifier.empty() ? std::nullopt : std::optional(identifier);
}

// C: fresh identifiers, one per distinct key; hash-like identifiers stay.
std::vector<Commands> remappedCommands(
    const _ZVKActionsStreamOptimizer::VideoDatas& videosData, bool twoFields, CombineCancellation& cancellation)
{
    // Three passes: number the commands, draw a random string for each number, then make that
    // string the identifier. There is one list per clip, left empty for a skipped clip, because
    // collectedCommands pairs lists and clips by index.
    std::vector<Commands> lists(videosData.size());
    std::map<RemappingKey, std::string> shared;
    int counter = 1;
    for (std::size_t clip = 0; clip < videosData.size(); ++clip) {
        const auto& data = videosData[clip];
        if (!data || data->skipActionsStreamProcessing || !data->actionsStream())
            continue;
        // Commands without a path share numbers only within their clip; those with a path share
        // them across clips. By path alone, a first clip with x, no path, x gets 1, 2, 1, and a
        // second with x, no path gets 1, 3.
        std::map<RemappingKey, std::string> own;
        for (const Command& original : data->actionsStream()->commands()) {
            cancellation.step();
            Command first = original->copy();
            // A hash-like identifier is parked in internalHashString, which keeps the command out
            // of the numbering; the last pass puts it back.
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
    // Spans all clips, so that a number shared between clips also ends up as the same random
    // string.
    std::map<std::string, std::string> random;
    for (auto& list : lists) {
        for (const Command& command : list) {
            cancellation.step();
            if (!command->internalHashString && !command->viewIdentifier().empty()) {
                auto& fresh = random[command->viewIdentifier()];
                // operator[] adds an empty string for a number not met before, so empty means
                // nothing is drawn yet.
                if (fresh.empty())
                    fresh = ZVKRandomMD5String();
                command->internalHashString = fresh;
            }
        }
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
Commands collectedCommands(const _ZVKActionsStreamOptimizer::VideoDatas& videosData, const std::vector<Commands>& lists,
    CombineCancellation& cancellation)
{
    Commands combined;
    for (std::size_t clip = 0; clip < videosData.size(); ++clip) {
        const auto& data = videosData[clip];
        if (!data || lists[clip].empty())
            continue;
        const auto ranges = _ZVKActionsStreamOptimizer::_nonEmptyTimeRangesWithVideoData(*data);
        double total = 0;
        for (const auto& range : ranges)
            total += range.second;
        double before = 0; // the kept time ahead of range i
        // The increment adds the length of the range just done before i moves on. With ranges of 3
        // s from 2 and 4 s from 10, total is 7 and before is 0, then 3, so clip time 11 becomes 11
        // - 10 + 3 = 4 on the way to composition time.
        for (std::size_t i = 0; i < ranges.size(); before += ranges[i].second, ++i) {
            const double start = ranges[i].first;
            const double end = start + ranges[i].second;
            const auto at = [&](double clipTime) {
                return float(
                    _ZVKActionsStreamOptimizer::_compositionTimeWithClipTime(clipTime - start + before, total, *data));
            };
            // Ordered by id: the items opened and closed at the cut come in that order. The ids are
            // those of the clip's commands.
            std::map<std::string_view, Command> openBefore;
            std::map<std::string_view, Command> openAtEnd;
            // Each range reads the clip's commands from the beginning again, because what is on
            // screen at its start follows from everything earlier.
            for (const Command& command : lists[clip]) {
                cancellation.step();
                const double time = command->time;
                const std::string_view view = command->viewIdentifierView();
                if (time < start) {
                    if (isClose(command)) {
                        openBefore.erase(view);
                        openAtEnd.erase(view);
                    } else {
                        // The latest command replaces earlier ones, so the create added at the cut
                        // carries the item's newest state rather than that of its first create.
                        openBefore[view] = command;
                        openAtEnd[view] = command;
                    }
                    continue;
                }
                // Stopping here relies on the clip's commands being in time order. A command
                // exactly at start or end counts as inside the range.
                if (time > end)
                    break;
                // Copied because the original is still needed with its clip time, for later ranges
                // and for openAtEnd.
                Command moved = command->copy();
                moved->time = at(time);
                combined.push_back(moved);
                if (isClose(command))
                    openAtEnd.erase(view);
                else
                    openAtEnd[view] = command;
            }
            // These creates are appended after the range's own commands although their time is
            // earlier; the caller sorts later. An item on screen across a cut is closed at the end
            // of one range and opened at the start of the next, both at the same composition time
            // (3 in the example above), which is what rejoinExactly looks for.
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

// Where a command's item and time are looked up exactly: times compare as numbers (both zeros
// alike), ids through the keyed hash. The ids are those of commands the list holds meanwhile.
struct ItemAtTime {
    std::string_view view;
    float time;
    bool operator==(const ItemAtTime& other) const { return time == other.time && view == other.view; }
    struct Hash {
        std::size_t operator()(const ItemAtTime& key) const
        {
            return KeyedHash::bytes(key.view.data(), key.view.size(), KeyedHash::wordOf(key.time));
        }
    };
};

// Each create, in list order, takes the first close of its item at exactly its time that no
// create took before it (manually added commands first); both become moves.
void rejoinExactly(Commands& list, CombineCancellation& cancellation)
{
    // Both groups keep their inner order, but the list is no longer in time order afterwards, so
    // the sort has to follow this step. The positions recorded below also require that the
    // partition comes first.
    std::stable_partition(list.begin(), list.end(), [](const Command& c) { return c->internalIsManuallyAdded; });
    // A time that is no number equals none, so such a close is never taken.
    struct Closes {
        std::vector<std::size_t> at;
        std::size_t taken = 0;
    };
    std::unordered_map<ItemAtTime, Closes, ItemAtTime::Hash> closes;
    for (std::size_t i = 0; i < list.size(); ++i) {
        cancellation.step();
        if (isClose(list[i]) && !std::isnan(list[i]->time))
            closes[{ list[i]->viewIdentifierView(), list[i]->time }].at.push_back(i);
    }
    std::vector<bool> used(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
        cancellation.step();
        if (!isCreate(list[i]))
            continue;
        const auto found = closes.find({ list[i]->viewIdentifierView(), list[i]->time });
        // taken counts the closes already used. With closes at positions 1 and 6 for one item and
        // time, the first create takes 1, the second takes 6, and a third finds none left and
        // stays a create.
        if (found == closes.end() || found->second.taken == found->second.at.size())
            continue;
        used[i] = true;
        used[found->second.at[found->second.taken++]] = true;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        if (used[i])
            list[i]->commandType = ZVKActionsStreamCommandTypeMove;
}

// A create or close of an item at a time one kept already has is dropped.
void removeDuplicates(Commands& list, CombineCancellation& cancellation)
{
    struct Kept {
        ItemAtTime item;
        unsigned type;
        // The type is part of the key, so a create and a close of one item at the same time both
        // stay.
        bool operator==(const Kept& other) const { return type == other.type && item == other.item; }
    };
    struct Hash {
        std::size_t operator()(const Kept& key) const { return ItemAtTime::Hash {}(key.item) ^ key.type; }
    };
    std::unordered_set<Kept, Hash> kept;
    std::erase_if(list, [&](const Command& command) {
        cancellation.step();
        if ((!isCreate(command) && !isClose(command)) || std::isnan(command->time))
            return false;
        // insert fails for an entry already present, so the first in list order survives. The
        // set's views belong only to commands that stay in the list, since a dropped command is
        // never inserted.
        return !kept.insert({ { command->viewIdentifierView(), command->time }, command->commandType }).second;
    });
}

// Where an item is closed and created again (or created and closed) within 0.1 s, over a run of
// such pairs: its creates in the run's span become moves and its other commands there go.
void rejoinNearby(Commands& list, CombineCancellation& cancellation)
{
    // Each item's commands, and its creates and closes, by position.
    struct Item {
        std::vector<std::size_t> all;
        std::vector<std::size_t> ends;
    };
    // Positions are gathered in list order, so both vectors of an item ascend, which the binary
    // search and the span walk below rely on.
    std::unordered_map<std::string_view, Item, KeyedHash> items;
    for (std::size_t i = 0; i < list.size(); ++i) {
        cancellation.step();
        Item& item = items[list[i]->viewIdentifierView()];
        item.all.push_back(i);
        if (isCreate(list[i]) || isClose(list[i]))
            item.ends.push_back(i);
    }
    // Commands are only marked here and taken out at the end, so that the recorded positions stay
    // valid.
    std::vector<bool> removed(list.size(), false);
    // Items are independent: what one changes, another never looks at.
    for (const auto& entry : items) {
        const Item& item = entry.second;
        const std::vector<std::size_t>& indexes = item.ends;
        std::vector<std::size_t> run;
        // Runs of an item come in ascending order and never overlap, so next only moves forward
        // and each position is handled at most once.
        auto next = item.all.begin();
        const auto finish = [&] {
            if (run.size() >= 2) {
                next = std::lower_bound(next, item.all.end(), run.front());
                for (; next != item.all.end() && *next <= run.back(); ++next) {
                    cancellation.step();
                    // The span covers everything of the item between the run's first and last
                    // position, so moves lying between its creates and closes are removed too.
                    if (isCreate(list[*next]))
                        list[*next]->commandType = ZVKActionsStreamCommandTypeMove;
                    else
                        removed[*next] = true;
                }
            }
            run.clear();
        };
        for (std::size_t k = 0; k + 1 < indexes.size(); ++k) {
            cancellation.step();
            const Command& a = list[indexes[k]];
            const Command& b = list[indexes[k + 1]];
            const bool closeAndCreate = (isClose(a) && isCreate(b)) || (isCreate(a) && isClose(b));
            // For a close at 1.00, create at 1.05, close at 1.12 and create at 1.30, the gaps 0.05
            // and 0.07 make a run of the first three. The create at 1.05 becomes a move, both
            // closes go, and the create at 1.30 stays. A time that is no number fails the
            // comparison and ends the run.
            if (closeAndCreate && std::fabs(double(a->time) - double(b->time)) < 0.1) {
                if (run.empty() || run.back() != indexes[k])
                    run.push_back(indexes[k]);
                run.push_back(indexes[k + 1]);
            } else {
                // finish changes nothing past the run's last position, so the second command of
                // this failed pair still has its own type when it is examined as the first of the
                // next pair.
                finish();
            }
        }
        // A run that reaches the item's last pair has not been finished inside the loop.
        finish();
    }
    Commands kept;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!removed[i])
            kept.push_back(std::move(list[i]));
    list = std::move(kept);
}

void removeOrphans(Commands& list, CombineCancellation& cancellation)
{
    // Only creates are kept for their id, and creates always stay: the ids outlive the set.
    std::unordered_set<std::string_view, KeyedHash> open;
    // Needs the list in time order. Of move, create, move, close, move for one item, the first and
    // last go. An item created and closed just once within 0.1 s disappears here too: rejoinNearby
    // made its create a move and took its close away, so nothing opens it.
    std::erase_if(list, [&](const Command& command) {
        cancellation.step();
        const std::string_view view = command->viewIdentifierView();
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

void insertNavigations(Commands& list, CombineCancellation& cancellation)
{
    std::unordered_map<std::string_view, std::string, KeyedHash> lastPath;
    Commands result;
    for (const Command& command : list) {
        cancellation.step();
        if (command->contentType == ZVKActionsStreamContentTypeHtml) {
            const std::string_view view = command->viewIdentifierView();
            const auto type = command->commandType;
            const auto last = lastPath.find(view);
            // For an HTML item created with page a and then moved with page b, a navigate to b
            // goes in ahead of the move, copied from it and so at the same time. A missing path
            // also counts as different from a known one.
            if (type != ZVKActionsStreamCommandTypeCreate && type != ZVKActionsStreamCommandTypeNavigate
                && type != ZVKActionsStreamCommandTypeClose && last != lastPath.end()
                && command->resourceFullPath != last->second) {
                Command navigate = command->copy();
                navigate->commandType = ZVKActionsStreamCommandTypeNavigate;
                result.push_back(navigate);
            }
            // After a command without a path nothing is known to compare with, so the next one
            // that has a path brings no navigate.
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
    // No stream gives nullopt, whereas a stream from which nothing was removed gives an empty
    // list.
    if (!stream)
        return std::nullopt;
    Commands removed;
    ActionsCommandSet held;
    // Removed commands equal to nothing (a transform that is no number) stay in the stream, where
    // the high-frequency filter may write a kept command's transform into them: filed once equal.
    Commands unequal;
    const auto add = [&](const Commands& some) {
        // Runs ahead of each batch: a command that has meanwhile become equal to itself enters
        // held, so an equal one in this batch or later is not reported twice.
        std::erase_if(unequal, [&](const Command& command) {
            if (!(*command == *command))
                return false;
            held.insert(*command);
            return true;
        });
        for (const Command& command : some) {
            if (!held.insert(*command))
                continue;
            removed.push_back(command);
            if (!(*command == *command))
                unequal.push_back(command);
        }
    };
    add(stream->deleteCommandsBeyondOpenedRange());
    add(stream->deleteCommandsWithSmallLifeTime(0.1f));
    add(stream->deleteCommandsWithHighFrequencyMinInterval(0.01f));
    if (timeRange)
        add(stream->deleteCommandsBeyondTimeRange(timeRange));
    // The batches were appended filter by filter, so the joined list is not yet in order.
    ZVKActionsStreamCommand::sortCommands(removed);
    return removed;
}

void _ZVKActionsStreamOptimizer::combinedActionStreamForVideosData(const VideoDatas& videosData,
    std::int64_t actionsStreamVersion, bool twoFieldsRemapping, const Completion& completion,
    std::function<bool()> isCancelled)
{
    // Failures reach the caller through the same completion as success, with a null stream and an
    // error; a missing completion is allowed.
    const auto fail = [&](std::int64_t code, std::string text) {
        if (completion)
            completion(nullptr, {}, {},
                std::make_shared<const ZVKError>(kZVKActionsStreamOptimizerErrorDomain, code, std::move(text)));
    };
    // A version the stream has no name for could not be written, nor read back as itself.
    if (actionsStreamVersion < ZVKActionsStreamVersionDefault || actionsStreamVersion > ZVKActionsStreamVersion1_4)
        return fail(kZVKActionsStreamOptimizerErrorUnknownVersion,
            "Unknown actions stream version " + std::to_string(actionsStreamVersion));
    // A request of -1 is stored as 0; other accepted versions go through unchanged.
    const int version = actionsStreamVersion == -1 ? 0 : int(actionsStreamVersion);
    // One counter serves all stages by reference, so steps from many short lists still add up to
    // the next question.
    CombineCancellation cancellation(std::move(isCancelled));
    ZVKActionsStreamRef stream;
    Tracks tracks;
    try {
        Commands list = collectedCommands(
            videosData, remappedCommands(videosData, twoFieldsRemapping, cancellation), cancellation);
        // This runs ahead of the sort because it wants manually added commands first, while the
        // steps after the sort need time order. Orphans are removed after rejoinNearby, which can
        // turn an item's only create into a move, and navigations come last so that they are based
        // on the final types.
        rejoinExactly(list, cancellation);
        ZVKActionsStreamCommand::sortCommands(list);
        removeDuplicates(list, cancellation);
        rejoinNearby(list, cancellation);
        removeOrphans(list, cancellation);
        insertNavigations(list, cancellation);
        stream = std::make_shared<ZVKActionsStream>(version);
        stream->pushCommandsFromArray(list);
        tracks = _combinedTracks(videosData, cancellation);
    } catch (const CombineCancellation::Cancelled&) {
        // What was combined so far is discarded; the completion gets only the error.
        return fail(kZVKActionsStreamOptimizerErrorCancelled, "Combining cancelled");
    }
    // Called outside the try, so that an exception from the completion can't be taken for a
    // cancellation and lead to a second call.
    if (completion)
        completion(stream, tracks, stream->resourcesPaths(), nullptr);
}
