/*
 * Records when each pair of item id and resource path is seen, and sorts the paths into used and
 * unused ones. Keys built from commands enter through addCompoundKey, which keeps two times per
 * key. The path queries work their answer out from that one map on each call and leave it
 * unchanged.
 */
#include "_ZVKActionsStreamCommandUUIDAndPathContainer.h"

#include "OrbiskCorvex/core/utilities/KeyedHash.h"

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

std::size_t _ZVKActionsStreamCommandUUIDAndPathCompoundKey::Hash::operator()(
    const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& key) const
{
    // Ids and paths come from documents: keyed, so that no one can make them share a hash.
    const KeyedHash text;
    // The path's hash is passed into the id's, so both count; a key without an id is hashed by its
    // path alone.
    return key.uuidString ? KeyedHash::bytes(key.uuidString->data(), key.uuidString->size(), text(key.path))
                          : text(key.path);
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
    // try_emplace leaves an existing entry alone: times 1, 2, 4 set minTime to 1, then maxTime to
    // 2, then to 4.
    const auto [entry, added] = m_compoundKeyToTimeMap.try_emplace(key);
    if (added)
        entry->second.minTime = time;
    else
        entry->second.maxTime = time;
}

std::set<std::string> _ZVKActionsStreamCommandUUIDAndPathContainer::usedPaths() const
{
    std::set<std::string> paths;
    for (const auto& [key, lifetime] : m_compoundKeyToTimeMap) {
        // A key seen once has no maxTime, so its duration is 0.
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
    // Goes by path, not by key: one item that used a path is enough to drop it.
    for (const auto& used : usedPaths())
        paths.erase(used);
    return paths;
}
