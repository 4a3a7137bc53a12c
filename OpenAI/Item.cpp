/*
 * Reads and writes one conversation entry as JSON. Item::fromJson looks at the "type" key first
 * and hands the same whole object to the matching payload reader, because the payload's fields sit
 * beside "type" rather than under a key of their own. Message parts are chosen the same way, one
 * level down. Writing goes back through the variant to the payload's toJson, so an entry comes out
 * flat again. Absent and malformed input are kept apart: an unknown type or bad base64 is a
 * data-corrupted error at the key concerned.
 */
#include "Item.h"

#include "Base64.h"
#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;

namespace {

const char* const invalidAudio = "Invalid base64-encoded audio data.";

// Joins the two views into an owned message, so the error text does not depend on the JSON it
// quotes: "Unknown item type: " and "foo" give "Unknown item type: foo".
std::string unknown(std::string_view prefix, std::string_view type)
{
    std::string text(prefix);
    text += type;
    return text;
}

// Shared first step of the readers that choose by "type". The result is a view, not a copy, so use
// it only while j is alive.
std::string_view readType(const Json& j)
{
    const Json* member = findMember(j, "type", KeySpelling::snakeOrCamel);
    if (!member)
        throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key \"type\".", { "type" });
    try {
        return readStringView(*member);
    } catch (const DecodingError& error) {
        // Puts the key in front of the error, so a "type" of the wrong JSON type is reported at
        // "type" and not at the enclosing object.
        throw error.prefixed("type");
    }
}

} // namespace

// Takes the whole content part, not the value of its "audio" key, since the transcript is a
// sibling of the audio. A missing or null "audio" leaves the bytes empty and is no error.
Item::Audio Item::Audio::fromJson(const Json& j)
{
    Audio audio;
    // The transcript is read first, so a bad transcript is the error reported.
    audio.transcript = optional<QString>(j, "transcript", KeySpelling::snakeOrCamel);
    const Json* text = findMember(j, "audio", KeySpelling::snakeOrCamel);
    if (text && !text->is_null()) {
        std::string_view base64;
        try {
            base64 = readStringView(*text);
        } catch (const DecodingError& error) {
            throw error.prefixed("audio");
        }
        auto bytes = Base64::decode(base64);
        // Failing here keeps undecodable audio distinct from audio that was not sent, which also
        // ends up as empty bytes.
        if (!bytes)
            throwDataCorrupted("audio", invalidAudio);
        audio.audio = std::move(*bytes);
    }
    return audio;
}

// Accepts "text" and "audio" alone; "input_text" and "input_audio", which Message::Content takes,
// are errors here.
Item::ContentPart Item::ContentPart::fromJson(const Json& j)
{
    const auto type = readType(j);
    if (type == "text")
        return makeText(required<QString>(j, "text", KeySpelling::snakeOrCamel));
    if (type == "audio")
        return makeAudio(Audio::fromJson(j));
    throwDataCorrupted("type", unknown("Unknown content type: ", type));
}

// Goes through Message::Content so that both types share one writer and one JSON shape.
Json Item::ContentPart::toJson() const
{
    return Message::Content(*this).toJson();
}

// The two Kind enumerations are separate types, so the value is mapped by name, not cast. A new
// ContentPart kind would fall into the audio branch until it is added here.
Item::Message::Content::Content(const ContentPart& part)
    : kind(part.kind == ContentPart::Kind::text ? Kind::text : Kind::audio)
    , text(part.text)
    , audio(part.audio)
{
}

// Text kinds yield a value even when the text is empty; audio kinds yield none when no transcript
// came with them.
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
    // Reached only if kind holds a value outside its enumerators; with no default label, compilers
    // can warn about a newly added kind.
    return std::nullopt;
}

Item::Message::Content Item::Message::Content::fromJson(const Json& j)
{
    const auto type = readType(j);
    if (type == "text")
        return makeText(required<QString>(j, "text", KeySpelling::snakeOrCamel));
    if (type == "input_text")
        return makeInputText(required<QString>(j, "text", KeySpelling::snakeOrCamel));
    if (type == "audio")
        return makeAudio(Audio::fromJson(j));
    if (type == "input_audio")
        return makeInputAudio(Audio::fromJson(j));
    throwDataCorrupted("type", unknown("Unknown content type: ", type));
}

Json Item::Message::Content::toJson() const
{
    // Indexed by the numeric value of Kind, so the order must follow the enumeration: input_text
    // is 2 and selects "input_text".
    static constexpr const char* typeNames[] = { "text", "audio", "input_text", "input_audio" };
    Json j = Json::object();
    j["type"] = typeNames[static_cast<int>(kind)];
    if (kind == Kind::text || kind == Kind::input_text) {
        j["text"] = encode(text);
    } else {
        // The transcript key is always present, null when there is none.
        j["transcript"] = audio.transcript ? Json(encode(*audio.transcript)) : Json(nullptr);
        j["audio"] = Base64::encode(audio.audio).toStdString();
    }
    return j;
}

// Leaves type and status to their member defaults, "message" and completed.
Item::Message::Message(QString id, ItemRole role, std::vector<Content> content)
    : id(std::move(id))
    , role(role)
    , content(std::move(content))
{
}

// Stores "type" as read without comparing it with "message"; Item::fromJson has already made that
// choice when it calls this.
Item::Message Item::Message::fromJson(const Json& j)
{
    Message message;
    message.id = required<QString>(j, "id", KeySpelling::snakeOrCamel);
    message.type = required<QString>(j, "type", KeySpelling::snakeOrCamel);
    message.status = required<ItemStatus>(j, "status", KeySpelling::snakeOrCamel);
    message.role = required<ItemRole>(j, "role", KeySpelling::snakeOrCamel);
    message.content = required<std::vector<Content>>(j, "content", KeySpelling::snakeOrCamel);
    return message;
}

Json Item::Message::toJson() const
{
    // nlohmann turns a braced list of string-led pairs into an object, not an array.
    return Json { { "id", encode(id) }, { "type", encode(type) }, { "status", encode(status) },
        { "role", encode(role) }, { "content", encode(content) } };
}

// The arguments stay a string and are not parsed, so this reader does not notice malformed JSON
// inside them.
Item::FunctionCall Item::FunctionCall::fromJson(const Json& j)
{
    FunctionCall call;
    call.id = required<QString>(j, "id", KeySpelling::snakeOrCamel);
    call.type = required<QString>(j, "type", KeySpelling::snakeOrCamel);
    call.status = required<ItemStatus>(j, "status", KeySpelling::snakeOrCamel);
    call.callId = required<QString>(j, "call_id", KeySpelling::snakeOrCamel);
    call.name = required<QString>(j, "name", KeySpelling::snakeOrCamel);
    call.arguments = required<QString>(j, "arguments", KeySpelling::snakeOrCamel);
    return call;
}

Json Item::FunctionCall::toJson() const
{
    return Json { { "id", encode(id) }, { "type", encode(type) }, { "status", encode(status) },
        { "call_id", encode(callId) }, { "name", encode(name) }, { "arguments", encode(arguments) } };
}

Item::FunctionCallOutput::FunctionCallOutput(QString id, QString callId, QString output)
    : id(std::move(id))
    , callId(std::move(callId))
    , output(std::move(output))
{
}

// Unlike the other two payloads, an output has no status and no "status" key is looked up.
Item::FunctionCallOutput Item::FunctionCallOutput::fromJson(const Json& j)
{
    FunctionCallOutput output;
    output.id = required<QString>(j, "id", KeySpelling::snakeOrCamel);
    output.type = required<QString>(j, "type", KeySpelling::snakeOrCamel);
    output.callId = required<QString>(j, "call_id", KeySpelling::snakeOrCamel);
    output.output = required<QString>(j, "output", KeySpelling::snakeOrCamel);
    return output;
}

Json Item::FunctionCallOutput::toJson() const
{
    return Json { { "id", encode(id) }, { "type", encode(type) }, { "call_id", encode(callId) },
        { "output", encode(output) } };
}

// Index 0 is Message, so kind() of a default item is Kind::message.
Item::Item()
    : value(std::in_place_index<0>, Message())
{
}

const QString& Item::id() const
{
    // The spelled-out return type keeps this a reference into the held payload; it is valid until
    // the item is changed or destroyed. A new payload type needs an id member of type QString.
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

// These two free functions are the hooks nlohmann finds by argument lookup, letting an Item be
// converted with its ordinary syntax.
void to_json(Json& j, const Item& value)
{
    j = value.toJson();
}
void from_json(const Json& j, Item& value)
{
    value = Item::fromJson(j);
}

} // namespace OpenAI
