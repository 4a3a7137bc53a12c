/*
 * Describes one track file by an identifier, a kind and a file name, plus an optional language and
 * the id of another track. newWithType() settles the first three, which have no setters; the other
 * two start unset and can be changed later.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum ZVKOrbiskTrackType : std::uint64_t {
    ZVKOrbiskTrackTypeNone = 0,
    ZVKOrbiskTrackTypeSceneChanges = 1,
    ZVKOrbiskTrackTypeTranscription = 2,
    ZVKOrbiskTrackTypeTranslation = 3,
};

// The descriptor of one track file of a document, as its info file lists it. Descriptors are
// compared by identity.
class ZVK_EXPORT ZVKOrbiskTrackInfo {
    // std::make_shared needs a public constructor, so this tag, which outside code cannot name,
    // steers creation to newWithType().
    struct Private { };

public:
    ZVKOrbiskTrackInfo(Private, ZVKOrbiskTrackType type, std::optional<std::string> fileName, std::string identifier);

    // No identifier: a fresh random one.
    static std::shared_ptr<ZVKOrbiskTrackInfo> newWithType(ZVKOrbiskTrackType type,
        std::optional<std::string> fileName = std::nullopt, std::optional<std::string> identifier = std::nullopt);

    const std::string& identifier() const { return m_identifier; }
    ZVKOrbiskTrackType type() const { return m_type; }
    const std::optional<std::string>& fileName() const { return m_fileName; }
    const std::optional<std::string>& language() const { return m_language; }
    // Passing std::nullopt clears the language again.
    void setLanguage(std::optional<std::string> language) { m_language = std::move(language); }
    const std::optional<std::string>& originalTrackId() const { return m_originalTrackId; }
    void setOriginalTrackId(std::optional<std::string> identifier) { m_originalTrackId = std::move(identifier); }

    std::string description() const;

private:
    std::string m_identifier;
    ZVKOrbiskTrackType m_type;
    std::optional<std::string> m_fileName;
    std::optional<std::string> m_language;
    std::optional<std::string> m_originalTrackId;
};
