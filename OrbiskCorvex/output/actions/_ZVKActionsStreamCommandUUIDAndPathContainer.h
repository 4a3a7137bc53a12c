#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

// An item and its resource path.
struct _ZVKActionsStreamCommandUUIDAndPathCompoundKey {
    std::optional<std::string> uuidString;
    std::optional<std::string> path;

    explicit _ZVKActionsStreamCommandUUIDAndPathCompoundKey(const ZVKActionsStreamCommand& command);
    bool isEqualToKey(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& other) const;
};

// The first and the latest time a key was seen.
struct _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime {
    std::optional<float> minTime;
    std::optional<float> maxTime;
    // |maxTime - minTime| when both are known, else 0.
    float duration() const;
};

// Which resource paths are used over some time: a path whose item shows it at two different times.
class _ZVKActionsStreamCommandUUIDAndPathContainer {
public:
    void addCompoundKey(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& key, float time);
    std::set<std::string> usedPaths() const;
    std::set<std::string> allPaths() const;
    std::set<std::string> unusedPaths() const;

private:
    std::vector<std::pair<_ZVKActionsStreamCommandUUIDAndPathCompoundKey,
        _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime>>
        m_compoundKeyToTimeMap;
};
