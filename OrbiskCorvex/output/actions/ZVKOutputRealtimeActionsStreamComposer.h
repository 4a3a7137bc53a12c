#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStream.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamURLPropertiesChecker.h"
#include "platform/core/geometry/Geometry.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Builds a recording clip's actions stream as commands arrive, keeps the open overlay items in
// stacking order, and starts the next clip's stream with the items still open re-created at 0.
// The stream keeps its own copy of each command as it was pushed: a command the host (or another
// output's time stamp) changes afterwards changes nothing recorded, and the same object pushed
// again is the command recorded before, taken as it is now. Every web page it sees is probed once
// and the findings written into its commands, and into the objects pushed for them. Calls come from
// the output's caller (the main thread, where probes report); a lock keeps them consistent.
class ZVK_EXPORT ZVKOutputRealtimeActionsStreamComposer {
public:
    ZVKOutputRealtimeActionsStreamComposer(platform::Size outputVideoSize, int actionsStreamVersion);
    ~ZVKOutputRealtimeActionsStreamComposer();

    void pushCommand(const ZVKActionsStreamCommandRef& command);
    ZVKActionsStreamRef fullActionsStreamCopy() const;
    void resetToContainOnlyOpenedItems();
    void reset();
    std::set<std::string> resourcesPathsForCurrentlyOpenedItems() const;
    static std::string serializationFormat() { return "xml"; }
    // <?xml version="1.0"?><layout time=".." version=".."> with one wexa element per open item.
    std::string serializedStringForCurrentlyOpenedItemsAtTime(float time) const;
    // "1", "2", ... within the process.
    static std::string generateIdentifier();
    static std::string generateMD5Identifier();

    int actionsStreamVersion() const { return m_actionsStreamVersion; }
    platform::Size outputVideoSize() const { return m_outputVideoSize; }
    void setActionsStreamURLPropertiesDidUpdateBlock(std::function<void()> block);
    // Open items by identifier, in stacking order (tests, snapshots).
    std::vector<std::string> openedWexasList() const;
    ZVKActionsStreamCommandList activeSupers() const;
    // Pages whose probe has not answered yet (tests).
    std::size_t runningPageChecks() const;

private:
    struct Index;
    class CheckerDelegate;

    // The bookkeeping of one push: the stream's new command, or null when it held one equal to it.
    ZVKActionsStreamCommandRef record(const ZVKActionsStreamCommandRef& command);
    // A probe's findings for a page (its resource text): written into every command showing it.
    void applyURLProperties(const std::string& resource, unsigned properties);
    // After a new stream: the commands each running probe is to answer are those showing its page.
    void awaitFindingsAgain();

    mutable std::recursive_mutex m_lock;
    // The open items and the supers in stacking order, the stream's commands by value and by the
    // objects pushed for them, and the pages' probes: each found in constant time, so that a long
    // recording costs each push about the same.
    std::unique_ptr<Index> m_index;
    std::map<std::string, ZVKActionsStreamCommandRef> m_openedWexasParams;
    ZVKActionsStreamRef m_internalActionsStream;
    int m_actionsStreamVersion;
    std::function<void()> m_actionsStreamURLPropertiesDidUpdateBlock;
    platform::Size m_outputVideoSize;
};
