/*
 * Defines one value type for the events sent to the realtime service: a variant with a record per
 * event. A caller builds one through a static factory, may ask kind() which it is, and gets the
 * wire form from toJson() or encoded(). The records, the enum and the variant list the events in
 * the same order, and kind() relies on the last two agreeing.
 */
#pragma once

#include "Item.h"
#include "Response.h"
#include "Session.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <variant>

namespace OpenAI {

// Everything the client says to the realtime service. Write-only: each event is one flat JSON
// object told apart by "type"; absent optional members are left out.
struct ClientEvent {
    struct SessionUpdateEvent {
        std::optional<QString> eventId;
        Session session;
        // The wire name, set by default and left untouched by the factories. A record built by
        // hand carries it too, and it takes part in ==.
        QString type = QStringLiteral("session.update");
        bool operator==(const SessionUpdateEvent& other) const = default;
    };

    struct InputAudioBufferAppendEvent {
        std::optional<QString> eventId;
        // The audio bytes as standard base64 text.
        QString audio;
        QString type = QStringLiteral("input_audio_buffer.append");
        bool operator==(const InputAudioBufferAppendEvent& other) const = default;
    };

    struct InputAudioBufferCommitEvent {
        std::optional<QString> eventId;
        QString type = QStringLiteral("input_audio_buffer.commit");
        bool operator==(const InputAudioBufferCommitEvent& other) const = default;
    };

    struct InputAudioBufferClearEvent {
        std::optional<QString> eventId;
        QString type = QStringLiteral("input_audio_buffer.clear");
        bool operator==(const InputAudioBufferClearEvent& other) const = default;
    };

    struct ConversationItemCreateEvent {
        std::optional<QString> eventId;
        std::optional<QString> previousItemId;
        Item item;
        QString type = QStringLiteral("conversation.item.create");
        bool operator==(const ConversationItemCreateEvent& other) const = default;
    };

    struct ConversationItemTruncateEvent {
        std::optional<QString> eventId;
        std::optional<QString> itemId;
        // Zero by default and, unlike an unset optional member, still written to the JSON.
        int64_t contentIndex = 0;
        int64_t audioEndMs = 0;
        QString type = QStringLiteral("conversation.item.truncate");
        bool operator==(const ConversationItemTruncateEvent& other) const = default;
    };

    struct ConversationItemDeleteEvent {
        std::optional<QString> eventId;
        std::optional<QString> itemId;
        int64_t contentIndex = 0;
        int64_t audioEndMs = 0;
        QString type = QStringLiteral("conversation.item.delete");
        bool operator==(const ConversationItemDeleteEvent& other) const = default;
    };

    struct ResponseCreateEvent {
        std::optional<QString> eventId;
        std::optional<Response::Config> response;
        QString type = QStringLiteral("response.create");
        bool operator==(const ResponseCreateEvent& other) const = default;
    };

    struct ResponseCancelEvent {
        std::optional<QString> eventId;
        QString type = QStringLiteral("response.cancel");
        bool operator==(const ResponseCancelEvent& other) const = default;
    };

    // Must stay in the order of the variant's alternatives below, as kind() casts the index
    // straight to this enum: truncateConversationItem is 5, and so is the index of
    // ConversationItemTruncateEvent. Inserting an entry in the middle of just one of the two lists
    // would shift the later kinds without a compile error.
    enum class Kind {
        updateSession,
        appendInputAudioBuffer,
        commitInputAudioBuffer,
        clearInputAudioBuffer,
        createConversationItem,
        truncateConversationItem,
        deleteConversationItem,
        createResponse,
        cancelResponse,
    };

    // A default-made ClientEvent holds the first alternative, a SessionUpdateEvent. Each type
    // occurs once, which std::get by type in make() depends on.
    std::variant<SessionUpdateEvent, InputAudioBufferAppendEvent, InputAudioBufferCommitEvent,
        InputAudioBufferClearEvent, ConversationItemCreateEvent, ConversationItemTruncateEvent,
        ConversationItemDeleteEvent, ResponseCreateEvent, ResponseCancelEvent>
        value;

    // The factories take the id and the larger records by value and move them on, so a caller can
    // pass temporaries or std::move its own.
    static ClientEvent updateSession(std::optional<QString> eventId, Session session);
    // Stores the bytes' base64 text.
    static ClientEvent appendInputAudioBuffer(std::optional<QString> eventId, const QByteArray& audio);
    static ClientEvent commitInputAudioBuffer(std::optional<QString> eventId);
    static ClientEvent clearInputAudioBuffer(std::optional<QString> eventId);
    static ClientEvent createConversationItem(
        std::optional<QString> eventId, std::optional<QString> previousItemId, Item item);
    // The two numbers sit side by side with the same type, so swapping them still compiles: index
    // first, milliseconds second.
    static ClientEvent truncateConversationItem(
        std::optional<QString> eventId, std::optional<QString> itemId, int64_t contentIndex, int64_t audioEndMs);
    static ClientEvent deleteConversationItem(
        std::optional<QString> eventId, std::optional<QString> itemId, int64_t contentIndex, int64_t audioEndMs);
    static ClientEvent createResponse(std::optional<QString> eventId, std::optional<Response::Config> response);
    static ClientEvent cancelResponse(std::optional<QString> eventId);

    Kind kind() const { return static_cast<Kind>(value.index()); }

    // The event as one flat JSON object. A non-finite number inside stays as it is, so that
    // platform::json::dump refuses the event before anything is sent.
    nlohmann::json toJson() const;
    // UTF-8 JSON text; throws platform::EncodingError for a NaN or infinite number.
    QByteArray encoded() const;

    // Two events are equal when they hold the same alternative with equal records, event id
    // included.
    bool operator==(const ClientEvent& other) const = default;
};

void to_json(nlohmann::json& j, const ClientEvent& value);

} // namespace OpenAI
