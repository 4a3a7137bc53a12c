/*
 * Converts responses, their token usage and the settings for requesting one between C++ records
 * and JSON. Each reader fills a default record key by key, so the first bad key in source order is
 * the one reported and no partly filled record is returned. Writers set the plain members directly
 * and pass the optional ones through putOptional. The free functions at the end connect Response
 * and its Config to nlohmann's own conversions.
 */
#include "Response.h"

#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;

// All three counts are read independently; the total is not checked against input plus output.
Response::Usage Response::Usage::fromJson(const Json& j)
{
    Usage usage;
    usage.totalTokens = required<int64_t>(j, "total_tokens", KeySpelling::snakeOrCamel);
    usage.inputTokens = required<int64_t>(j, "input_tokens", KeySpelling::snakeOrCamel);
    usage.outputTokens = required<int64_t>(j, "output_tokens", KeySpelling::snakeOrCamel);
    return usage;
}

Json Response::Usage::toJson() const
{
    return Json { { "total_tokens", totalTokens }, { "input_tokens", inputTokens }, { "output_tokens", outputTokens } };
}

// Covers the commonly set members; output format, tools, tool choice, temperature and token limit
// start as none and are assigned afterwards. The initialisers follow the declaration order in the
// header, which is the order in which members are really initialised.
Response::Config::Config(QString instructions, std::vector<Item> input,
    std::optional<std::vector<Session::Modality>> modalities, std::optional<Session::Voice> voice)
    : modalities(std::move(modalities))
    , instructions(std::move(instructions))
    , voice(voice)
    , input(std::move(input))
{
}

// Only "instructions" and "input" go through required; the other settings may be none in the
// record. Numbers are taken without a range check.
Response::Config Response::Config::fromJson(const Json& j)
{
    Config config;
    config.modalities = optional<std::vector<Session::Modality>>(j, "modalities", KeySpelling::snakeOrCamel);
    config.instructions = required<QString>(j, "instructions", KeySpelling::snakeOrCamel);
    config.voice = optional<Session::Voice>(j, "voice", KeySpelling::snakeOrCamel);
    config.outputAudioFormat = optional<Session::AudioFormat>(j, "output_audio_format", KeySpelling::snakeOrCamel);
    config.tools = optional<std::vector<Session::Tool>>(j, "tools", KeySpelling::snakeOrCamel);
    config.toolChoice = optional<Session::ToolChoice>(j, "tool_choice", KeySpelling::snakeOrCamel);
    config.temperature = optional<double>(j, "temperature", KeySpelling::snakeOrCamel);
    config.maxOutputTokens = optional<int64_t>(j, "max_output_tokens", KeySpelling::snakeOrCamel);
    config.input = required<std::vector<Item>>(j, "input", KeySpelling::snakeOrCamel);
    return config;
}

Json Response::Config::toJson() const
{
    Json j = Json::object();
    putOptional(j, "modalities", modalities);
    // Written without a condition, as "input" is below, so an empty value still produces its key,
    // which Config::fromJson requires.
    j["instructions"] = encode(instructions);
    putOptional(j, "voice", voice);
    putOptional(j, "output_audio_format", outputAudioFormat);
    putOptional(j, "tools", tools);
    putOptional(j, "tool_choice", toolChoice);
    putOptional(j, "temperature", temperature);
    putOptional(j, "max_output_tokens", maxOutputTokens);
    j["input"] = encode(input);
    return j;
}

Response Response::fromJson(const Json& j)
{
    Response response;
    response.id = required<QString>(j, "id", KeySpelling::snakeOrCamel);
    response.status = required<Status>(j, "status", KeySpelling::snakeOrCamel);
    response.output = required<std::vector<Item>>(j, "output", KeySpelling::snakeOrCamel);
    // Usage is the one optional member, so a response can be read before any token counts exist.
    response.usage = optional<Usage>(j, "usage", KeySpelling::snakeOrCamel);
    return response;
}

Json Response::toJson() const
{
    // The pairs form an object through nlohmann's braced-list rule; usage is added afterwards
    // because its key depends on whether there is a value.
    Json j { { "id", encode(id) }, { "status", encode(status) }, { "output", encode(output) } };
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
// Config has its own pair of hooks because nlohmann picks them by the exact type being converted.
void to_json(Json& j, const Response::Config& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Response::Config& value)
{
    value = Response::Config::fromJson(j);
}

} // namespace OpenAI
