#pragma once

#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/output/actions/ZVKActionsStreamCommand.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

// Commands found by value (operator==) in constant time, where a list would be searched: the
// hash is keyed, as a stream's ids and paths may come from a document. A command equal to nothing,
// not even itself (a time or transform that is no number), is never held, so it finds nothing, as
// in a list. The caller keeps the commands alive. Each is filed under what it held when added;
// one changed since is compared as it is now, but found by what it was until it is filed again.
class ActionsCommandSet {
public:
    // False, holding nothing new, when an equal command is held.
    bool insert(const ZVKActionsStreamCommand& command)
    {
        if (!(command == command))
            return true;
        if (contains(command))
            return false;
        file(command, hashOf(command));
        return true;
    }
    bool contains(const ZVKActionsStreamCommand& command) const
    {
        const auto [first, last] = m_byHash.equal_range(hashOf(command));
        return std::any_of(first, last, [&](const auto& entry) { return *entry.second == command; });
    }
    // Files a held command anew under what it holds now (beside any equal one).
    void refile(const ZVKActionsStreamCommand& command)
    {
        if (const auto filed = m_filed.find(&command); filed != m_filed.end()) {
            const auto [first, last] = m_byHash.equal_range(filed->second);
            if (const auto entry = std::find_if(first, last, [&](const auto& e) { return e.second == &command; });
                entry != last)
                m_byHash.erase(entry);
            m_filed.erase(filed);
        }
        if (command == command)
            file(command, hashOf(command));
    }
    void clear()
    {
        m_byHash.clear();
        m_filed.clear();
    }

private:
    void file(const ZVKActionsStreamCommand& command, std::size_t hash)
    {
        m_byHash.emplace(hash, &command);
        m_filed[&command] = hash;
    }

    // Every field operator== compares but a probe's findings (urlProperties), which are written
    // into held commands.
    static std::size_t hashOf(const ZVKActionsStreamCommand& command)
    {
        std::string fields;
        const auto addWord = [&](std::uint64_t word) { fields.append(reinterpret_cast<const char*>(&word), 8); };
        const auto addText = [&](const std::optional<std::string>& text) {
            addWord(text ? text->size() : ~std::uint64_t(0));
            if (text)
                fields += *text;
        };
        addText(command.viewIdentifier());
        addText(command.resourceFullPath);
        addText(command.thumbnailFullPath);
        addText(command.title);
        addText(command.widgetVersion);
        const auto& t = command.transform;
        for (const double value : { t.a, t.b, t.c, t.d, t.tx, t.ty })
            addWord(KeyedHash::wordOf(value));
        addWord(KeyedHash::wordOf(command.time));
        addWord(std::uint64_t(command.widgetMode) | std::uint64_t(command.drawSystemBorders) << 1
            | std::uint64_t(command.live) << 2 | std::uint64_t(command.pausePlaybackOnInteraction) << 3
            | std::uint64_t(command.migrated) << 4 | std::uint64_t(command.commandType) << 8
            | std::uint64_t(std::uint32_t(command.contentType)) << 32);
        return KeyedHash::bytes(fields.data(), fields.size());
    }

    // Keyed hashes are spread already: the standard hash of a number (itself) does for them.
    std::unordered_multimap<std::size_t, const ZVKActionsStreamCommand*> m_byHash;
    std::unordered_map<const ZVKActionsStreamCommand*, std::size_t> m_filed;
};
