#include "Item.h"

#include "Base64.h"
#include "Coding.h"

namespace OpenAI {

using namespace Coding;

namespace {

const char* const invalidAudio = "Invalid base64-encoded audio data.";

std::string unknown(std::string_view prefix, std::string_view type)
{
    std::string text(prefix);
    text += type;
    return text;
}

std::string_view readType(const Json& j)
{
    const Json* member = findMember(j, "type");
    if (!member)
        throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key \"type\".", { "type" });
    try {
        return readStringView(*member);
    } catch (const DecodingError& error) {
        throw error.prefixed("type");
    }
}

} // namespace

Item::Audio Item::Audio::fromJson(const Json& j)
{
    Audio audio;
    // The transcript is read first, so a bad transcript is the error reported.
    audio.transcript = optionalMember<QString>(j, "transcript");
    const Json* text = findMember(j, "audio");
    if (text && !text->is_null()) {
        std::string_view base64;
        try {
            base64 = readStringView(*text);
        } catch (const DecodingError& error) {
            throw error.prefixed("audio");
        }
        auto bytes = Base64::decode(base64);
        if (!bytes)
            throwDataCorrupted("audio", invalidAudio);
        audio.audio = std::move(*bytes);
    }
    return audio;
}

Item::ContentPart Item::ContentPart::fromJson(const Json& j)
{
    const auto type = readType(j);
    if (type == "text")
        return makeText(requiredMember<QString>(j, "text"));
    if (type == "audio")
        return makeAudio(Audio::fromJson(j));
    throwDataCorrupted("type", unknown("Unknown content type: ", type));
}

Json Item::ContentPart::toJson() const
{
    return Message::Content(*this).toJson();
}

Item::Message::Content::Content(const ContentPart& part)
    : kind(part.kind == ContentPart::Kind::text ? Kind::text : Kind::audio)
    , text(part.text)
    , audio(part.audio)
{
}

std::optional<QString> Item::Message::Content::textOrTranscript() const
{
    switch (kind) {
    case Kind::text:
    case Kind::input_text:
        return text;
    case Kind::audio:
    case Kind::input_audio:
        return audio.transcript;
    }
    return std::nullopt;
}

Item::Message::Content Item::Message::Content::fromJson(const Json& j)
{
    const auto type = readType(j);
    if (type == "text")
        return makeText(requiredMember<QString>(j, "text"));
    if (type == "input_text")
        return makeInputText(requiredMember<QString>(j, "text"));
    if (type == "audio")
        return makeAudio(Audio::fromJson(j));
    if (type == "input_audio")
        return makeInputAudio(Audio::fromJson(j));
    throwDataCorrupted("type", unknown("Unknown content type: ", type));
}

Json Item::Message::Content::toJson() const
{
    static constexpr const char* typeNames[] = { "text", "audio", "input_text", "input_audio" };
    Json j = Json::object();
    j["type"] = typeNames[static_cast<int>(kind)];
    if (kind == Kind::text || kind == Kind::input_text) {
        j["text"] = write(text);
    } else {
        // The transcript key is always present, null when there is none.
        j["transcript"] = audio.transcript ? Json(write(*audio.transcript)) : Json(nullptr);
        j["audio"] = Base64::encode(audio.audio).toStdString();
    }
    return j;
}

Item::Message::Message(QString id, ItemRole role, std::vector<Content> content)
    : id(std::move(id))
    , role(role)
    , content(std::move(content))
{
}

Item::Message Item::Message::fromJson(const Json& j)
{
    Message message;
    message.id = requiredMember<QString>(j, "id");
    message.type = requiredMember<QString>(j, "type");
    message.status = requiredMember<ItemStatus>(j, "status");
    message.role = requiredMember<ItemRole>(j, "role");
    message.content = requiredMember<std::vector<Content>>(j, "content");
    return message;
}

Json Item::Message::toJson() const
{
    return Json { { "id", write(id) }, { "type", write(type) }, { "status", write(status) }, { "role", write(role) },
        { "content", write(content) } };
}

Item::FunctionCall Item::FunctionCall::fromJson(const Json& j)
{
    FunctionCall call;
    call.id = requiredMember<QString>(j, "id");
    call.type = requiredMember<QString>(j, "type");
    call.status = requiredMember<ItemStatus>(j, "status");
    call.callId = requiredMember<QString>(j, "call_id");
    call.name = requiredMember<QString>(j, "name");
    call.arguments = requiredMember<QString>(j, "arguments");
    return call;
}

Json Item::FunctionCall::toJson() const
{
    return Json { { "id", write(id) }, { "type", write(type) }, { "status", write(status) },
        { "call_id", write(callId) }, { "name", write(name) }, { "arguments", write(arguments) } };
}

Item::FunctionCallOutput::FunctionCallOutput(QString id, QString callId, QString output)
    : id(std::move(id))
    , callId(std::move(callId))
    , output(std::move(output))
{
}

Item::FunctionCallOutput Item::FunctionCallOutput::fromJson(const Json& j)
{
    FunctionCallOutput output;
    output.id = requiredMember<QString>(j, "id");
    output.type = requiredMember<QString>(j, "type");
    output.callId = requiredMember<QString>(j, "call_id");
    output.output = requiredMember<QString>(j, "output");
    return output;
}

Json Item::FunctionCallOutput::toJson() const
{
    return Json { { "id", write(id) }, { "type", write(type) }, { "call_id", write(callId) },
        { "output", write(output) } };
}

Item::Item()
    : value(std::in_place_index<0>, Message())
{
}

const QString& Item::id() const
{
    return std::visit([](const auto& payload) -> const QString& { return payload.id; }, value);
}

Item Item::fromJson(const Json& j)
{
    const auto type = readType(j);
    if (type == "message")
        return message(Message::fromJson(j));
    if (type == "function_call")
        return functionCall(FunctionCall::fromJson(j));
    if (type == "function_call_output")
        return functionCallOutput(FunctionCallOutput::fromJson(j));
    throwDataCorrupted("type", unknown("Unknown item type: ", type));
}

Json Item::toJson() const
{
    return std::visit([](const auto& payload) { return payload.toJson(); }, value);
}

void to_json(Json& j, const Item& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Item& value)
{
    value = Item::fromJson(j);
}

} // namespace OpenAI
