#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace platform {
class DecodingError;
}

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The presence and call-signalling wire format: one JSON object per WebSocket frame. Records are
// written with their property names in camel case and go through the socket's snake-case key
// conversion; they are read with the wire keys as they stand. All of them are reached through
// WebRTCSocketClient (WebRTCSocketClient::User, WebRTCSocketClient::Message, ...).
namespace kalvo::signalling {

struct UserInfo {
    std::optional<QString> jobTitle;
    // A data URL of the person's picture.
    std::optional<QString> avatarImage;
    bool operator==(const UserInfo&) const = default;
};

enum class UserStatus { online, offline, away, busy };

struct User {
    using Info = UserInfo;
    using Status = UserStatus;
    QString id;
    QString name;
    std::optional<Info> info;
    bool operator==(const User&) const = default;

    // online, busy, away, offline: the order pickers offer them in.
    static const std::vector<Status> allCases;
};

const char* wireString(UserStatus status);
std::optional<UserStatus> userStatusFromString(const std::string& text);
// "Available", "Offline", "Away", "Busy".
QString displayText(UserStatus status);

struct CallRequest {
    User caller;
    QString mediaStreamID;
    bool operator==(const CallRequest&) const = default;
};

struct CallResponse {
    enum class Status { accepted, rejected, assistant, missing, busy };
    Status status = Status::accepted;
    QString mediaStreamID;
    bool operator==(const CallResponse&) const = default;
};

struct CallTermination {
    enum class Reason { finished, cancelled };
    Reason reason = Reason::finished;
    bool operator==(const CallTermination&) const = default;
};

// Only a namespace for the three call payloads.
struct Call {
    using Request = CallRequest;
    using Response = CallResponse;
    using Termination = CallTermination;
};

const char* wireString(CallResponse::Status status);
const char* wireString(CallTermination::Reason reason);

struct MediaStatus {
    enum class State { unknown, on, off };
    State camera = State::unknown;
    State microphone = State::unknown;
    bool operator==(const MediaStatus&) const = default;
};

const char* wireString(MediaStatus::State state);

// One WebRTC session description; `type` by its JSEP name.
struct SessionDescription {
    enum class Type { offer, prAnswer, answer, rollback };
    Type type = Type::offer;
    QString sdp;
    bool operator==(const SessionDescription&) const = default;
};

const char* wireString(SessionDescription::Type type);

struct IceCandidate {
    std::optional<QString> sdpMid;
    int32_t sdpMLineIndex = 0;
    QString sdp;
    bool operator==(const IceCandidate&) const = default;
};

struct Offer {
    SessionDescription sdp;
    bool operator==(const Offer&) const = default;
};
struct Answer {
    SessionDescription sdp;
    bool operator==(const Answer&) const = default;
};
struct Candidate {
    IceCandidate candidate;
    bool operator==(const Candidate&) const = default;
};

// An exchange between two users: {"type": <name>, <name>: payload}.
struct Message {
    using Payload = std::variant<CallRequest, CallResponse, CallTermination, MediaStatus, Offer, Answer, Candidate>;
    Payload payload;
    bool operator==(const Message&) const = default;

    // "call_request", "call_response", ... "webrtc_candidate".
    const char* typeName() const;
};

struct ClientStatusUpdate {
    UserStatus status = UserStatus::online;
    bool operator==(const ClientStatusUpdate&) const = default;
};
struct StatusSubscription {
    QStringList subscription;
    bool operator==(const StatusSubscription&) const = default;
};
struct StatusSubscribe : StatusSubscription { };
struct StatusUnsubscribe : StatusSubscription { };

// What the client sends; only ever written.
struct ClientMessage {
    using StatusUpdate = ClientStatusUpdate;
    using Payload = std::variant<ClientStatusUpdate, StatusSubscribe, StatusUnsubscribe, Message>;
    QString sender;
    std::optional<QString> receiver;
    Payload payload;

    const char* typeName() const;
    // The field values for log lines; session descriptions are left out.
    QString description() const;
};

struct ServerStatusUpdate {
    std::map<QString, UserStatus> statuses;
    // Ids whose presence is not one of the four (the server passes on whatever a user set): their
    // presence reads as unknown, while the rest of the map still counts.
    QStringList unknown;
    bool operator==(const ServerStatusUpdate&) const = default;
    // A repeated id keeps its last value.
    static ServerStatusUpdate fromPairs(const std::vector<std::pair<QString, UserStatus>>& pairs);
    QString description() const;
};

// What the server sends; only ever read.
struct ServerMessage {
    enum class Type { statusUpdate, exchange };
    using StatusUpdate = ServerStatusUpdate;
    using Payload = std::variant<ServerStatusUpdate, Message>;

    // The envelope's "type" is not one of the two (carried) or is missing or not a string (none).
    class UnsupportedMessage : public std::exception {
    public:
        explicit UnsupportedMessage(std::optional<QString> type);
        const std::optional<QString> type;
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        std::string m_what;
    };

    Type type = Type::statusUpdate;
    std::optional<QString> sender;
    std::optional<QString> receiver;
    Payload payload;

    // Throws UnsupportedMessage for an unknown envelope type, platform::DecodingError otherwise.
    static ServerMessage decode(const QByteArray& frame);
    // What a log line may tell of a frame that failed to decode with `error`: the reason, the
    // size and the type names it carries when they are ours; never the frame's text.
    static QString outline(const QByteArray& frame, const platform::DecodingError& error);
    // The shape of a frame as its outline names it ("not JSON", "no type", "exchange/webrtc_offer",
    // "exchange/unknown", ...): one of a fixed set, whatever the frame holds.
    static QString outlineTypeName(const QByteArray& frame);
};

void to_json(nlohmann::json& j, const UserInfo& info);
void from_json(const nlohmann::json& j, UserInfo& info);
void to_json(nlohmann::json& j, const User& user);
void from_json(const nlohmann::json& j, User& user);
void to_json(nlohmann::json& j, UserStatus status);
void from_json(const nlohmann::json& j, UserStatus& status);
void to_json(nlohmann::json& j, const Message& message);
void from_json(const nlohmann::json& j, Message& message);
void to_json(nlohmann::json& j, const ClientMessage& message);
void from_json(const nlohmann::json& j, ServerStatusUpdate& update);

} // namespace kalvo::signalling
