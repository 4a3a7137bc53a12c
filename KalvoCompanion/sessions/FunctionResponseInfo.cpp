/*
 * Turns a function call requested by the model into a checked name plus a JSON object of
 * arguments, and then into typed arguments for a particular function. Calls come in either as a
 * JSON payload through fromJson() or as an OpenAI item through the converting constructor; both
 * check the name with requireName(). The parse...Arguments() methods run later on the stored
 * object and check that the name fits before reading members. Malformed JSON shapes raise
 * DecodingError, while unknown names and unusable arguments raise Failure.
 */
#include "FunctionResponseInfo.h"

#include "platform/core/Json.h"

namespace kalvo::live {

namespace {

using Json = nlohmann::json;
using platform::DecodingError;

const char* kindName(FunctionResponseInfo::Failure::Kind kind)
{
    switch (kind) {
    case FunctionResponseInfo::Failure::Kind::invalidFunctionName:
        return "invalidFunctionName";
    case FunctionResponseInfo::Failure::Kind::failedToParseArguments:
        return "failedToParseArguments";
    case FunctionResponseInfo::Failure::Kind::failedToParsePayload:
        return "failedToParsePayload";
    case FunctionResponseInfo::Failure::Kind::failedToPrepareArguments:
        return "failedToPrepareArguments";
    }
    return "unknown";
}

// Declared ahead because the object and array readers call each other.
Json freeFormArray(const Json& array, int depth);

// Free-form object members: nulls are left out; nesting past a fixed depth is dropped so
// hostile input cannot exhaust the stack.
Json freeFormObject(const Json& object, int depth)
{
    Json result = Json::object();
    // The outermost object has depth 0, so levels 0 to 64 keep their content and a container at
    // level 65 comes out empty.
    if (depth > 64)
        return result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Json& value = it.value();
        if (value.is_null())
            continue;
        if (value.is_object())
            result[it.key()] = freeFormObject(value, depth + 1);
        else if (value.is_array())
            result[it.key()] = freeFormArray(value, depth + 1);
        else
            result[it.key()] = value;
    }
    return result;
}

// Array elements: nulls skipped, numbers read as doubles, as the free-form reader does.
Json freeFormArray(const Json& array, int depth)
{
    Json result = Json::array();
    if (depth > 64)
        return result;
    for (const Json& element : array) {
        // Later elements move up when a null is skipped: [1,null,2] becomes [1.0,2.0], so
        // positions may differ from the input.
        if (element.is_null())
            continue;
        if (element.is_object())
            result.push_back(freeFormObject(element, depth + 1));
        else if (element.is_array())
            result.push_back(freeFormArray(element, depth + 1));
        else if (element.is_number())
            result.push_back(element.get<double>());
        else
            result.push_back(element);
    }
    return result;
}

// A missing member and one that is not a string both give nothing; an empty string counts as
// present.
std::optional<QString> stringArgument(const Json& arguments, const char* key)
{
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString requireString(const Json& arguments, const char* key)
{
    if (auto value = stringArgument(arguments, key))
        return *value;
    throw FunctionResponseInfo::Failure(FunctionResponseInfo::Failure::Kind::failedToPrepareArguments);
}

FunctionNames requireName(const QString& name)
{
    if (auto value = functionNameFromRawValue(name.toStdString()))
        return *value;
    throw FunctionResponseInfo::Failure(FunctionResponseInfo::Failure::Kind::invalidFunctionName, name);
}

} // namespace

// The text in m_what is the kind's name alone; the offending function name or argument text is
// carried in payload.
FunctionResponseInfo::Failure::Failure(Kind kind, QString payload)
    : kind(kind)
    , payload(std::move(payload))
    , m_what(kindName(kind))
{
}

// Guarantees that the stored arguments are a JSON object, whatever was passed, so lookups by key
// can rely on it.
FunctionResponseInfo::FunctionResponseInfo(QString callId, QString itemId, FunctionNames name, Json arguments)
    : callId(std::move(callId))
    , itemId(std::move(itemId))
    , name(name)
    , arguments(arguments.is_object() ? std::move(arguments) : Json::object())
{
}

FunctionResponseInfo FunctionResponseInfo::fromJson(const Json& payload)
{
    if (!payload.is_object())
        platform::json::throwTypeMismatch("Dictionary", payload);
    auto callId = platform::json::required<QString>(payload, "callId", platform::json::KeySpelling::snakeOrCamel);
    auto itemId = platform::json::required<QString>(payload, "itemId", platform::json::KeySpelling::snakeOrCamel);
    Json arguments = Json::object();
    // Missing and null arguments both mean an empty object, while another non-object value such as
    // [] is a type mismatch.
    if (const Json* member
        = platform::json::findMember(payload, "arguments", platform::json::KeySpelling::snakeOrCamel);
        member && !member->is_null()) {
        if (!member->is_object()) {
            // The mismatch is caught and rethrown so that the error's path names the "arguments"
            // member.
            try {
                platform::json::throwTypeMismatch("Dictionary", *member);
            } catch (const DecodingError& error) {
                throw error.prefixed("arguments");
            }
        }
        arguments = freeFormObject(*member, 0);
    }
    // The name is checked last, so a missing id or badly typed arguments are reported ahead of an
    // unknown function name.
    const auto name
        = requireName(platform::json::required<QString>(payload, "name", platform::json::KeySpelling::snakeOrCamel));
    return FunctionResponseInfo(std::move(callId), std::move(itemId), name, std::move(arguments));
}

namespace {

// Reads the argument text of an OpenAI call. "{}" is accepted, "[1]" raises failedToParseArguments
// with the text as payload, and "5" is treated as invalid JSON. The object is not passed through
// freeFormObject(), so nulls and number types stay as parsed.
Json parseRealtimeArguments(const OpenAI::Item::FunctionCall& functionCall)
{
    const std::string text = functionCall.arguments.toStdString();
    Json parsed = platform::json::parse(std::string_view(text));
    // The parser's default options accept only an object or an array at the top level.
    if (!parsed.is_object() && !parsed.is_array())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "The given data was not valid JSON.");
    if (!parsed.is_object())
        throw FunctionResponseInfo::Failure(
            FunctionResponseInfo::Failure::Kind::failedToParseArguments, functionCall.arguments);
    return parsed;
}

} // namespace

// C++ leaves the order of these two checks open, so when both name and arguments are bad, either
// error may be the one thrown.
FunctionResponseInfo::FunctionResponseInfo(const OpenAI::Item::FunctionCall& functionCall)
    : FunctionResponseInfo(
        functionCall.callId, functionCall.id, requireName(functionCall.name), parseRealtimeArguments(functionCall))
{
}

FunctionResponseInfo::SearchArguments FunctionResponseInfo::parseSearchArguments() const
{
    // The kind comes from the function name, not from the arguments; a function that is no search
    // fails before the query is read.
    SearchKind kind;
    switch (name) {
    case FunctionNames::findYoutubeVideo:
        kind = SearchKind::youtube;
        break;
    case FunctionNames::searchPlaceOnMap:
        kind = SearchKind::map;
        break;
    case FunctionNames::findWebsiteByQuery:
        kind = SearchKind::web;
        break;
    default:
        throw Failure(Failure::Kind::failedToPrepareArguments);
    }
    return { requireString(arguments, "query"), kind };
}

FunctionResponseInfo::TextContentArguments FunctionResponseInfo::parseTextContentArguments() const
{
    if (name != FunctionNames::generateTextContent)
        throw Failure(Failure::Kind::failedToPrepareArguments);
    TextContentArguments result;
    result.topic = requireString(arguments, "topic");
    // The snake_case spelling wins when both are strings: content_type "poem" with contentType
    // "essay" gives "poem". If content_type is missing or not a string, contentType becomes
    // mandatory.
    if (auto snake = stringArgument(arguments, "content_type"))
        result.contentType = *snake;
    else
        result.contentType = requireString(arguments, "contentType");
    result.audience = requireString(arguments, "audience");
    result.length = requireString(arguments, "length");
    return result;
}

const char* searchTypeString(FunctionResponseInfo::SearchKind kind)
{
    switch (kind) {
    case FunctionResponseInfo::SearchKind::youtube:
        return "YOUTUBE";
    case FunctionResponseInfo::SearchKind::map:
        return "MAP";
    case FunctionResponseInfo::SearchKind::web:
        return "WEB";
    }
    // Reached only if the value matches no enumerator; it then counts as a web search.
    return "WEB";
}

} // namespace kalvo::live
