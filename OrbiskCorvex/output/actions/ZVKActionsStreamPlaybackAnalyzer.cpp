/*
 * Replays a stream's commands to tell which overlay items are open at a given time. The state
 * after the last replayed command is cached, so a later time continues from there, while a time
 * before that command starts again from the beginning. The lists of distinct and live items are
 * built once by the factory, from info objects of their own that the replay does not touch. The
 * replay counts on commands being in time order and on those already replayed staying as they
 * were.
 */
#include "ZVKActionsStreamPlaybackAnalyzer.h"

#include "OrbiskCorvex/output/actions/ZVKURLText.h"

#include <algorithm>

ZVKActionsStreamPlaybackAnalyzer::ZVKActionsStreamPlaybackAnalyzer(ZVKActionsStreamRef stream)
    : m_stream(std::move(stream))
{
}

std::shared_ptr<ZVKActionsStreamPlaybackAnalyzer> ZVKActionsStreamPlaybackAnalyzer::create(
    ZVKActionsStreamRef stream, const std::vector<ZVKDictionary>& resources)
{
    if (!stream)
        return nullptr;
    auto analyzer = std::make_shared<ZVKActionsStreamPlaybackAnalyzer>(std::move(stream));
    for (const auto& entry : resources) {
        // An empty entry is skipped because front() needs at least one element.
        if (!entry.empty())
            analyzer->m_resources.set(entry.entries().front().first, entry.entries().front().second);
    }
    // The constructor does not do this, so an analyzer made without the factory has empty unique
    // and live lists.
    analyzer->fillWexasLists();
    return analyzer;
}

ZVKActionsStreamPlaybackAnalyzerWexaInfoRef ZVKActionsStreamPlaybackAnalyzer::searchWexaForId(
    const std::string& identifier, const InfoList& list)
{
    for (const auto& info : list) {
        if (info->identifier == identifier)
            return info;
    }
    return nullptr;
}

// Returns pointers to the same info objects the cache holds. A later call that moves forward
// updates them in place, so a caller that wants a lasting snapshot has to copy the infos.
ZVKActionsStreamPlaybackAnalyzer::InfoList ZVKActionsStreamPlaybackAnalyzer::infosForVisibleWexasAtTime(float time)
{
    InfoList working;
    std::int32_t index = 0;
    float current = 0;
    // The cached time is that of the last replayed command, not of the last request. With commands
    // at 1 and 5, a request for 4 caches 1, and a following request for 2 can still continue from
    // the cache.
    if (time >= m_cachedWexasTime) {
        working = m_cachedWexas;
        index = m_cachedWexasSearchStopIndex;
        current = m_cachedWexasTime;
    }
    const auto& commands = m_stream->commands();
    auto removeEqual = [&](const ZVKActionsStreamPlaybackAnalyzerWexaInfoRef& info) {
        std::erase_if(working, [&](const auto& other) { return info->isEqualToWexa(other.get()); });
    };
    for (; size_t(index) < commands.size(); ++index) {
        const auto& command = *commands[size_t(index)];
        // The first later command ends the search and its index is cached, so the next forward
        // call begins with exactly that command.
        if (command.time > time)
            break;
        current = command.time;
        // A copy of the pointer, which keeps the info alive and in reach once removeEqual has
        // taken it out of the list.
        auto info = searchWexaForId(command.viewIdentifier(), working);
        // Applies to every type of command, so the title follows the item's latest command.
        if (info)
            info->title = command.title;
        switch (command.commandType) {
        case ZVKActionsStreamCommandTypeCreate:
            working.push_back(std::make_shared<ZVKActionsStreamPlaybackAnalyzerWexaInfo>(command));
            break;
        case ZVKActionsStreamCommandTypeMove:
            if (info) {
                info->transform = command.transform;
                info->pausePlaybackOnInteraction = command.pausePlaybackOnInteraction;
            }
            break;
        case ZVKActionsStreamCommandTypeNavigate:
        case ZVKActionsStreamCommandTypePageChanged:
            // A navigation without a resource leaves both the URL and the content type as they
            // were.
            if (info && command.resourceFullPath && !command.resourceFullPath->empty()) {
                info->url = ZVKActionsStreamCommand::isResourceWithUrlScheme(command.resourceFullPath)
                    ? *command.resourceFullPath
                    : "file://" + *command.resourceFullPath;
                info->contentType = command.contentType;
            }
            break;
        case ZVKActionsStreamCommandTypeClose:
            if (info)
                removeEqual(info);
            break;
        case ZVKActionsStreamCommandTypeBringToFront:
            if (info) {
                removeEqual(info);
                // The end of the list is the top, so taking the item out and adding it again
                // raises it above the others.
                working.push_back(info);
            }
            break;
        default:
            break;
        }
    }
    m_cachedWexasSearchStopIndex = index;
    m_cachedWexasTime = current;
    m_cachedWexas = working;
    // Filtered only after caching, so hidden items stay in the replayed state and keep receiving
    // commands.
    InfoList visible;
    std::copy_if(working.begin(), working.end(), std::back_inserter(visible), [](const auto& i) { return i->visible; });
    return visible;
}

void ZVKActionsStreamPlaybackAnalyzer::fillWexasLists()
{
    m_uniqueWexas.clear();
    m_liveWexas.clear();
    for (const auto& command : m_stream->commands()) {
        if (command->commandType == ZVKActionsStreamCommandTypeCreate && command->live) {
            // Only the last live entry is compared. The continue also keeps such a repeated create
            // out of the unique list.
            if (!m_liveWexas.empty() && m_liveWexas.back()->identifier == command->viewIdentifier())
                continue;
            m_liveWexas.push_back(std::make_shared<ZVKActionsStreamPlaybackAnalyzerWexaInfo>(*command));
        }
        if (command->commandType != ZVKActionsStreamCommandTypeCreate
            && command->commandType != ZVKActionsStreamCommandTypeNavigate)
            continue;
        // Only a navigation of the item added last can be a repeat; once another item has come
        // between, the same page is listed again.
        if (command->commandType == ZVKActionsStreamCommandTypeNavigate && !m_uniqueWexas.empty()
            && m_uniqueWexas.back()->identifier == command->viewIdentifier()) {
            const std::string last = m_uniqueWexas.back()->url.value_or(std::string());
            const std::string resource = command->resourceFullPath.value_or(std::string());
            const auto lastParsed = ZVKURLText::parse(last);
            const auto resourceParsed = ZVKURLText::parse(resource);
            const bool samePath = lastParsed && resourceParsed && lastParsed->path == resourceParsed->path;
            if (last == resource || (!resource.empty() && last.find(resource) != std::string::npos) || samePath)
                continue;
        }
        m_uniqueWexas.push_back(std::make_shared<ZVKActionsStreamPlaybackAnalyzerWexaInfo>(*command));
    }
}
