/*
 * Turns one WebSocket message into debug-log text. The logging options are checked first, then the
 * message is parsed, its media payload is located by service-specific rules and replaced by a
 * short note, and the result is printed between two arrows. The change is made in the parsed copy,
 * so the message itself stays as it was.
 */
#include "LiveMessageLog.h"

#include "platform/core/Json.h"

#include <nlohmann/json.hpp>

namespace kalvo::live {

namespace {

using Json = nlohmann::json;

bool isString(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool hasValue(const Json& object, const char* key, const char* value)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The string that holds the message's media payload, if it has one.
Json* mediaPayload(Service service, Json& object)
{
    // Here the payload is a top-level string, and its key depends on the message type.
    if (service == Service::openAI) {
        if (hasValue(object, "type", "response.audio.delta") && isString(object, "delta"))
            return &object["delta"];
        if (hasValue(object, "type", "input_audio_buffer.append") && isString(object, "audio"))
            return &object["audio"];
        return nullptr;
    }
    const bool carriesMedia = hasValue(object, "event", "audio_received") || hasValue(object, "type", "send_audio")
        || hasValue(object, "type", "send_video");
    if (!carriesMedia)
        return nullptr;
    // In the other format the payload sits one level deeper, as in {"type": "send_audio", "data":
    // {"data": "QUJD"}}.
    const auto data = object.find("data");
    if (data == object.end() || !data->is_object() || !isString(*data, "data"))
        return nullptr;
    return &(*data)["data"];
}

} // namespace

std::optional<QString> formatLiveMessageLog(
    Service service, LoggingOptions options, const QByteArray& message, bool isIncoming)
{
    if (!options.contains(isIncoming ? LoggingOptions::incoming : LoggingOptions::outgoing))
        return std::nullopt;
    Json object = platform::json::parseOrDiscarded(message);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    if (Json* payload = mediaPayload(service, object)) {
        // Without the media option the whole message is left out, not just its payload.
        if (!options.contains(LoggingOptions::media))
            return std::nullopt;
        // Base64 is plain ASCII, so the string size equals the symbol count: "QUJD" becomes
        // "<Base64: 4 symbols>".
        const auto symbols = QString::fromStdString(payload->get<std::string>()).size();
        *payload = "<Base64: " + std::to_string(symbols) + " symbols>";
    }
    std::string text;
    try {
        text = object.dump(2);
    } catch (const Json::exception&) {
        // dump() throws on text that is not valid UTF-8; a message that cannot be printed must not
        // disturb the session.
        return std::nullopt;
    }
    const QString arrow = isIncoming ? QStringLiteral("<--") : QStringLiteral("-->");
    return arrow + QLatin1Char('\n') + QString::fromStdString(text) + QLatin1Char('\n') + arrow;
}

} // namespace kalvo::live
