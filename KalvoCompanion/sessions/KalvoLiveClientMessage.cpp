/*
 * Builds the frames sent to the live service and encodes them as JSON. A factory picks the type
 * and fills only the fields that belong to it; toJson later switches on the same type and reads
 * just those fields, so the two must be changed together. Binary payloads stay raw bytes in the
 * value and become base64 only during encoding. A new type needs an enumerator, an entry in
 * typeTable, a factory and a case in toJson.
 */
#include "KalvoLiveClientMessage.h"

#include "OpenAI/Base64.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kalvo::live {

namespace {

using Json = nlohmann::json;

// The array size must grow with the enum: a type left out here gets an empty text from rawValue.
constexpr std::array<std::pair<ClientMessage::Type, std::string_view>, 8> typeTable { {
    { ClientMessage::Type::sendMessage, "send_message" },
    { ClientMessage::Type::sendAudio, "send_audio" },
    { ClientMessage::Type::talk, "talk" },
    { ClientMessage::Type::setSettings, "set_settings" },
    { ClientMessage::Type::sendFunctionOutput, "send_function_output" },
    { ClientMessage::Type::startVideo, "start_video" },
    { ClientMessage::Type::stopVideo, "stop_video" },
    { ClientMessage::Type::sendVideo, "send_video" },
} };

ClientMessage ofType(ClientMessage::Type type)
{
    ClientMessage message;
    message.type = type;
    return message;
}

std::string base64(const QByteArray& bytes)
{
    return OpenAI::Base64::encode(bytes).toStdString();
}

// A 32-bit float written as its shortest decimal form (0.8, not 0.800000011920929).
Json floatNumber(float value)
{
    // NaN and infinity have no digits to shorten, so they pass through as they are.
    if (!std::isfinite(value))
        return double(value);
    // The shortest form of a float, such as -1.1754944e-38, is well below 32 characters, which
    // leaves room for the terminator that strtod needs.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    *result.ptr = '\0';
    // 0.8F gives the text "0.8" and then the double nearest to 0.8; widening the float directly
    // would carry its rounding error into the JSON.
    return std::strtod(text, nullptr);
}

} // namespace

std::string_view rawValue(ClientMessage::Type type)
{
    for (const auto& [candidate, text] : typeTable)
        if (candidate == type)
            return text;
    return {};
}

ClientMessage ClientMessage::sendMessage(Message message)
{
    auto result = ofType(Type::sendMessage);
    result.message = std::move(message);
    return result;
}

ClientMessage ClientMessage::sendAudio(QByteArray bytes)
{
    auto result = ofType(Type::sendAudio);
    result.bytes = std::move(bytes);
    return result;
}

ClientMessage ClientMessage::talk(Talk talk)
{
    auto result = ofType(Type::talk);
    result.talkInfo = std::move(talk);
    return result;
}

ClientMessage ClientMessage::setSettings(SettingsInfo settings)
{
    auto result = ofType(Type::setSettings);
    result.settings = std::move(settings);
    return result;
}

ClientMessage ClientMessage::sendSunctionOutput(FunctionOutputInfo output)
{
    auto result = ofType(Type::sendFunctionOutput);
    result.functionOutput = std::move(output);
    return result;
}

ClientMessage ClientMessage::sendVideo(QByteArray pixels, int32_t width, int32_t height)
{
    auto result = ofType(Type::sendVideo);
    result.bytes = std::move(pixels);
    result.width = width;
    result.height = height;
    return result;
}

ClientMessage ClientMessage::startVideo()
{
    return ofType(Type::startVideo);
}
ClientMessage ClientMessage::stopVideo()
{
    return ofType(Type::stopVideo);
}

// The prefix ends in a space, so the summary follows it directly. Sending this also sets the
// temperature to 1.0.
ClientMessage ClientMessage::fileSummarySettings(const QString& summary)
{
    return setSettings({ fileSummaryInstructionsPrefix + summary, 1.0F });
}

Json ClientMessage::toJson() const
{
    Json object = Json::object();
    object["type"] = std::string(rawValue(type));
    switch (type) {
    case Type::sendMessage:
        object["data"] = { { "role", std::string(rawValue(message.role)) }, { "text", message.text.toStdString() },
            { "trigger_response", message.triggerResponse } };
        break;
    case Type::sendAudio:
        object["data"] = { { "data", base64(bytes) } };
        break;
    case Type::talk:
        object["data"] = { { "talk_id", talkInfo.talkId.toStdString() }, { "text", talkInfo.text.toStdString() } };
        break;
    case Type::setSettings:
        object["data"] = { { "instructions", settings.instructions.toStdString() },
            { "temperature", floatNumber(settings.temperature) } };
        break;
    case Type::sendFunctionOutput:
        object["data"]
            = { { "call_id", functionOutput.callId.toStdString() }, { "output", functionOutput.output.toStdString() } };
        break;
    case Type::sendVideo:
        object["data"] = { { "data", base64(bytes) }, { "width", int64_t(width) }, { "height", int64_t(height) } };
        break;
    // These two carry no "data" member at all; the type is the whole frame.
    case Type::startVideo:
    case Type::stopVideo:
        break;
    }
    return object;
}

// nlohmann::json finds this by argument-dependent lookup, so a ClientMessage can be assigned to a
// Json value directly.
void to_json(Json& j, const ClientMessage& message)
{
    j = message.toJson();
}

} // namespace kalvo::live
