/*
 * Describes the frames received from the live service and the wire text of their enums. A
 * ServerMessage works as a tagged value: event says which one of the payload fields was filled by
 * decode, and the others keep their defaults. The RawValues specializations at the end link
 * enumerators to the strings in the JSON, and platform::fromRawValue and platform::rawValue are
 * used with them for reading and writing. They stand at global scope after the types, because each
 * needs its enum to be complete, and code that converts these enums must include them first.
 */
#pragma once

#include "FunctionResponseInfo.h"
#include "LiveSessionVocabulary.h"
#include "platform/core/RawValue.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo::live {

// Readiness of the service side of a session.
struct AvatarState {
    enum class State { preparing, ready };
    State state = State::preparing;
    bool operator==(const AvatarState&) const = default;
};

// Progress of one spoken answer (a talk).
struct TalkState {
    enum class State { preparing, started, in_progress, ended, canceled };
    State state = State::preparing;
    // decode requires this in every state, though the client stores it only on preparing.
    QString talkId;
    bool operator==(const TalkState&) const = default;
};

// One frame the product's live service sends: {"event": ..., "data": {...}}. Decoded only.
struct ServerMessage {
    enum class Event { avatarStateChanged, messageReceived, talkStateChanged, audioReceived, functionImplicitlyCalled };

    // One conversation message or state notice.
    struct Message {
        // The client acts on response and message; a session notice is decoded and then ignored.
        enum class Type { session, response, message };
        enum class Action { created, delta, completed, cancelled, speechStarted, speechStopped };

        // This default has a meaning: decodeMessage leaves it in place when the frame has no
        // "type".
        Type type = Type::response;
        Action action = Action::created;
        std::optional<QString> responseIdentifier;
        std::optional<QString> itemIdentifier;
        std::optional<QString> content;
        // Comparing an empty role with Role::user gives false, so speech events without a role are
        // not taken for the user's.
        std::optional<Role> role;
        bool operator==(const Message&) const = default;
    };

    // The "event" member is missing, not a string (no value) or not one of the five names.
    class Failure : public std::exception {
    public:
        explicit Failure(std::optional<QString> event);
        // Holds the received name only when "event" was a string; empty tells the client that the
        // member was missing or had the wrong type.
        const std::optional<QString> unsupportedEvent;
        // The pointer stays valid only as long as the exception object does.
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        std::string m_what;
    };

    // Check this before reading a payload field, since an unfilled field looks like a real
    // default, such as an avatar that is preparing.
    Event event = Event::avatarStateChanged;
    AvatarState avatarState; // avatarStateChanged
    Message message; // messageReceived
    TalkState talkState; // talkStateChanged
    QByteArray audio; // audioReceived
    // Null for all other events. Copies of the message share the one immutable call.
    std::shared_ptr<const FunctionResponseInfo> functionCall; // functionImplicitlyCalled

    // Decodes one frame. Throws Failure, FunctionResponseInfo::Failure or platform::DecodingError.
    static ServerMessage decode(const QByteArray& bytes);

    // Every object key at every depth from snake_case to lowerCamelCase ("talk_id" -> "talkId");
    // values untouched.
    static void convertFromSnakeCase(nlohmann::json& value);
    // Only underscores between words are removed; those at either end stay.
    static std::string convertFromSnakeCase(std::string_view key);
};

std::string_view rawValue(ServerMessage::Event event);

} // namespace kalvo::live

// The array size must match the number of enumerators. With too few entries the rest would be
// filled with the first enumerator and an empty text.
template <> struct platform::RawValues<kalvo::live::ServerMessage::Event> {
    using E = kalvo::live::ServerMessage::Event;
    static constexpr std::string_view name = "Event";
    static constexpr std::array<std::pair<E, std::string_view>, 5> table { {
        { E::avatarStateChanged, "avatar_state_changed" },
        { E::messageReceived, "message_received" },
        { E::talkStateChanged, "talk_state_changed" },
        { E::audioReceived, "audio_received" },
        { E::functionImplicitlyCalled, "function_implicitly_called" },
    } };
};

template <> struct platform::RawValues<kalvo::live::ServerMessage::Message::Type> {
    using E = kalvo::live::ServerMessage::Message::Type;
    static constexpr std::string_view name = "Type";
    static constexpr std::array<std::pair<E, std::string_view>, 3> table { {
        { E::session, "session" },
        { E::response, "response" },
        { E::message, "message" },
    } };
};

// The texts stay in snake_case because decode converts object keys and leaves values alone, so
// "speech_started" arrives here unchanged.
template <> struct platform::RawValues<kalvo::live::ServerMessage::Message::Action> {
    using E = kalvo::live::ServerMessage::Message::Action;
    static constexpr std::string_view name = "Action";
    static constexpr std::array<std::pair<E, std::string_view>, 6> table { {
        { E::created, "created" },
        { E::delta, "delta" },
        { E::completed, "completed" },
        { E::cancelled, "cancelled" },
        { E::speechStarted, "speech_started" },
        { E::speechStopped, "speech_stopped" },
    } };
};

// Role is shared with the client messages, but its text mapping for platform's conversions is
// given here.
template <> struct platform::RawValues<kalvo::live::Role> {
    using E = kalvo::live::Role;
    static constexpr std::string_view name = "Role";
    static constexpr std::array<std::pair<E, std::string_view>, 2> table { {
        { E::user, "user" },
        { E::assistant, "assistant" },
    } };
};

template <> struct platform::RawValues<kalvo::live::AvatarState::State> {
    using E = kalvo::live::AvatarState::State;
    static constexpr std::string_view name = "State";
    static constexpr std::array<std::pair<E, std::string_view>, 2> table { {
        { E::preparing, "preparing" },
        { E::ready, "ready" },
    } };
};

// The spelling is "canceled" here but "cancelled" in Message::Action; each must match its own wire
// text exactly.
template <> struct platform::RawValues<kalvo::live::TalkState::State> {
    using E = kalvo::live::TalkState::State;
    static constexpr std::string_view name = "State";
    static constexpr std::array<std::pair<E, std::string_view>, 5> table { {
        { E::preparing, "preparing" },
        { E::started, "started" },
        { E::in_progress, "in_progress" },
        { E::ended, "ended" },
        { E::canceled, "canceled" },
    } };
};
