/*
 * Records a clip's commands into a stream and keeps beside it which items are open, in what order,
 * and what is known of their pages. A push goes through record, which sorts out repeats and brings
 * the indexes up to date; a web page then takes a stored finding, joins a running probe or starts
 * one. Probe reports return through a delegate and are written into the waiting commands. A reset
 * replaces the stream and ties running probes to the commands that remain. The lock guards this
 * state, and the update callback runs after its release.
 */
#include "ZVKOutputRealtimeActionsStreamComposer.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ActionsCommandSet.h"
#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"
#include "OrbiskCorvex/output/xml/ZVKXMLWithCDATA.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <unordered_map>

namespace {

// A list in stacking order, with the place of each identifier in it.
template <typename T> struct StackingOrder {
    // List iterators stay valid when other elements are added, removed or moved, which is what
    // lets places keep them.
    std::list<T> list;
    std::unordered_map<std::string, typename std::list<T>::iterator, KeyedHash> places;

    T* find(const std::string& id)
    {
        const auto found = places.find(id);
        return found == places.end() ? nullptr : &*found->second;
    }
    // The identifier must not be in the list yet: a second push would leave the first element
    // without a place. Callers look with find first.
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

// A command recorded for an object pushed, and that object (which the host may still hold).
struct Recorded {
    ZVKActionsStreamCommandRef command;
    // Weak, so that recording does not keep the host's object alive, and so that a reused address
    // can be told from the old object.
    std::weak_ptr<ZVKActionsStreamCommand> pushed;

    void setURLProperties(unsigned properties) const
    {
        command->urlProperties = properties;
        if (const auto object = pushed.lock())
            object->urlProperties = properties;
    }
};

} // namespace

// Hands a page's probe report to the composer that owns it (and its checker).
class ZVKOutputRealtimeActionsStreamComposer::CheckerDelegate : public ZVKActionsStreamURLPropertiesCheckerDelegate {
public:
    CheckerDelegate(ZVKOutputRealtimeActionsStreamComposer* composer, std::string resource)
        : m_composer(composer)
        , m_resource(std::move(resource))
    {
    }
    void actionsStreamURLPropertiesCheckerUrlAccessProperties(
        ZVKActionsStreamURLPropertiesChecker*, unsigned properties) override
    {
        // By the page's own text: a local page's checker asks for its file URL.
        m_composer->applyURLProperties(m_resource, properties);
    }

private:
    // Not owning: the composer holds this delegate and the checker has only a weak reference to
    // it, so no report starts once the composer is gone.
    ZVKOutputRealtimeActionsStreamComposer* m_composer;
    std::string m_resource;
};

struct ZVKOutputRealtimeActionsStreamComposer::Index {
    // One page's probe until it answers, and the commands showing the page meanwhile.
    struct PageCheck {
        std::shared_ptr<ZVKActionsStreamURLPropertiesChecker> checker;
        std::shared_ptr<CheckerDelegate> delegate;
        std::vector<Recorded> awaiting;
    };

    StackingOrder<std::string> opened;
    StackingOrder<ZVKActionsStreamCommandRef> supers;
    ActionsCommandSet commands;
    // The stream's commands by the objects pushed for them, for one pushed again.
    std::unordered_map<const ZVKActionsStreamCommand*, Recorded> byPushed;
    std::unordered_map<std::string, PageCheck, KeyedHash> checkersDictionary;
    // What the probes that answered found, by page: a page is probed once.
    std::unordered_map<std::string, unsigned, KeyedHash> checkedPages;

    // Forgetting the pushed objects means that one pushed again after a reset is recorded anew,
    // unless an equal command is in the new stream.
    void holdOnly(const ZVKActionsStream& stream)
    {
        commands.clear();
        byPushed.clear();
        for (const auto& command : stream.commands())
            commands.insert(*command);
    }
};

ZVKOutputRealtimeActionsStreamComposer::~ZVKOutputRealtimeActionsStreamComposer() = default;

// The first stream gets the version as given; the streams of later resets and the serialized text
// get the member, in which the default is kept as 0.
ZVKOutputRealtimeActionsStreamComposer::ZVKOutputRealtimeActionsStreamComposer(
    platform::Size outputVideoSize, int actionsStreamVersion)
    : m_index(std::make_unique<Index>())
    , m_internalActionsStream(
          std::make_shared<ZVKActionsStream>(actionsStreamVersion, outputVideoSize, ZVKActionsStreamCommandList {}))
    , m_actionsStreamVersion(actionsStreamVersion == ZVKActionsStreamVersionDefault ? 0 : actionsStreamVersion)
    , m_outputVideoSize(outputVideoSize)
{
}

void ZVKOutputRealtimeActionsStreamComposer::pushCommand(const ZVKActionsStreamCommandRef& command)
{
    if (!command)
        return;
    // Holds the checker through executeCheck, since a report made within that call removes the
    // checker's entry from the index.
    std::shared_ptr<ZVKActionsStreamURLPropertiesChecker> checker;
    std::function<void()> updated;
    {
        std::lock_guard guard(m_lock);
        const auto recorded = record(command);
        if (!recorded)
            return;
        const std::string& resource = recorded->resourceFullPath.value_or(std::string());
        if (!resource.empty() && recorded->contentType == ZVKActionsStreamContentTypeHtml) {
            const Recorded page { recorded, command };
            auto& checks = m_index->checkersDictionary;
            if (const auto known = m_index->checkedPages.find(resource); known != m_index->checkedPages.end()) {
                page.setURLProperties(known->second);
                updated = m_actionsStreamURLPropertiesDidUpdateBlock;
            } else if (const auto running = checks.find(resource); running != checks.end()) {
                running->second.awaiting.push_back(page);
            } else {
                checker = ZVKActionsStreamURLPropertiesChecker::create(
                    ZVKActionsStreamCommand::isResourceWithUrlScheme(resource) ? resource : "file://" + resource);
                auto delegate = std::make_shared<CheckerDelegate>(this, resource);
                checker->setDelegate(delegate);
                // Entered before the check runs, because an immediate report looks for the waiting
                // command here.
                checks.emplace(resource, Index::PageCheck { checker, std::move(delegate), { page } });
            }
        }
    }
    // Outside the lock: a known answer comes back within this call.
    if (checker)
        checker->executeCheck();
    if (updated)
        updated();
}

// The caller must hold the lock. A repeat gives null, so pushCommand then does nothing about its
// page.
ZVKActionsStreamCommandRef ZVKOutputRealtimeActionsStreamComposer::record(const ZVKActionsStreamCommandRef& pushed)
{
    auto& index = *m_index;
    // The address alone is not enough: a new object may sit where a dead one was, so the weak
    // reference must still lead to this very object.
    if (const auto again = index.byPushed.find(pushed.get());
        again != index.byPushed.end() && again->second.pushed.lock() == pushed) {
        // The same object again, stamped with a later time by the local output: the command
        // recorded for it is that command now, unless another recorded one is already.
        ZVKActionsStreamCommand& held = *again->second.command;
        if (!(held == *pushed) && !index.commands.contains(*pushed)) {
            // The assignment below overwrites the whole command, so the findings already written
            // are saved and put back.
            const unsigned properties = held.urlProperties;
            held = *pushed;
            held.urlProperties = properties;
            // The set finds commands by value, so one changed in place must be filed again or
            // later lookups would miss it.
            index.commands.refile(held);
        }
        return nullptr;
    }
    if (index.commands.contains(*pushed))
        return nullptr;
    const auto command = pushed->copy();
    const std::string id = command->viewIdentifier();
    auto& opened = index.opened;
    if (command->commandType == ZVKActionsStreamCommandTypeClose) {
        m_openedWexasParams.erase(id);
        opened.erase(id);
    } else {
        // A command other than close opens an unknown item, and the newest one becomes its
        // parameters. Only a bring-to-front changes the order: with A and B open, bringing A
        // forward gives B, A.
        if (!opened.find(id))
            opened.pushBack(id, id);
        m_openedWexasParams[id] = command;
        if (command->commandType == ZVKActionsStreamCommandTypeBringToFront)
            opened.moveToBack(id);
    }
    auto& supers = index.supers;
    // The supers follow stricter rules than the opened items: only a create adds one, a
    // bring-to-front moves it but leaves its earlier command in place, and other commands replace
    // that command without changing the order.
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
    index.commands.insert(*command);
    index.byPushed[pushed.get()] = Recorded { command, pushed };
    return command;
}

void ZVKOutputRealtimeActionsStreamComposer::applyURLProperties(const std::string& resource, unsigned properties)
{
    std::function<void()> updated;
    // Declared outside the locked block so that the checker and its delegate are released with the
    // lock free.
    Index::PageCheck answered;
    {
        std::lock_guard guard(m_lock);
        m_index->checkedPages[resource] = properties;
        if (const auto found = m_index->checkersDictionary.find(resource); found != m_index->checkersDictionary.end()) {
            answered = std::move(found->second);
            m_index->checkersDictionary.erase(found);
        }
        for (const Recorded& page : answered.awaiting)
            page.setURLProperties(properties);
        updated = m_actionsStreamURLPropertiesDidUpdateBlock;
    }
    // The checker is let go of here, or by its own report's caller, which still holds it.
    if (updated)
        updated();
}

void ZVKOutputRealtimeActionsStreamComposer::awaitFindingsAgain()
{
    auto& checks = m_index->checkersDictionary;
    if (checks.empty())
        return;
    for (auto& [resource, check] : checks)
        check.awaiting.clear();
    const auto await = [&](const ZVKActionsStreamCommandRef& command) {
        // A command without a resource looks up an empty text, which is never a key because
        // pushCommand skips empty resources.
        if (const auto found = checks.find(command->resourceFullPath.value_or(std::string())); found != checks.end())
            found->second.awaiting.push_back(Recorded { command, {} });
    };
    for (const auto& command : m_internalActionsStream->commands())
        await(command);
    // After resetToContainOnlyOpenedItems the stream holds copies, so the supers are separate
    // objects and need the findings too; serialization reads them.
    for (const auto& command : m_index->supers.list)
        await(command);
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
    // Walking from the bottom up makes the new creates stack as the items do now.
    for (const auto& id : m_index->opened.list) {
        auto found = m_openedWexasParams.find(id);
        if (found == m_openedWexasParams.end())
            continue;
        // A copy is changed, so the item's own latest command keeps its time and type. An item
        // created at 3 and brought forward at 7 becomes a create at 0.
        auto recreated = found->second->copy();
        recreated->time = 0;
        recreated->commandType = ZVKActionsStreamCommandTypeCreate;
        next->pushCommand(recreated);
    }
    // awaitFindingsAgain reads the member, so the new stream must be set first.
    m_internalActionsStream = next;
    m_index->holdOnly(*next);
    awaitFindingsAgain();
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
    // Probes still running stay, and answer for the pages' later commands; pages are probed anew.
    m_index->checkedPages.clear();
    // With the stream and the supers empty this only clears the waiting lists, so no finding
    // reaches a command of the old clip.
    awaitFindingsAgain();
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
    // Stacking order carries over to the order of elements; a command that serializes to nothing
    // is left out.
    for (const auto& command : m_index->supers.list) {
        ZVKDictionary serialized = command->serializeWithVersion(m_actionsStreamVersion);
        if (!serialized.empty())
            wexas.push_back(std::move(serialized));
    }
    // 64 characters hold any float here: the largest has 39 digits before the point, and two
    // decimals follow. A time of 2.5 gives 2.50.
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
    // One counter for all composers; the atomic increment gives concurrent callers different
    // numbers, the first being 1.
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
    // The vector is new but its commands are shared with the composer, so changing one changes
    // what is serialized later.
    return { m_index->supers.list.begin(), m_index->supers.list.end() };
}

std::size_t ZVKOutputRealtimeActionsStreamComposer::runningPageChecks() const
{
    std::lock_guard guard(m_lock);
    // applyURLProperties removes an entry as soon as its report arrives.
    return m_index->checkersDictionary.size();
}
