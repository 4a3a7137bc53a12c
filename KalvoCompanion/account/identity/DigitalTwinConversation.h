#pragma once

#include "platform/core/Json.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

namespace kalvo {

// A conversation someone held with the user's digital twin, as the backend returns it.
struct DigitalTwinConversation {
    struct Callee {
        QString id;
        std::optional<QString> firstName;
        std::optional<QString> lastName;
        std::optional<QString> mentorId;
        std::optional<QUrl> profileImageUrl; // blank text gives none
        bool operator==(const Callee&) const = default;
    };

    struct Transcript {
        QString text;
        QString role;
        int64_t timeStamp = 0;
        bool operator==(const Transcript&) const = default;
    };

    std::optional<QString> title;
    Callee callee;
    std::vector<Transcript> transcripts;
    std::optional<QString> summary;
    std::optional<QString> shortSummary;
    int64_t sessionEndedAt = 0; // seconds since 1970

    // "<callee id>-<sessionEndedAt>".
    QString id() const;
    // "First Last" trimmed, or "Anonymous User".
    QString calleeDisplayName() const;
    // The end time as a relative text ("2 hours ago"), relative to `now`.
    QString relativeDateText(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;

    bool operator==(const DigitalTwinConversation&) const = default;
};

// One page of conversations.
struct DigitalTwinConversationsResponse {
    bool success = false;
    std::vector<DigitalTwinConversation> data;
    int64_t pageIndex = 0;
    int64_t pageSize = 0;
    int64_t totalCount = 0;
};

size_t qHash(const DigitalTwinConversation::Transcript& transcript, size_t seed = 0);

// Decoding throws platform::DecodingError; integers must be whole numbers.
void from_json(const platform::json::Json& j, DigitalTwinConversation::Callee& value);
void from_json(const platform::json::Json& j, DigitalTwinConversation::Transcript& value);
void from_json(const platform::json::Json& j, DigitalTwinConversation& value);
void from_json(const platform::json::Json& j, DigitalTwinConversationsResponse& value);

} // namespace kalvo
