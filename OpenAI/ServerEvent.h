/*
 * Models one incoming realtime event as a tagged value: a variant holds the record, and the
 * variant's index alone says which kind it is. Code reads kind() first and then get or getIf with
 * that Kind, or id() when only the event id matters. Two record types each serve two kinds, so
 * lookup goes by index and not by type. That makes the order of the Kind enumerators and of the
 * Variant alternatives one shared contract: an entry added, moved or removed in one has to change
 * in the other at the same position.
 */
#pragma once

#include "Item.h"
#include "Response.h"
#include "ServerError.h"
#include "Session.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace OpenAI {

// One event of the realtime service, chosen by its "type" member. Read-only values.
struct ServerEvent {
    // An error that arrived as an ordinary event. It is separate from the DecodingError that
    // fromJson throws when a document cannot be read as an event.
    struct ErrorEvent {
        QString eventId;
        ServerError error;
        bool operator==(const ErrorEvent&) const = default;
    };
    // "session.created" and "session.updated".
    struct SessionEvent {
        // The record does not say whether the session was created or updated. That lives only in
        // the index of the enclosing variant, so a SessionEvent taken out on its own has lost it.
        QString eventId;
        Session session;
        bool operator==(const SessionEvent&) const = default;
    };
    struct ConversationCreatedEvent {
        // Has its own JSON conversion because it is a nested object of the event, not a set of
        // members beside the event id.
        struct Conversation {
            QString id;
            static Conversation fromJson(const nlohmann::json& j);
            nlohmann::json toJson() const;
            bool operator==(const Conversation&) const = default;
        };
        QString eventId;
        Conversation conversation;
        bool operator==(const ConversationCreatedEvent&) const = default;
    };
    struct InputAudioBufferCommittedEvent {
        QString eventId;
        // Without a value when there is no previous item. That state differs from an empty string,
        // and the defaulted comparison keeps the two apart.
        std::optional<QString> previousItemId;
        QString itemId;
        bool operator==(const InputAudioBufferCommittedEvent&) const = default;
    };
    struct InputAudioBufferClearedEvent {
        QString eventId;
        bool operator==(const InputAudioBufferClearedEvent&) const = default;
    };
    struct InputAudioBufferSpeechStartedEvent {
        QString eventId;
        // The zero initializer matters: without it a default-constructed record would hold an
        // indeterminate number, and comparing two of them would be undefined.
        int64_t audioStartMs = 0;
        QString itemId;
        bool operator==(const InputAudioBufferSpeechStartedEvent&) const = default;
    };
    struct InputAudioBufferSpeechStoppedEvent {
        QString eventId;
        int64_t audioEndMs = 0;
        QString itemId;
        bool operator==(const InputAudioBufferSpeechStoppedEvent&) const = default;
    };
    struct ConversationItemCreatedEvent {
        QString eventId;
        // Optional for the same reason as in InputAudioBufferCommittedEvent: test it before use,
        // since dereferencing an empty optional is undefined.
        std::optional<QString> previousItemId;
        Item item;
        bool operator==(const ConversationItemCreatedEvent&) const = default;
    };
    struct ConversationItemInputAudioTranscriptionCompletedEvent {
        QString eventId;
        QString itemId;
        int64_t contentIndex = 0;
        QString transcript;
        bool operator==(const ConversationItemInputAudioTranscriptionCompletedEvent&) const = default;
    };
    struct ConversationItemInputAudioTranscriptionFailedEvent {
        QString eventId;
        QString itemId;
        // Goes together with itemId: the index alone does not identify a part, because different
        // items can use the same number.
        int64_t contentIndex = 0;
        ServerError error;
        bool operator==(const ConversationItemInputAudioTranscriptionFailedEvent&) const = default;
    };
    struct ConversationItemTruncatedEvent {
        QString eventId;
        QString itemId;
        int64_t contentIndex = 0;
        // The same member name as in InputAudioBufferSpeechStoppedEvent, but here it belongs to a
        // truncated item and its content part, so the two values are not interchangeable.
        int64_t audioEndMs = 0;
        bool operator==(const ConversationItemTruncatedEvent&) const = default;
    };
    struct ConversationItemDeletedEvent {
        QString eventId;
        QString itemId;
        bool operator==(const ConversationItemDeletedEvent&) const = default;
    };
    // "response.created" and "response.done".
    struct ResponseEvent {
        // As with SessionEvent, created and done share this record. Check the kind before treating
        // the response as finished.
        QString eventId;
        Response response;
        bool operator==(const ResponseEvent&) const = default;
    };
    struct ResponseOutputItemAddedEvent {
        QString eventId;
        QString responseId;
        int64_t outputIndex = 0;
        Item item;
        bool operator==(const ResponseOutputItemAddedEvent&) const = default;
    };
    // Has the same fields as ResponseOutputItemAddedEvent but is a type of its own, so an overload
    // or visitor can tell the two apart without asking for the kind. That is not possible for
    // SessionEvent and ResponseEvent.
    struct ResponseOutputItemDoneEvent {
        QString eventId;
        QString responseId;
        int64_t outputIndex = 0;
        Item item;
        bool operator==(const ResponseOutputItemDoneEvent&) const = default;
    };
    struct ResponseContentPartAddedEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        // One content part and not a whole Item; itemId and contentIndex tell where it belongs.
        Item::ContentPart part;
        bool operator==(const ResponseContentPartAddedEvent&) const = default;
    };
    struct ResponseContentPartDoneEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        Item::ContentPart part;
        bool operator==(const ResponseContentPartDoneEvent&) const = default;
    };
    struct ResponseTextDeltaEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        // Only a piece of the text. Pieces of different parts must be kept apart by itemId and
        // contentIndex when they are joined.
        QString delta;
        bool operator==(const ResponseTextDeltaEvent&) const = default;
    };
    struct ResponseTextDoneEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        // Named text where the delta record says delta, so generic code over both records cannot
        // use one member name.
        QString text;
        bool operator==(const ResponseTextDoneEvent&) const = default;
    };
    struct ResponseAudioTranscriptDeltaEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        QString delta;
        bool operator==(const ResponseAudioTranscriptDeltaEvent&) const = default;
    };
    struct ResponseAudioTranscriptDoneEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        // This is the transcript as text; the sound itself travels in ResponseAudioDeltaEvent.
        QString transcript;
        bool operator==(const ResponseAudioTranscriptDoneEvent&) const = default;
    };
    struct ResponseAudioDeltaEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        // Decoded from the base64 text on the wire.
        QByteArray delta;
        bool operator==(const ResponseAudioDeltaEvent&) const = default;
    };
    // Carries ids but no audio, so a receiver that needs the sound has to keep the bytes of the
    // delta events.
    struct ResponseAudioDoneEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        int64_t contentIndex = 0;
        bool operator==(const ResponseAudioDoneEvent&) const = default;
    };
    struct ResponseFunctionCallArgumentsDeltaEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        QString callId;
        // A fragment of the arguments text. It need not be valid JSON by itself, so parsing has to
        // wait for the full text.
        QString delta;
        bool operator==(const ResponseFunctionCallArgumentsDeltaEvent&) const = default;
    };
    struct ResponseFunctionCallArgumentsDoneEvent {
        QString eventId;
        QString responseId;
        QString itemId;
        int64_t outputIndex = 0;
        QString callId;
        // Held as text and not as a parsed document; whoever runs the function has to parse it and
        // handle a failure there.
        QString arguments;
        bool operator==(const ResponseFunctionCallArgumentsDoneEvent&) const = default;
    };
    struct RateLimitsUpdatedEvent {
        struct RateLimit {
            QString name;
            int64_t limit = 0;
            int64_t remaining = 0;
            // A double, unlike the integer counts beside it, so fractions of a second are kept.
            // Equality compares it exactly.
            double resetSeconds = 0;
            static RateLimit fromJson(const nlohmann::json& j);
            nlohmann::json toJson() const;
            bool operator==(const RateLimit&) const = default;
        };
        QString eventId;
        // A list with no fixed length or order promised by the type; look an entry up by its name,
        // not by its position.
        std::vector<RateLimit> rateLimits;
        bool operator==(const RateLimitsUpdatedEvent&) const = default;
    };

    // The ids of an audio delta or audio done event, for code that handles both alike.
    class ResponseAudioEvent {
    public:
        // Not explicit on purpose of use: either record converts implicitly where a
        // ResponseAudioEvent is expected.
        ResponseAudioEvent(const ResponseAudioDeltaEvent& event);
        ResponseAudioEvent(const ResponseAudioDoneEvent& event);

        const QString& eventId() const { return m_eventId; }
        const QString& responseId() const { return m_responseId; }
        const QString& itemId() const { return m_itemId; }
        int64_t outputIndex() const { return m_outputIndex; }
        int64_t contentIndex() const { return m_contentIndex; }

    private:
        // The ids are held by value, not by reference, so this object stays valid after the event
        // it was built from is gone.
        QString m_eventId;
        QString m_responseId;
        QString m_itemId;
        int64_t m_outputIndex = 0;
        int64_t m_contentIndex = 0;
    };

    // The alternatives in wire order; the index of a Kind is its variant index.
    enum class Kind {
        // Enumerators take their values from their position, starting at 0: sessionCreated is 1,
        // sessionUpdated 2, responseAudioDelta 23. Giving one an explicit value would break the
        // match with the variant index.
        error,
        sessionCreated,
        sessionUpdated,
        conversationCreated,
        inputAudioBufferCommitted,
        inputAudioBufferCleared,
        inputAudioBufferSpeechStarted,
        inputAudioBufferSpeechStopped,
        conversationItemCreated,
        conversationItemInputAudioTranscriptionCompleted,
        conversationItemInputAudioTranscriptionFailed,
        conversationItemTruncated,
        conversationItemDeleted,
        responseCreated,
        responseDone,
        responseOutputItemAdded,
        responseOutputItemDone,
        responseContentPartAdded,
        responseContentPartDone,
        responseTextDelta,
        responseTextDone,
        responseAudioTranscriptDelta,
        responseAudioTranscriptDone,
        responseAudioDelta,
        responseAudioDone,
        responseFunctionCallArgumentsDelta,
        responseFunctionCallArgumentsDone,
        rateLimitsUpdated,
    };
    // Has to equal both the number of Kind enumerators and the number of Variant alternatives. The
    // last kind, rateLimitsUpdated, has the value 27, hence 28.
    static constexpr size_t kindCount = 28;

    using Variant = std::variant<ErrorEvent, SessionEvent, SessionEvent, ConversationCreatedEvent,
        InputAudioBufferCommittedEvent, InputAudioBufferClearedEvent, InputAudioBufferSpeechStartedEvent,
        InputAudioBufferSpeechStoppedEvent, ConversationItemCreatedEvent,
        ConversationItemInputAudioTranscriptionCompletedEvent, ConversationItemInputAudioTranscriptionFailedEvent,
        ConversationItemTruncatedEvent, ConversationItemDeletedEvent, ResponseEvent, ResponseEvent,
        ResponseOutputItemAddedEvent, ResponseOutputItemDoneEvent, ResponseContentPartAddedEvent,
        ResponseContentPartDoneEvent, ResponseTextDeltaEvent, ResponseTextDoneEvent, ResponseAudioTranscriptDeltaEvent,
        ResponseAudioTranscriptDoneEvent, ResponseAudioDeltaEvent, ResponseAudioDoneEvent,
        ResponseFunctionCallArgumentsDeltaEvent, ResponseFunctionCallArgumentsDoneEvent, RateLimitsUpdatedEvent>;

    // Assigning a plain SessionEvent or ResponseEvent does not compile, because each appears twice
    // in the list. Use emplace with an index, for example 13 for responseCreated or 14 for
    // responseDone.
    Variant value;

    // The cast is correct only while both lists have the same order; index 3, for instance, gives
    // conversationCreated.
    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The "type" string of a kind.
    static std::string_view typeString(Kind kind);
    // The eventId of the carried record.
    const QString& id() const;

    // Throws std::bad_variant_access when the event is of another kind. The reference points into
    // value and ends with it.
    template <Kind K> const auto& get() const { return std::get<static_cast<size_t>(K)>(value); }
    // The version for when the kind is not yet known: it gives a null pointer on a mismatch. As
    // with get, K picks the index, so getIf<Kind::sessionUpdated> is null for a sessionCreated
    // event although both hold a SessionEvent.
    template <Kind K> const auto* getIf() const { return std::get_if<static_cast<size_t>(K)>(&value); }
    // Present for responseAudioDelta and responseAudioDone.
    std::optional<ResponseAudioEvent> responseAudioEvent() const;

    // Reads one event; throws platform::DecodingError ("Unknown event type: ..." at "type" for a
    // type outside the table, the record's own errors otherwise).
    static ServerEvent fromJson(const nlohmann::json& j);
    static ServerEvent fromJson(const QByteArray& bytes);
    // The event as the service sends it (used by tests and logs; the client never sends one).
    nlohmann::json toJson() const;

    // Variant comparison looks at the index first, so a created and an updated event with equal
    // contents are still different.
    bool operator==(const ServerEvent&) const = default;
};

// nlohmann::json finds this pair by argument-dependent lookup, so both have to stay in the
// namespace of ServerEvent.
void from_json(const nlohmann::json& j, ServerEvent& value);
void to_json(nlohmann::json& j, const ServerEvent& value);

} // namespace OpenAI
