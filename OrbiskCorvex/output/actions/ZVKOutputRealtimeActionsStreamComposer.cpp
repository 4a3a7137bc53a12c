#include "ZVKOutputRealtimeActionsStreamComposer.h"

#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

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
    : m_internalActionsStream(
        std::make_shared<ZVKActionsStream>(actionsStreamVersion, outputVideoSize, ZVKActionsStreamCommandList {}))
    , m_actionsStreamVersion(actionsStreamVersion == ZVKActionsStreamVersionDefault ? 0 : actionsStreamVersion)
    , m_outputVideoSize(outputVideoSize)
{
    m_checkerDelegate = std::make_shared<CheckerDelegate>(this);
}

ZVKActionsStreamCommandRef ZVKOutputRealtimeActionsStreamComposer::superForIdentifier(
    const std::string& identifier) const
{
    for (const auto& command : m_activeSupers) {
        if (command->viewIdentifier() == identifier)
            return command;
    }
    return nullptr;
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
    auto& commands = m_internalActionsStream->commands();
    if (std::any_of(commands.begin(), commands.end(), [&](const auto& c) { return *c == *command; }))
        return false;
    const std::string id = command->viewIdentifier();
    if (command->commandType == ZVKActionsStreamCommandTypeClose) {
        m_openedWexasParams.erase(id);
        std::erase(m_openedWexasList, id);
    } else {
        if (std::find(m_openedWexasList.begin(), m_openedWexasList.end(), id) == m_openedWexasList.end())
            m_openedWexasList.push_back(id);
        m_openedWexasParams[id] = command;
        if (command->commandType == ZVKActionsStreamCommandTypeBringToFront) {
            std::erase(m_openedWexasList, id);
            m_openedWexasList.push_back(id);
        }
    }
    if (auto existing = superForIdentifier(id)) {
        auto at = std::find(m_activeSupers.begin(), m_activeSupers.end(), existing);
        if (command->commandType == ZVKActionsStreamCommandTypeClose) {
            m_activeSupers.erase(at);
        } else if (command->commandType == ZVKActionsStreamCommandTypeBringToFront) {
            m_activeSupers.erase(at);
            m_activeSupers.push_back(existing);
        } else {
            *at = command;
        }
    } else if (command->commandType == ZVKActionsStreamCommandTypeCreate) {
        m_activeSupers.push_back(command);
    }
    m_internalActionsStream->pushCommand(command);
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
        for (const auto& command : m_activeSupers) {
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
    for (const auto& id : m_openedWexasList) {
        auto found = m_openedWexasParams.find(id);
        if (found == m_openedWexasParams.end())
            continue;
        auto recreated = found->second->copy();
        recreated->time = 0;
        recreated->commandType = ZVKActionsStreamCommandTypeCreate;
        next->pushCommand(recreated);
    }
    m_internalActionsStream = next;
}

void ZVKOutputRealtimeActionsStreamComposer::reset()
{
    std::lock_guard guard(m_lock);
    m_internalActionsStream
        = std::make_shared<ZVKActionsStream>(m_actionsStreamVersion, m_outputVideoSize, ZVKActionsStreamCommandList {});
    m_openedWexasParams.clear();
    m_openedWexasList.clear();
    m_activeSupers.clear();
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
    for (const auto& command : m_activeSupers) {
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
    return m_openedWexasList;
}

ZVKActionsStreamCommandList ZVKOutputRealtimeActionsStreamComposer::activeSupers() const
{
    std::lock_guard guard(m_lock);
    return m_activeSupers;
}
