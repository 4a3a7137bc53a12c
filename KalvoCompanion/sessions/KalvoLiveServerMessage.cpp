/*
 * Turns one JSON frame from the live service into a ServerMessage. decode parses the text,
 * rewrites all object keys to camelCase, reads "event" and then fills the one field that belongs
 * to that event. The key rewrite has to come first, because the lookups and
 * FunctionResponseInfo::fromJson are given camelCase names. An event that cannot be recognised
 * ends in Failure, while malformed data ends in a DecodingError whose path is built up from the
 * inside out by requiredObject and atKey.
 */
#include "KalvoLiveServerMessage.h"

#include "OpenAI/Base64.h"
#include "platform/core/Json.h"

#include <cctype>

namespace kalvo::live {

namespace {

using Json = nlohmann::json;
using platform::DecodingError;
namespace pj = platform::json;

// Returns a reference into the given object, so the document must outlive the result.
const Json& requiredObject(const Json& object, const char* key)
{
    const Json* member = pj::findMember(object, key, pj::KeySpelling::snakeOrCamel);
    if (!member)
        throw DecodingError(
            DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".", { key });
    if (!member->is_object()) {
        // The mismatch is raised without knowing the key, so it is caught here just to add the key
        // to its path.
        try {
            pj::throwTypeMismatch("Dictionary", *member);
        } catch (const DecodingError& error) {
            throw error.prefixed(key);
        }
    }
    return *member;
}

// Runs read and puts key in front of the path of a DecodingError it throws. Other exceptions, such
// as FunctionResponseInfo::Failure, pass through unchanged.
template <class T> T atKey(const char* key, const auto& read)
{
    try {
        return read();
    } catch (const DecodingError& error) {
        throw error.prefixed(key);
    }
}

ServerMessage::Message decodeMessage(const Json& object)
{
    ServerMessage::Message message;
    // An absent "type" means a response message; a null one is an error.
    if (pj::findMember(object, "type", pj::KeySpelling::snakeOrCamel))
        message.type = pj::required<ServerMessage::Message::Type>(object, "type", pj::KeySpelling::snakeOrCamel);
    // Only the action is mandatory; the members read with pj::optional may be missing, so users of
    // the message must test them.
    message.action = pj::required<ServerMessage::Message::Action>(object, "action", pj::KeySpelling::snakeOrCamel);
    message.responseIdentifier = pj::optional<QString>(object, "responseId", pj::KeySpelling::snakeOrCamel);
    message.itemIdentifier = pj::optional<QString>(object, "itemId", pj::KeySpelling::snakeOrCamel);
    message.role = pj::optional<Role>(object, "role", pj::KeySpelling::snakeOrCamel);
    message.content = pj::optional<QString>(object, "content", pj::KeySpelling::snakeOrCamel);
    return message;
}

} // namespace

// The text is built from the member and not from event, which has been moved from by then. This
// relies on unsupportedEvent being declared before m_what. Without a name the text is
// "unsupportedEvent(nil)".
ServerMessage::Failure::Failure(std::optional<QString> event)
    : unsupportedEvent(std::move(event))
    , m_what("unsupportedEvent(" + (unsupportedEvent ? unsupportedEvent->toStdString() : std::string("nil")) + ")")
{
}

// Outer underscores are kept and inner ones removed: "_talk__id_" splits into "_", "talk__id" and
// "_", and gives "_talkId_".
std::string ServerMessage::convertFromSnakeCase(std::string_view key)
{
    const size_t first = key.find_first_not_of('_');
    // An empty key or one made only of underscores has no words to join.
    if (first == std::string_view::npos)
        return std::string(key);
    const size_t last = key.find_last_not_of('_');
    const std::string_view leading = key.substr(0, first);
    const std::string_view trailing = key.substr(last + 1);
    const std::string_view body = key.substr(first, last - first + 1);
    // Returning early protects keys already in camelCase: "talkId" stays as it is, while the loop
    // below would lower its capital.
    if (body.find('_') == std::string_view::npos)
        return std::string(key);

    std::string result(leading);
    bool firstPart = true;
    size_t start = 0;
    // The last part sets end to body.size(), so start becomes size + 1 and the loop stops.
    while (start <= body.size()) {
        size_t end = body.find('_', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view part = body.substr(start, end - start);
        // Doubled underscores give empty parts, which are skipped and do not use up the first-word
        // rule.
        if (!part.empty()) {
            for (size_t i = 0; i < part.size(); ++i) {
                // std::toupper and std::tolower are undefined for negative values, which a plain
                // char may hold for non-ASCII bytes.
                const auto c = static_cast<unsigned char>(part[i]);
                const bool upper = !firstPart && i == 0;
                result += static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
            }
            firstPart = false;
        }
        start = end + 1;
    }
    result += trailing;
    return result;
}

void ServerMessage::convertFromSnakeCase(Json& value)
{
    if (value.is_array()) {
        for (Json& element : value)
            convertFromSnakeCase(element);
        return;
    }
    if (!value.is_object())
        return;
    // Keys cannot be renamed in place, so the object is rebuilt. If two keys convert to the same
    // name, such as "talkId" and "talk_id", the one visited later replaces the other.
    Json converted = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        Json member = std::move(it.value());
        convertFromSnakeCase(member);
        converted[convertFromSnakeCase(std::string_view(it.key()))] = std::move(member);
    }
    value = std::move(converted);
}

ServerMessage ServerMessage::decode(const QByteArray& bytes)
{
    Json document = platform::json::parse(bytes);
    if (!document.is_object())
        pj::throwTypeMismatch("Dictionary", document);
    convertFromSnakeCase(document);

    ServerMessage result;
    const Json* eventMember = pj::findMember(document, "event", pj::KeySpelling::snakeOrCamel);
    std::optional<Event> event;
    if (eventMember && eventMember->is_string())
        event = platform::fromRawValue<Event>(eventMember->get_ref<const std::string&>());
    if (!event) {
        // A string event is kept for the exception so that handleMessage can log its name; a
        // missing or non-string one leaves it empty.
        std::optional<QString> text;
        if (eventMember && eventMember->is_string())
            text = QString::fromStdString(eventMember->get<std::string>());
        throw Failure(std::move(text));
    }
    result.event = *event;

    switch (*event) {
    case Event::avatarStateChanged: {
        const Json& data = requiredObject(document, "data");
        result.avatarState.state = atKey<AvatarState::State>(
            "data", [&] { return pj::required<AvatarState::State>(data, "state", pj::KeySpelling::snakeOrCamel); });
        break;
    }
    case Event::messageReceived: {
        const Json& data = requiredObject(document, "data");
        // The inner requiredObject runs inside the lambda, so a missing "message" is reported
        // under the path data, message.
        result.message = atKey<Message>("data", [&] { return decodeMessage(requiredObject(data, "message")); });
        break;
    }
    case Event::talkStateChanged: {
        const Json& data = requiredObject(document, "data");
        // atKey has to return a value, so the lambda fills result directly and returns a dummy 0.
        atKey<int>("data", [&] {
            result.talkState.state = pj::required<TalkState::State>(data, "state", pj::KeySpelling::snakeOrCamel);
            result.talkState.talkId = pj::required<QString>(data, "talkId", pj::KeySpelling::snakeOrCamel);
            return 0;
        });
        break;
    }
    case Event::audioReceived: {
        const Json& data = requiredObject(document, "data");
        // Reads the base64 text as a view to avoid copying it; document stays alive until the
        // decoding below is done.
        const std::string_view text = atKey<std::string_view>("data", [&]() -> std::string_view {
            const Json* inner = pj::findMember(data, "data", pj::KeySpelling::snakeOrCamel);
            if (!inner)
                throw DecodingError(
                    DecodingError::Kind::keyNotFound, "No value associated with key \"data\".", { "data" });
            try {
                return pj::readStringView(*inner);
            } catch (const DecodingError& error) {
                throw error.prefixed("data");
            }
        });
        auto audio = OpenAI::Base64::decode(text);
        // This is thrown outside atKey, so both levels of the path are written out here.
        if (!audio)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid base64-encoded data.", { "data", "data" });
        result.audio = std::move(*audio);
        break;
    }
    case Event::functionImplicitlyCalled: {
        const Json& data = requiredObject(document, "data");
        result.functionCall = atKey<std::shared_ptr<const FunctionResponseInfo>>(
            "data", [&] { return std::make_shared<const FunctionResponseInfo>(FunctionResponseInfo::fromJson(data)); });
        break;
    }
    }
    return result;
}

std::string_view rawValue(ServerMessage::Event event)
{
    return platform::rawValue(event);
}

} // namespace kalvo::live
