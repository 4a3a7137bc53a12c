#include "Response.h"

#include "Coding.h"

namespace OpenAI {

using namespace Coding;

Response::Usage Response::Usage::fromJson(const Json& j)
{
    Usage usage;
    usage.totalTokens = requiredMember<int64_t>(j, "total_tokens");
    usage.inputTokens = requiredMember<int64_t>(j, "input_tokens");
    usage.outputTokens = requiredMember<int64_t>(j, "output_tokens");
    return usage;
}

Json Response::Usage::toJson() const
{
    return Json { { "total_tokens", totalTokens }, { "input_tokens", inputTokens }, { "output_tokens", outputTokens } };
}

Response::Config::Config(QString instructions, std::vector<Item> input,
    std::optional<std::vector<Session::Modality>> modalities, std::optional<Session::Voice> voice)
    : modalities(std::move(modalities))
    , instructions(std::move(instructions))
    , voice(voice)
    , input(std::move(input))
{
}

Response::Config Response::Config::fromJson(const Json& j)
{
    Config config;
    config.modalities = optionalMember<std::vector<Session::Modality>>(j, "modalities");
    config.instructions = requiredMember<QString>(j, "instructions");
    config.voice = optionalMember<Session::Voice>(j, "voice");
    config.outputAudioFormat = optionalMember<Session::AudioFormat>(j, "output_audio_format");
    config.tools = optionalMember<std::vector<Session::Tool>>(j, "tools");
    config.toolChoice = optionalMember<Session::ToolChoice>(j, "tool_choice");
    config.temperature = optionalMember<double>(j, "temperature");
    config.maxOutputTokens = optionalMember<int64_t>(j, "max_output_tokens");
    config.input = requiredMember<std::vector<Item>>(j, "input");
    return config;
}

Json Response::Config::toJson() const
{
    Json j = Json::object();
    putOptional(j, "modalities", modalities);
    j["instructions"] = write(instructions);
    putOptional(j, "voice", voice);
    putOptional(j, "output_audio_format", outputAudioFormat);
    putOptional(j, "tools", tools);
    putOptional(j, "tool_choice", toolChoice);
    putOptional(j, "temperature", temperature);
    putOptional(j, "max_output_tokens", maxOutputTokens);
    j["input"] = write(input);
    return j;
}

Response Response::fromJson(const Json& j)
{
    Response response;
    response.id = requiredMember<QString>(j, "id");
    response.status = requiredMember<Status>(j, "status");
    response.output = requiredMember<std::vector<Item>>(j, "output");
    response.usage = optionalMember<Usage>(j, "usage");
    return response;
}

Json Response::toJson() const
{
    Json j { { "id", write(id) }, { "status", write(status) }, { "output", write(output) } };
    putOptional(j, "usage", usage);
    return j;
}

void to_json(Json& j, const Response& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Response& value)
{
    value = Response::fromJson(j);
}
void to_json(Json& j, const Response::Config& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Response::Config& value)
{
    value = Response::Config::fromJson(j);
}

} // namespace OpenAI
