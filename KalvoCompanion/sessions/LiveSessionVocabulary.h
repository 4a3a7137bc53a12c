#pragma once

#include "KalvoCompanion/audio/EventMetadata.h"
#include "OpenAI/Item.h"
#include "OpenAI/ServerEvent.h"
#include "OpenAI/Session.h"
#include "platform/core/Failure.h"
#include "platform/media/PcmBuffer.h"

#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

// The values a live session shares with its owner. LiveAPIClient and KalvoLiveAPIClient expose
// them under their own names (LiveAPIClient::Status, KalvoLiveAPIClient::Role, ...).
namespace kalvo::live {

// Which backend a client speaks to.
enum class Service { kalvo, openAI };
std::string_view rawValue(Service service);
// Exact raw value, else none.
std::optional<Service> serviceFromRawValue(std::string_view text);

// Where a client's connection stands. `reconnecting` is never entered.
enum class Status { idle, connecting, connected, preparing, ready, cancelling, reconnecting, disconnected };
// The case name ("ready").
QString toString(Status status);

// The speaker of a conversation message.
enum class Role { user, assistant };
std::string_view rawValue(Role role);
std::optional<Role> roleFromRawValue(std::string_view text);

// The functions the application serves for the model.
enum class FunctionNames { generateTextContent, findYoutubeVideo, searchPlaceOnMap, findWebsiteByQuery };
std::string_view rawValue(FunctionNames name);
// Exact, case-sensitive match of the wire string, else none.
std::optional<FunctionNames> functionNameFromRawValue(std::string_view text);

// Which WebSocket messages go to the debug log.
struct LoggingOptions {
    int rawValue = 0;
    static constexpr int incoming = 1;
    static constexpr int outgoing = 2;
    static constexpr int media = 4;
    bool contains(int option) const { return (rawValue & option) == option; }
};

// Errors of the session layer itself.
enum class Failure { missingMentorVoice, unknown };
using FailureError = platform::Failure<Failure>;
const char* caseName(Failure failure);

class FunctionResponseInfo;

// One thing a client reports on its event stream. `kind` says which fields are set.
struct Event {
    enum class Kind {
        statusChanged,
        responseCreated,
        responseAudioDelta,
        functionCall,
        receivedTranscription,
        sessionCreated,
        sessionUpdated,
        conversationItemCreated,
        conversationItemTruncated,
        responseAudioDone,
        vadSpeechStarted,
        vadSpeechStopped,
        responseInterrupted,
    };

    Kind kind = Kind::responseInterrupted;
    Status status = Status::idle; // statusChanged
    EventMetadata metadata; // responseCreated, responseAudioDelta
    platform::PcmBuffer playerBuffer; // responseAudioDelta: the player format
    platform::PcmBuffer lipSyncBuffer; // responseAudioDelta: the lip-sync format
    std::shared_ptr<const FunctionResponseInfo> functionCall; // functionCall
    QString text; // receivedTranscription
    Role role = Role::user; // receivedTranscription
    std::optional<OpenAI::Session> session; // sessionCreated, sessionUpdated
    std::optional<OpenAI::Item> item; // conversationItemCreated
    std::optional<OpenAI::ServerEvent::ConversationItemTruncatedEvent> truncated; // conversationItemTruncated

    static Event statusChanged(Status status);
    static Event responseCreated(EventMetadata metadata);
    static Event responseAudioDelta(EventMetadata metadata, platform::PcmBuffer player, platform::PcmBuffer lipSync);
    static Event makeFunctionCall(std::shared_ptr<const FunctionResponseInfo> info);
    static Event receivedTranscription(QString text, Role role);
    static Event of(Kind kind);
};

} // namespace kalvo::live
