#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"
#include "OrbiskCorvex/output/utilities/ZVKTimeRange.h"
#include "platform/core/geometry/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Counts of the create commands of a stream.
struct ZVKActionsStreamStatistic {
    std::int32_t widgetCount = 0;
    std::int32_t imageCount = 0;
    std::int32_t webPageCount = 0;
    std::int32_t videoCount = 0;
    std::int32_t documentLinkCount = 0;
    friend bool operator==(const ZVKActionsStreamStatistic&, const ZVKActionsStreamStatistic&) = default;
};

class ZVKActionsStream;
using ZVKActionsStreamRef = std::shared_ptr<ZVKActionsStream>;
using ZVKActionsStreamCommandList = std::vector<ZVKActionsStreamCommandRef>;
using ZVKIndexSet = std::set<std::size_t>;

// The timed list of what happened over a recording, in the versioned "actions.xml" form. A plain
// value confined to one thread at a time.
class ZVK_EXPORT ZVKActionsStream {
public:
    // -1 is stored as 0. The video size is kept only for version 0 ("1.0").
    explicit ZVKActionsStream(int version);
    ZVKActionsStream(int version, platform::Size videoSize, ZVKActionsStreamCommandList commands);

    // The live list, not a copy.
    ZVKActionsStreamCommandList& commands() { return m_commands; }
    const ZVKActionsStreamCommandList& commands() const { return m_commands; }
    int version() const { return m_version; }
    platform::Size videoSize() const { return m_videoSize; }
    void setVideoSize(platform::Size size) { m_videoSize = size; }

    // Deep: every command is copied.
    ZVKActionsStreamRef copy() const;
    bool isEqualToActionsStream(const ZVKActionsStream& other) const;
    bool operator==(const ZVKActionsStream& other) const { return isEqualToActionsStream(other); }
    std::size_t hash() const;

    void pushCommand(const ZVKActionsStreamCommandRef& command);
    void pushCommandsFromArray(const ZVKActionsStreamCommandList& commands);
    // Every command equal to it.
    void removeCommand(const ZVKActionsStreamCommandRef& command);
    void removeCommands(const ZVKActionsStreamCommandList& commands);
    void removeCommandAtIndex(std::int32_t index);
    void removeCommandAtIndexes(const ZVKIndexSet& indexes);
    bool hasWexas() const { return !m_commands.empty(); }
    std::string description() const;

    // "1.0" -> 0, "1.3" -> 1, "1.4" -> 2, anything else 0.
    static int versionFromString(const std::optional<std::string>& text);
    static std::optional<std::string> versionString(int version);
    std::optional<std::string> versionAsString() const { return versionString(m_version); }

    // Sorts the stream's own list, then writes it.
    std::string serializeToString();
    // Null when the text is not an actions stream.
    static ZVKActionsStreamRef deserializeFromActionsStreamString(
        const std::string& text, const std::optional<std::string>& baseDirectory);

    // Selections: class forms take any list and leave it unchanged.
    static ZVKIndexSet indexesOfCommandsBeyondOpenedRange(const ZVKActionsStreamCommandList& commands);
    ZVKIndexSet indexesOfCommandsBeyondOpenedRange() const { return indexesOfCommandsBeyondOpenedRange(m_commands); }
    static ZVKIndexSet indexesOfCommands(const ZVKActionsStreamCommandList& commands, const ZVKTimeRangeRef& range);
    ZVKIndexSet indexesOfCommandsInTimeRange(const ZVKTimeRangeRef& range) const
    {
        return indexesOfCommands(m_commands, range);
    }
    static ZVKIndexSet indexesOfHighFrequencyCommands(
        const ZVKActionsStreamCommandList& commands, float minInterval, bool keepLatestTransform = false);
    ZVKIndexSet indexesOfHighFrequencyCommandsWithMinInterval(float minInterval) const
    {
        return indexesOfHighFrequencyCommands(m_commands, minInterval);
    }
    static ZVKIndexSet indexesOfCreateAndNotClosedCommands(const ZVKActionsStreamCommandList& commands);
    ZVKIndexSet indexesOfCreateAndNotClosedCommands() const { return indexesOfCreateAndNotClosedCommands(m_commands); }
    static ZVKIndexSet indexesOfMultyCreateCommands(const ZVKActionsStreamCommandList& commands);
    ZVKIndexSet indexesOfMultyCreateCommands() const { return indexesOfMultyCreateCommands(m_commands); }
    // Identifier -> its commands in order; no filter (or an empty one) passes every type.
    static std::map<std::string, ZVKActionsStreamCommandList> commandsByIdentifierMutableMapWithCommands(
        const ZVKActionsStreamCommandList& commands, const std::optional<std::set<unsigned>>& filterTypes);
    std::map<std::string, ZVKActionsStreamCommandList> commandsByIdentifierMapWtihFilterTypes(
        const std::optional<std::set<unsigned>>& filterTypes) const
    {
        return commandsByIdentifierMutableMapWithCommands(m_commands, filterTypes);
    }

    // Deletions return what they deleted.
    ZVKActionsStreamCommandList deleteCommandsBeyondOpenedRange();
    ZVKActionsStreamCommandList deleteCommandsBeyondTimeRange(const ZVKTimeRangeRef& range);
    ZVKActionsStreamCommandList deleteCommandsWithHighFrequencyMinInterval(float minInterval);
    static ZVKActionsStreamCommandList deleteCommandsInCommands(
        ZVKActionsStreamCommandList& commands, float minLifetime);
    ZVKActionsStreamCommandList deleteCommandsWithSmallLifeTime(float minLifetime)
    {
        return deleteCommandsInCommands(m_commands, minLifetime);
    }

    // Resource and thumbnail paths in use, and the file names among them.
    static std::set<std::string> resourcesPathsForCommands(const ZVKActionsStreamCommandList& commands);
    std::set<std::string> resourcesPaths() const { return resourcesPathsForCommands(m_commands); }
    static std::set<std::string> filesResourcesNamesForCommands(const ZVKActionsStreamCommandList& commands);
    std::set<std::string> filesResourcesNames() const { return filesResourcesNamesForCommands(m_commands); }
    ZVKActionsStreamStatistic actionsStreamStatistic() const;

private:
    ZVKActionsStreamCommandList removeIndexes(const ZVKIndexSet& indexes);

    ZVKActionsStreamCommandList m_commands;
    int m_version = 0;
    platform::Size m_videoSize;
};
