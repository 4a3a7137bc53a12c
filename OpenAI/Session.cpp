/*
 * Converts session settings between JSON and the Session value. Reading goes member by member
 * through the platform::json helpers, and nested settings have their own fromJson and toJson.
 * Reads ask for KeySpelling::snakeOrCamel, while writing uses snake_case keys only, so a document
 * can come back with other key spellings than it had.
 */
#include "Session.h"

#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;

Session::InputAudioTranscription Session::InputAudioTranscription::fromJson(const Json& j)
{
    return { required<QString>(j, "model", KeySpelling::snakeOrCamel) };
}

Json Session::InputAudioTranscription::toJson() const
{
    // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
    // is an object with one member and not an array.
    return Json { { "model", encode(model) } };
}

Session::TurnDetection Session::TurnDetection::fromJson(const Json& j)
{
    TurnDetection detection;
    // All four members are required: a turn detection object is taken whole or not at all, and the
    // zero defaults of the struct never stand in for a missing one.
    detection.type = required<TurnDetectionType>(j, "type", KeySpelling::snakeOrCamel);
    detection.threshold = required<double>(j, "threshold", KeySpelling::snakeOrCamel);
    detection.prefixPaddingMs = required<int64_t>(j, "prefix_padding_ms", KeySpelling::snakeOrCamel);
    detection.silenceDurationMs = required<int64_t>(j, "silence_duration_ms", KeySpelling::snakeOrCamel);
    return detection;
}

Json Session::TurnDetection::toJson() const
{
    return Json { { "type", encode(type) }, { "threshold", threshold }, { "prefix_padding_ms", prefixPaddingMs },
        { "silence_duration_ms", silenceDurationMs } };
}

Session Session::fromJson(const Json& j)
{
    Session session;
    // Members are read in this order and the first failure ends the read, so a document with
    // several faults reports only the earliest one here.
    session.modalities = required<std::vector<Modality>>(j, "modalities", KeySpelling::snakeOrCamel);
    session.instructions = required<QString>(j, "instructions", KeySpelling::snakeOrCamel);
    session.voice = required<Voice>(j, "voice", KeySpelling::snakeOrCamel);
    session.inputAudioFormat = required<AudioFormat>(j, "input_audio_format", KeySpelling::snakeOrCamel);
    session.outputAudioFormat = required<AudioFormat>(j, "output_audio_format", KeySpelling::snakeOrCamel);
    // Transcription, turn detection and the token limit are the members read as optional; the rest
    // have to be present.
    session.inputAudioTranscription
        = optional<InputAudioTranscription>(j, "input_audio_transcription", KeySpelling::snakeOrCamel);
    session.turnDetection = optional<TurnDetection>(j, "turn_detection", KeySpelling::snakeOrCamel);
    session.tools = required<std::vector<Tool>>(j, "tools", KeySpelling::snakeOrCamel);
    session.toolChoice = required<ToolChoice>(j, "tool_choice", KeySpelling::snakeOrCamel);
    session.temperature = required<double>(j, "temperature", KeySpelling::snakeOrCamel);
    session.maxOutputTokens = optional<int64_t>(j, "max_output_tokens", KeySpelling::snakeOrCamel);
    return session;
}

Json Session::toJson() const
{
    // Starts as an explicit object because a default-constructed Json is null.
    Json j = Json::object();
    j["modalities"] = encode(modalities);
    j["instructions"] = encode(instructions);
    j["voice"] = encode(voice);
    j["input_audio_format"] = encode(inputAudioFormat);
    j["output_audio_format"] = encode(outputAudioFormat);
    putOptional(j, "input_audio_transcription", inputAudioTranscription);
    putOptional(j, "turn_detection", turnDetection);
    j["tools"] = encode(tools);
    j["tool_choice"] = toolChoice.toJson();
    j["temperature"] = temperature;
    putOptional(j, "max_output_tokens", maxOutputTokens);
    return j;
}

void to_json(Json& j, const Session& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Session& value)
{
    // The session is built completely before the assignment, so if reading throws, value keeps its
    // old contents.
    value = Session::fromJson(j);
}

} // namespace OpenAI
