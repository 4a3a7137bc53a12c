// Resources and actions-stream commands every output knows, also those added later.
#include "OrbiskCorvex/output/outputs/ZVKOutputsManager.h"

// Counts one hold per call, so a path prepared twice needs two unprepares; an empty path is
// ignored. The count changes under m_prepareLock, but the outputs are called after it is released.
void ZVKOutputsManager::prepareResourceAtPath(const std::string& path)
{
    if (path.empty())
        return;
    {
        std::lock_guard guard(m_prepareLock);
        ++m_preparedResourcesPaths[path];
    }
    for (const auto& output : snapshot())
        output->prepareResourceAtPath(path);
}

// Returns true only when the last hold went and the outputs were told to unprepare. With a count
// of 2, the first call leaves 1 and returns false; the second erases the entry and returns true.
// An unknown or still bound path gives false and keeps its count.
bool ZVKOutputsManager::unprepareResourceAtPath(const std::string& path)
{
    if (path.empty())
        return false;
    const bool prepared = isResourcePreparedAtPath(path);
    bool bound;
    bool unbound;
    {
        std::lock_guard guard(m_bindLock);
        bound = m_bindedResourcesPaths.contains(path);
        unbound = m_unbindedResourcesPaths.contains(path);
    }
    if (!prepared || bound)
        return false;
    bool reachedZero;
    {
        std::lock_guard guard(m_prepareLock);
        reachedZero = --m_preparedResourcesPaths[path] <= 0;
        if (reachedZero)
            m_preparedResourcesPaths.erase(path);
    }
    if (!reachedZero)
        return false;
    // A path that was bound and unbound again is unprepared too once nothing holds it: keeping it
    // prepared on the outputs would leak what they prepared for it.
    if (unbound) {
        std::lock_guard guard(m_bindLock);
        m_unbindedResourcesPaths.erase(path);
    }
    for (const auto& output : snapshot())
        output->unprepareResourceAtPath(path);
    return true;
}

// Binding needs a prepared path and is counted too. It also takes the path out of the unbound set,
// so a path is not in both at once.
void ZVKOutputsManager::bindResourceAtPath(const std::string& path)
{
    if (path.empty() || !isResourcePreparedAtPath(path))
        return;
    {
        std::lock_guard guard(m_bindLock);
        ++m_bindedResourcesPaths[path];
        m_unbindedResourcesPaths.erase(path);
    }
    for (const auto& output : snapshot())
        output->bindResourceAtPath(path);
}

// The last unbind moves the path to the unbound set and calls no output; unprepareResourceAtPath
// does that once the prepare count reaches zero.
void ZVKOutputsManager::unbindResourceAtPath(const std::string& path)
{
    if (path.empty() || !isResourceBindedAtPath(path))
        return;
    std::lock_guard guard(m_bindLock);
    if (--m_bindedResourcesPaths[path] <= 0) {
        m_bindedResourcesPaths.erase(path);
        m_unbindedResourcesPaths.insert(path);
    }
}

bool ZVKOutputsManager::isResourcePreparedAtPath(const std::string& path) const
{
    std::lock_guard guard(m_prepareLock);
    return m_preparedResourcesPaths.contains(path);
}

bool ZVKOutputsManager::isResourceBindedAtPath(const std::string& path) const
{
    std::lock_guard guard(m_bindLock);
    return m_bindedResourcesPaths.contains(path);
}

// Call with m_lock held. The index keeps iterators into m_pushedCommands, so that container must
// keep them valid while other commands are inserted or erased.
void ZVKOutputsManager::removePushedCommandsForId(const std::string& identifier)
{
    const auto found = m_pushedCommandsById.find(identifier);
    if (found == m_pushedCommandsById.end())
        return;
    for (const auto& place : found->second)
        m_pushedCommands.erase(place);
    m_pushedCommandsById.erase(found);
}

void ZVKOutputsManager::pushActionsStreamCommand(const ZVKActionsStreamCommandRef& command)
{
    if (!command)
        return;
    {
        std::lock_guard guard(m_lock);
        // A close forgets the view's stored commands and is not stored itself, yet the outputs
        // below still receive it.
        if (command->commandType == ZVKActionsStreamCommandTypeClose)
            removePushedCommandsForId(command->viewIdentifier());
        else
            m_pushedCommandsById[command->viewIdentifier()].push_back(
                m_pushedCommands.insert(m_pushedCommands.end(), command));
    }
    for (const auto& output : snapshot())
        output->pushActionsStreamCommand(command);
}
