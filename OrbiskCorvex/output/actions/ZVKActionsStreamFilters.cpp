// The selections, deletions, resource paths and counts of ZVKActionsStream.
#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ActionsCommandSet.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/actions/_ZVKActionsStreamCommandUUIDAndPathContainer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

bool isCreate(const ZVKActionsStreamCommand& c)
{
    return c.commandType == ZVKActionsStreamCommandTypeCreate;
}

bool isClose(const ZVKActionsStreamCommand& c)
{
    return c.commandType == ZVKActionsStreamCommandTypeClose;
}

} // namespace

// Selects the commands, other than creates and closes, that reach an item while it is not open.
// One pass keeps the set of open identifiers: for create A, close A, move A, the move at index 2
// is selected. A close without a create is not selected.
ZVKIndexSet ZVKActionsStream::indexesOfCommandsBeyondOpenedRange(const ZVKActionsStreamCommandList& commands)
{
    ZVKIndexSet selected;
    std::unordered_set<std::string, KeyedHash> open;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = *commands[i];
        if (isCreate(c))
            open.insert(c.viewIdentifier());
        else if (isClose(c))
            open.erase(c.viewIdentifier());
        else if (!open.contains(c.viewIdentifier()))
            selected.insert(i);
    }
    return selected;
}

ZVKIndexSet ZVKActionsStream::indexesOfCommands(
    const ZVKActionsStreamCommandList& commands, const ZVKTimeRangeRef& range)
{
    ZVKIndexSet selected;
    // Without a range nothing is selected, so a caller that inverts the result has to test for
    // null itself.
    if (!range)
        return selected;
    for (size_t i = 0; i < commands.size(); ++i) {
        // Both ends belong to the range: for 2 to 5, commands at exactly 2 and 5 are selected.
        if (commands[i]->time >= range->start() && commands[i]->time <= range->end())
            selected.insert(i);
    }
    return selected;
}

// Selects commands that repeat an item's last kept command too soon. The kept command is the
// item's anchor, and a repeat needs the same type, the same resource path and a gap below
// minInterval. Commands are expected in time order, since an earlier time gives a negative gap,
// which also counts as too short.
ZVKIndexSet ZVKActionsStream::indexesOfHighFrequencyCommands(
    const ZVKActionsStreamCommandList& commands, float minInterval, bool keepLatestTransform)
{
    ZVKIndexSet selected;
    std::unordered_map<std::string, ZVKActionsStreamCommandRef, KeyedHash> anchors;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        auto found = anchors.find(c->viewIdentifier());
        if (found != anchors.end()) {
            auto& anchor = found->second;
            // Both paths must be present, so commands without a resource path are never selected
            // here.
            if (anchor->commandType == c->commandType && anchor->resourceFullPath && c->resourceFullPath
                && *anchor->resourceFullPath == *c->resourceFullPath && c->time - anchor->time < minInterval) {
                selected.insert(i);
                if (keepLatestTransform) {
                    // This writes to the kept command itself, not to a copy, so the caller's list
                    // changes although it is passed as const. The anchor keeps its own time and
                    // takes over the state of the command about to be dropped.
                    anchor->transform = c->transform;
                    anchor->resourceFullPath = c->resourceFullPath;
                    anchor->thumbnailFullPath = c->thumbnailFullPath;
                    anchor->urlProperties = c->urlProperties;
                }
                continue;
            }
        }
        // Reached only by commands that are kept, so a dropped one never moves the anchor. With
        // minInterval 1 and repeats at 0, 0.6 and 1.2, the one at 0.6 is selected, while 1.2 is
        // measured from 0, stays and becomes the new anchor.
        anchors[c->viewIdentifier()] = c;
    }
    return selected;
}

ZVKIndexSet ZVKActionsStream::indexesOfCreateAndNotClosedCommands(const ZVKActionsStreamCommandList& commands)
{
    ZVKIndexSet selected;
    std::unordered_set<std::string, KeyedHash> open;
    std::unordered_map<std::string, size_t, KeyedHash> latestCreate;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = *commands[i];
        if (isCreate(c)) {
            selected.insert(i);
            open.insert(c.viewIdentifier());
            latestCreate[c.viewIdentifier()] = i;
        } else if (isClose(c)) {
            open.erase(c.viewIdentifier());
            if (auto found = latestCreate.find(c.viewIdentifier()); found != latestCreate.end()) {
                // A close takes back only the item's latest create. An earlier create of the same
                // identifier keeps its index in the result.
                selected.erase(found->second);
                latestCreate.erase(found);
            }
        }
    }
    return selected;
}

// Selects a create whose item is already open. For create A, create A, close A, create A only
// index 1 is selected, because the close lets the identifier be created again.
ZVKIndexSet ZVKActionsStream::indexesOfMultyCreateCommands(const ZVKActionsStreamCommandList& commands)
{
    ZVKIndexSet selected;
    std::unordered_set<std::string, KeyedHash> open;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = *commands[i];
        if (isCreate(c)) {
            if (open.contains(c.viewIdentifier()))
                selected.insert(i);
            open.insert(c.viewIdentifier());
        } else if (isClose(c)) {
            open.erase(c.viewIdentifier());
        }
    }
    return selected;
}

std::map<std::string, ZVKActionsStreamCommandList> ZVKActionsStream::commandsByIdentifierMutableMapWithCommands(
    const ZVKActionsStreamCommandList& commands, const std::optional<std::set<unsigned>>& filterTypes)
{
    std::map<std::string, ZVKActionsStreamCommandList> map;
    // A missing set and an empty set both mean no filter; an empty one does not reject everything.
    const bool filtering = filterTypes && !filterTypes->empty();
    for (const auto& c : commands) {
        if (filtering && !filterTypes->contains(c->commandType))
            continue;
        // Commands with an empty identifier are grouped too, under the empty key. Within a group
        // the order of the list is kept.
        map[c->viewIdentifier()].push_back(c);
    }
    return map;
}

ZVKActionsStreamCommandList ZVKActionsStream::deleteCommandsBeyondOpenedRange()
{
    return removeIndexes(indexesOfCommandsBeyondOpenedRange());
}

ZVKActionsStreamCommandList ZVKActionsStream::deleteCommandsBeyondTimeRange(const ZVKTimeRangeRef& range)
{
    // Has to come before the inversion below: a null range selects nothing as inside, so every
    // command would count as outside and be removed.
    if (!range)
        return {};
    const ZVKIndexSet inside = indexesOfCommandsInTimeRange(range);
    ZVKIndexSet outside;
    for (size_t i = 0; i < m_commands.size(); ++i) {
        if (!inside.contains(i))
            outside.insert(i);
    }
    return removeIndexes(outside);
}

ZVKActionsStreamCommandList ZVKActionsStream::deleteCommandsWithHighFrequencyMinInterval(float minInterval)
{
    // Passing true makes the selection update the kept commands before the others are removed, so
    // an item still ends a fast run of moves at its last transform.
    return removeIndexes(indexesOfHighFrequencyCommands(m_commands, minInterval, true));
}

// Removes short-lived items from the given list and returns what was picked, grouped by identifier
// in key order and not in stream order. An item still open at the end is left alone, as only a
// close can condemn the commands gathered for it.
ZVKActionsStreamCommandList ZVKActionsStream::deleteCommandsInCommands(
    ZVKActionsStreamCommandList& commands, float minLifetime)
{
    ZVKActionsStreamCommandList deleted;
    for (const auto& [identifier, itemCommands] : commandsByIdentifierMutableMapWithCommands(commands, std::nullopt)) {
        ZVKActionsStreamCommandList pending;
        ZVKActionsStreamCommandRef latestCreate;
        for (const auto& c : itemCommands) {
            if (isCreate(*c)) {
                latestCreate = c;
                pending.push_back(c);
            } else if (isClose(*c)) {
                if (latestCreate) {
                    pending.push_back(c);
                    // With minLifetime 1, a create at 10, a move at 10.2 and a close at 10.5 live
                    // for 0.5 and all three go. A lifetime of exactly 1 stays.
                    if (c->time - latestCreate->time < minLifetime)
                        deleted.insert(deleted.end(), pending.begin(), pending.end());
                }
                pending.clear();
            } else {
                pending.push_back(c);
            }
        }
    }
    // Every command equal to a deleted one goes, found by value in constant time.
    ActionsCommandSet doomed;
    for (const auto& c : deleted)
        doomed.insert(*c);
    // Erased only after the loop has gone through all items, so one pass over the list is enough
    // for all of them.
    std::erase_if(commands, [&](const ZVKActionsStreamCommandRef& c) { return doomed.contains(*c); });
    return deleted;
}

std::set<std::string> ZVKActionsStream::resourcesPathsForCommands(const ZVKActionsStreamCommandList& commands)
{
    std::set<std::string> paths;
    _ZVKActionsStreamCommandUUIDAndPathContainer container;
    for (const auto& c : commands) {
        container.addCompoundKey(_ZVKActionsStreamCommandUUIDAndPathCompoundKey(*c), c->time);
        // Thumbnails bypass the container, so each one that is not blank is in the result whatever
        // usedPaths returns. The set folds repeated paths into one.
        if (!ZVKIsBlank(c->thumbnailFullPath))
            paths.insert(*c->thumbnailFullPath);
    }
    for (const auto& used : container.usedPaths())
        paths.insert(used);
    return paths;
}

// Gives the last path component of each resource that is not a URL. Files of the same name in
// different folders share one entry.
std::set<std::string> ZVKActionsStream::filesResourcesNamesForCommands(const ZVKActionsStreamCommandList& commands)
{
    std::set<std::string> names;
    for (const auto& path : resourcesPathsForCommands(commands)) {
        if (ZVKActionsStreamCommand::isResourceWithUrlScheme(path))
            continue;
        std::string trimmedPath = path;
        // Trailing slashes go first, or the component after the last slash would be empty: "/a/b/"
        // becomes "/a/b" and gives "b". The size test stops at a lone "/", which then yields an
        // empty name and is left out.
        while (trimmedPath.size() > 1 && trimmedPath.back() == '/')
            trimmedPath.pop_back();
        const auto slash = trimmedPath.rfind('/');
        const std::string name = slash == std::string::npos ? trimmedPath : trimmedPath.substr(slash + 1);
        if (!name.empty() && name != "/")
            names.insert(name);
    }
    return names;
}

ZVKActionsStreamStatistic ZVKActionsStream::actionsStreamStatistic() const
{
    ZVKActionsStreamStatistic statistic;
    std::int32_t htmlPages = 0;
    for (const auto& c : m_commands) {
        // Only creates are counted, so moving or navigating an item does not count it again.
        if (!isCreate(*c))
            continue;
        if (c->widgetMode)
            ++statistic.widgetCount;
        switch (c->contentType) {
        case ZVKActionsStreamContentTypeImage:
            ++statistic.imageCount;
            break;
        case ZVKActionsStreamContentTypeVideo:
            ++statistic.videoCount;
            break;
        case ZVKActionsStreamContentTypeHtml:
            if (c->isCommandURLOrbiskReference())
                ++statistic.documentLinkCount;
            else
                ++htmlPages;
            break;
        default:
            break;
        }
    }
    // A widget with Html content was counted in htmlPages as well and is taken off here: five such
    // pages with two widgets among them leave three. This relies on widgets being Html creates
    // that are not document references.
    statistic.webPageCount = htmlPages - statistic.widgetCount;
    return statistic;
}
