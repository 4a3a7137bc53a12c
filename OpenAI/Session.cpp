#include "Session.h"

#include "Coding.h"

namespace OpenAI {

using namespace Coding;

Session::InputAudioTranscription Session::InputAudioTranscription::fromJson(const Json& j)
{
    return { requiredMember<QString>(j, "model") };
}

Json Session::InputAudioTranscription::toJson() const
{
    return Json { { "model", write(model) } };
}

Session::TurnDetection Session::TurnDetection::fromJson(const Json& j)
{
    TurnDetection detection;
    detection.type = requiredMember<TurnDetectionType>(j, "type");
    detection.threshold = requiredMember<double>(j, "threshold");
    detection.prefixPaddingMs = requiredMember<int64_t>(j, "prefix_padding_ms");
    detection.silenceDurationMs = requiredMember<int64_t>(j, "silence_duration_ms");
    return detection;
}

Json Session::TurnDetection::toJson() const
{
    return Json { { "type", write(type) }, { "threshold", threshold }, { "prefix_padding_ms", prefixPaddingMs },
        { "silence_duration_ms", silenceDurationMs } };
}

Session Session::fromJson(const Json& j)
{
    Session session;
    session.modalities = requiredMember<std::vector<Modality>>(j, "modalities");
    session.instructions = requiredMember<QString>(j, "instructions");
    session.voice = requiredMember<Voice>(j, "voice");
    session.inputAudioFormat = requiredMember<AudioFormat>(j, "input_audio_format");
    session.outputAudioFormat = requiredMember<AudioFormat>(j, "output_audio_format");
    session.inputAudioTranscription = optionalMember<InputAudioTranscription>(j, "input_audio_transcription");
    session.turnDetection = optionalMember<TurnDetection>(j, "turn_detection");
    session.tools = requiredMember<std::vector<Tool>>(j, "tools");
    session.toolChoice = requiredMember<ToolChoice>(j, "tool_choice");
    session.temperature = requiredMember<double>(j, "temperature");
    session.maxOutputTokens = optionalMember<int64_t>(j, "max_output_tokens");
    return session;
}

Json Session::toJson() const
{
    Json j = Json::object();
    j["modalities"] = write(modalities);
    j["instructions"] = write(instructions);
    j["voice"] = write(voice);
    j["input_audio_format"] = write(inputAudioFormat);
    j["output_audio_format"] = write(outputAudioFormat);
    putOptional(j, "input_audio_transcription", inputAudioTranscription);
    putOptional(j, "turn_detection", turnDetection);
    j["tools"] = write(tools);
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
    value = Session::fromJson(j);
}

} // namespace OpenAI
