#pragma once

#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

// An item and its resource path.
struct _ZVKActionsStreamCommandUUIDAndPathCompoundKey {
    std::optional<std::string> uuidString;
    std::optional<std::string> path;

    explicit _ZVKActionsStreamCommandUUIDAndPathCompoundKey(const ZVKActionsStreamCommand& command);
    bool isEqualToKey(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& other) const;
    bool operator==(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& other) const { return isEqualToKey(other); }

    struct Hash {
        std::size_t operator()(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& key) const;
    };
};

// The first and the latest time a key was seen.
struct _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime {
    std::optional<float> minTime;
    std::optional<float> maxTime;
    // |maxTime - minTime| when both are known, else 0.
    float duration() const;
};

// Which resource paths are used over some time: a path whose item shows it at two different times.
// Each key is found through a keyed hash index, so that a stream of many items is taken in linear
// time whatever ids it holds.
class _ZVKActionsStreamCommandUUIDAndPathContainer {
public:
    void addCompoundKey(const _ZVKActionsStreamCommandUUIDAndPathCompoundKey& key, float time);
    std::set<std::string> usedPaths() const;
    std::set<std::string> allPaths() const;
    std::set<std::string> unusedPaths() const;

private:
    std::unordered_map<_ZVKActionsStreamCommandUUIDAndPathCompoundKey,
        _ZVKActionsStreamCommandUUIDAndPathCompoundKeyLifeTime, _ZVKActionsStreamCommandUUIDAndPathCompoundKey::Hash>
        m_compoundKeyToTimeMap;
};
