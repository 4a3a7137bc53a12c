#include "ZVKOutputRealtimeActionsStreamComposer.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ActionsCommandSet.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <unordered_map>
#include <unordered_set>

namespace {

// A list in stacking order, with the place of each identifier in it.
template <typename T> struct StackingOrder {
    std::list<T> list;
    std::unordered_map<std::string, typename std::list<T>::iterator, KeyedHash> places;

    T* find(const std::string& id)
    {
        const auto found = places.find(id);
        return found == places.end() ? nullptr : &*found->second;
    }
    void pushBack(const std::string& id, T value) { places[id] = list.insert(list.end(), std::move(value)); }
    void erase(const std::string& id)
    {
        if (const auto found = places.find(id); found != places.end()) {
            list.erase(found->second);
            places.erase(found);
        }
    }
    void moveToBack(const std::string& id)
    {
        if (const auto found = places.find(id); found != places.end())
            list.splice(list.end(), list, found->second);
    }
    void clear()
    {
        list.clear();
        places.clear();
    }
};

} // namespace

struct ZVKOutputRealtimeActionsStreamComposer::Index {
    StackingOrder<std::string> opened;
    StackingOrder<ZVKActionsStreamCommandRef> supers;
    ActionsCommandSet commands;
    // The stream's command objects: one pushed again is held already, whatever it became since
    // (the local output sets the time of what it pushes), and is filed again as it is now.
    std::unordered_set<const ZVKActionsStreamCommand*> objects;

    bool holds(const ZVKActionsStreamCommandRef& command)
    {
        if (objects.contains(command.get()) && *command == *command) {
            commands.refile(*command);
            return true;
        }
        return commands.contains(*command);
    }
    void add(const ZVKActionsStreamCommandRef& command)
    {
        commands.insert(*command);
        objects.insert(command.get());
    }
    void holdOnly(const ZVKActionsStream& stream)
    {
        commands.clear();
        objects.clear();
        for (const auto& command : stream.commands())
            add(command);
    }
};

// Hands probe reports to the composer that owns it (and its checkers).
class ZVKOutputRealtimeActionsStreamComposer::CheckerDelegate : public ZVKActionsStreamURLPropertiesCheckerDelegate {
public:
    explicit CheckerDelegate(ZVKOutputRealtimeActionsStreamComposer* composer)
        : m_composer(composer)
    {
    }
    void actionsStreamURLPropertiesCheckerUrlAccessProperties(
        ZVKActionsStreamURLPropertiesChecker* checker, unsigned properties) override
    {
        m_composer->applyURLProperties(checker->url(), properties);
    }

private:
    ZVKOutputRealtimeActionsStreamComposer* m_composer;
};

ZVKOutputRealtimeActionsStreamComposer::~ZVKOutputRealtimeActionsStreamComposer() = default;

ZVKOutputRealtimeActionsStreamComposer::ZVKOutputRealtimeActionsStreamComposer(
    platform::Size outputVideoSize, int actionsStreamVersion)
    : m_index(std::make_unique<Index>())
    , m_internalActionsStream(
          std::make_shared<ZVKActionsStream>(actionsStreamVersion, outputVideoSize, ZVKActionsStreamCommandList {}))
    , m_actionsStreamVersion(actionsStreamVersion == ZVKActionsStreamVersionDefault ? 0 : actionsStreamVersion)
    , m_outputVideoSize(outputVideoSize)
{
    m_checkerDelegate = std::make_shared<CheckerDelegate>(this);
}

void ZVKOutputRealtimeActionsStreamComposer::pushCommand(const ZVKActionsStreamCommandRef& command)
{
    if (!command)
        return;
    std::shared_ptr<ZVKActionsStreamURLPropertiesChecker> checker;
    {
        std::lock_guard guard(m_lock);
        if (!record(command))
            return;
        const std::string resource = command->resourceFullPath.value_or(std::string());
        if (!resource.empty() && command->contentType == ZVKActionsStreamContentTypeHtml
            && !m_checkersDictionary.contains(resource)) {
            checker = ZVKActionsStreamURLPropertiesChecker::create(
                ZVKActionsStreamCommand::isResourceWithUrlScheme(resource) ? resource : "file://" + resource);
            checker->setDelegate(m_checkerDelegate);
            m_checkersDictionary[resource] = checker;
        }
    }
    // Outside the lock: a known answer comes back within this call.
    if (checker)
        checker->executeCheck();
}

bool ZVKOutputRealtimeActionsStreamComposer::record(const ZVKActionsStreamCommandRef& command)
{
    if (m_index->holds(command))
        return false;
    const std::string id = command->viewIdentifier();
    auto& opened = m_index->opened;
    if (command->commandType == ZVKActionsStreamCommandTypeClose) {
        m_openedWexasParams.erase(id);
        opened.erase(id);
    } else {
        if (!opened.find(id))
            opened.pushBack(id, id);
        m_openedWexasParams[id] = command;
        if (command->commandType == ZVKActionsStreamCommandTypeBringToFront)
            opened.moveToBack(id);
    }
    auto& supers = m_index->supers;
    if (ZVKActionsStreamCommandRef* existing = supers.find(id)) {
        if (command->commandType == ZVKActionsStreamCommandTypeClose)
            supers.erase(id);
        else if (command->commandType == ZVKActionsStreamCommandTypeBringToFront)
            supers.moveToBack(id);
        else
            *existing = command;
    } else if (command->commandType == ZVKActionsStreamCommandTypeCreate) {
        supers.pushBack(id, command);
    }
    m_internalActionsStream->pushCommand(command);
    m_index->add(command);
    return true;
}

void ZVKOutputRealtimeActionsStreamComposer::applyURLProperties(const std::string& resource, unsigned properties)
{
    std::function<void()> updated;
    {
        std::lock_guard guard(m_lock);
        m_checkersDictionary.erase(resource);
        for (const auto& command : m_internalActionsStream->commands()) {
            if (command->resourceFullPath == resource)
                command->urlProperties = properties;
        }
        for (const auto& command : m_index->supers.list) {
            if (command->resourceFullPath == resource)
                command->urlProperties = properties;
        }
        updated = m_actionsStreamURLPropertiesDidUpdateBlock;
    }
    if (updated)
        updated();
}

ZVKActionsStreamRef ZVKOutputRealtimeActionsStreamComposer::fullActionsStreamCopy() const
{
    std::lock_guard guard(m_lock);
    return m_internalActionsStream->copy();
}

void ZVKOutputRealtimeActionsStreamComposer::resetToContainOnlyOpenedItems()
{
    std::lock_guard guard(m_lock);
    auto next
        = std::make_shared<ZVKActionsStream>(m_actionsStreamVersion, m_outputVideoSize, ZVKActionsStreamCommandList {});
    for (const auto& id : m_index->opened.list) {
        auto found = m_openedWexasParams.find(id);
        if (found == m_openedWexasParams.end())
            continue;
        auto recreated = found->second->copy();
        recreated->time = 0;
        recreated->commandType = ZVKActionsStreamCommandTypeCreate;
        next->pushCommand(recreated);
    }
    m_internalActionsStream = next;
    m_index->holdOnly(*next);
}

void ZVKOutputRealtimeActionsStreamComposer::reset()
{
    std::lock_guard guard(m_lock);
    m_internalActionsStream
        = std::make_shared<ZVKActionsStream>(m_actionsStreamVersion, m_outputVideoSize, ZVKActionsStreamCommandList {});
    m_openedWexasParams.clear();
    m_index->opened.clear();
    m_index->supers.clear();
    m_index->holdOnly(*m_internalActionsStream);
}

std::set<std::string> ZVKOutputRealtimeActionsStreamComposer::resourcesPathsForCurrentlyOpenedItems() const
{
    std::lock_guard guard(m_lock);
    ZVKActionsStreamCommandList latest;
    for (const auto& [id, command] : m_openedWexasParams)
        latest.push_back(command);
    return ZVKActionsStream::resourcesPathsForCommands(latest);
}

std::string ZVKOutputRealtimeActionsStreamComposer::serializedStringForCurrentlyOpenedItemsAtTime(float time) const
{
    std::lock_guard guard(m_lock);
    ZVKValue::Array wexas;
    for (const auto& command : m_index->supers.list) {
        ZVKDictionary serialized = command->serializeWithVersion(m_actionsStreamVersion);
        if (!serialized.empty())
            wexas.push_back(std::move(serialized));
    }
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%.2f", double(time));
    ZVKDictionary layout;
    layout.set(kZVKXMLAttributesKey,
        ZVKDictionary { { "time", std::string(timeText) },
            { "version", ZVKActionsStream::versionString(m_actionsStreamVersion).value_or(std::string()) } });
    if (!wexas.empty())
        layout.set("wexa", std::move(wexas));
    return "<?xml version=\"1.0\"?>" + ZVKInnerXMLWithCDATA(ZVKDictionary { { "layout", std::move(layout) } });
}

std::string ZVKOutputRealtimeActionsStreamComposer::generateIdentifier()
{
    static std::atomic<unsigned> counter { 0 };
    return std::to_string(++counter);
}

std::string ZVKOutputRealtimeActionsStreamComposer::generateMD5Identifier()
{
    return ZVKRandomMD5String();
}

void ZVKOutputRealtimeActionsStreamComposer::setActionsStreamURLPropertiesDidUpdateBlock(std::function<void()> block)
{
    std::lock_guard guard(m_lock);
    m_actionsStreamURLPropertiesDidUpdateBlock = std::move(block);
}

std::vector<std::string> ZVKOutputRealtimeActionsStreamComposer::openedWexasList() const
{
    std::lock_guard guard(m_lock);
    return { m_index->opened.list.begin(), m_index->opened.list.end() };
}

ZVKActionsStreamCommandList ZVKOutputRealtimeActionsStreamComposer::activeSupers() const
{
    std::lock_guard guard(m_lock);
    return { m_index->supers.list.begin(), m_index->supers.list.end() };
}
