#include "_ZVKActionsStreamCommandUUIDAndPathContainer.h"

#include <cmath>

_ZVKActionsStreamCommandUUIDAndPathCompoundKey::_ZVKActionsStreamCommandUUIDAndPathCompoundKey(
    const ZVKActionsStreamCommand& command)
    : uuidString(command.viewIdentifier())
    , path(command.resourceFullPath)
{
}

bool _ZVKActionsStreamCommandUUIDAndPathCompoundKey::isEqualToKey(
    const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& other) const
{
    return uuidString == other.uuidString && path == other.path;
}

float _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime::duration() const
{
    if (!minTime || !maxTime)
        return 0;
    return std::fabs(*maxTime - *minTime);
}

void _ZVKActionsStreamCommandUUIDAndPathContainer::addCompoundKey(
    const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& key, float time)
{
    for (auto& [existing, lifetime] : m_compoundKeyToTimeMap) {
        if (existing.isEqualToKey(key)) {
            lifetime.maxTime = time;
            return;
        }
    }
    _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime lifetime;
    lifetime.minTime = time;
    m_compoundKeyToTimeMap.emplace_back(key, lifetime);
}

std::set<std::string> _ZVKActionsStreamCommandUUIDAndPathContainer::usedPaths() const
{
    std::set<std::string> paths;
    for (const auto& [key, lifetime] : m_compoundKeyToTimeMap) {
        if (key.path && lifetime.duration() > 0)
            paths.insert(*key.path);
    }
    return paths;
}

std::set<std::string> _ZVKActionsStreamCommandUUIDAndPathContainer::allPaths() const
{
    std::set<std::string> paths;
    for (const auto& [key, lifetime] : m_compoundKeyToTimeMap) {
        if (key.path)
            paths.insert(*key.path);
    }
    return paths;
}

std::set<std::string> _ZVKActionsStreamCommandUUIDAndPathContainer::unusedPaths() const
{
    std::set<std::string> paths = allPaths();
    for (const auto& used : usedPaths())
        paths.erase(used);
    return paths;
}
