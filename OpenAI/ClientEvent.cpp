/*
 * Builds outgoing realtime events and turns them into JSON. The static factories go through
 * make(), which puts the wanted record into the variant and lets a lambda fill in the members.
 * toJson() visits the variant with Writer, and encoded() dumps that object to bytes. The type text
 * comes from the record's own default, so the factories leave it alone.
 */
#include "ClientEvent.h"

#include "Base64.h"
#include "platform/core/Json.h"

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;

namespace {

// Fills the record in place: moving a filled record into the variant trips GCC's
// maybe-uninitialized analysis on optional members.
template <class Record, class Fill> ClientEvent make(std::optional<QString> eventId, Fill fill)
{
    // The variant has to hold Record before std::get, which throws on another alternative. The
    // reference then points into event itself.
    ClientEvent event { Record {} };
    auto& record = std::get<Record>(event.value);
    record.eventId = std::move(eventId);
    // fill runs before make() returns, so the lambdas may capture the factory's parameters by
    // reference.
    fill(record);
    return event;
}

// For events with nothing to say beyond their id and type: commit, clear and cancel.
Json eventIdOnly(const std::optional<QString>& eventId, const QString& type)
{
    Json j = Json::object();
    putOptional(j, "event_id", eventId);
    j["type"] = encode(type);
    return j;
}

// One overload per alternative of the variant; std::visit does not compile if one cannot be
// matched, so a new event type needs its overload here.
struct Writer {
    Json operator()(const ClientEvent::SessionUpdateEvent& event) const
    {
        Json j = Json::object();
        putOptional(j, "event_id", event.eventId);
        j["session"] = event.session.toJson();
        j["type"] = encode(event.type);
        return j;
    }
    Json operator()(const ClientEvent::InputAudioBufferAppendEvent& event) const
    {
        Json j = Json::object();
        putOptional(j, "event_id", event.eventId);
        // The audio is base64 text already; this encode() is the JSON one for strings, not
        // Base64::encode.
        j["audio"] = encode(event.audio);
        j["type"] = encode(event.type);
        return j;
    }
    Json operator()(const ClientEvent::InputAudioBufferCommitEvent& event) const
    {
        return eventIdOnly(event.eventId, event.type);
    }
    Json operator()(const ClientEvent::InputAudioBufferClearEvent& event) const
    {
        return eventIdOnly(event.eventId, event.type);
    }
    Json operator()(const ClientEvent::ConversationItemCreateEvent& event) const
    {
        Json j = Json::object();
        putOptional(j, "event_id", event.eventId);
        putOptional(j, "previous_item_id", event.previousItemId);
        j["item"] = event.item.toJson();
        j["type"] = encode(event.type);
        return j;
    }
    // Shared by truncation and deletion, whose records have the same members; the type text tells
    // the resulting objects apart. The two numbers are written even when zero.
    template <class Event> Json itemEdit(const Event& event) const
    {
        Json j = Json::object();
        putOptional(j, "event_id", event.eventId);
        putOptional(j, "item_id", event.itemId);
        j["content_index"] = event.contentIndex;
        j["audio_end_ms"] = event.audioEndMs;
        j["type"] = encode(event.type);
        return j;
    }
    Json operator()(const ClientEvent::ConversationItemTruncateEvent& event) const { return itemEdit(event); }
    Json operator()(const ClientEvent::ConversationItemDeleteEvent& event) const { return itemEdit(event); }
    Json operator()(const ClientEvent::ResponseCreateEvent& event) const
    {
        Json j = Json::object();
        putOptional(j, "event_id", event.eventId);
        // Without a config the "response" key is left out altogether rather than written as null.
        putOptional(j, "response", event.response);
        j["type"] = encode(event.type);
        return j;
    }
    Json operator()(const ClientEvent::ResponseCancelEvent& event) const
    {
        return eventIdOnly(event.eventId, event.type);
    }
};

} // namespace

ClientEvent ClientEvent::updateSession(std::optional<QString> eventId, Session session)
{
    return make<SessionUpdateEvent>(std::move(eventId), [&](auto& event) { event.session = std::move(session); });
}

ClientEvent ClientEvent::appendInputAudioBuffer(std::optional<QString> eventId, const QByteArray& audio)
{
    // Base64 text is plain ASCII, so fromLatin1 maps it character by character: the bytes of "Man"
    // are stored as "TWFu".
    return make<InputAudioBufferAppendEvent>(
        std::move(eventId), [&](auto& event) { event.audio = QString::fromLatin1(Base64::encode(audio)); });
}

ClientEvent ClientEvent::commitInputAudioBuffer(std::optional<QString> eventId)
{
    return make<InputAudioBufferCommitEvent>(std::move(eventId), [](auto&) {});
}

ClientEvent ClientEvent::clearInputAudioBuffer(std::optional<QString> eventId)
{
    return make<InputAudioBufferClearEvent>(std::move(eventId), [](auto&) {});
}

ClientEvent ClientEvent::createConversationItem(
    std::optional<QString> eventId, std::optional<QString> previousItemId, Item item)
{
    // previousItemId and item are the function's own parameters, taken by value, so both can be
    // moved into the record.
    return make<ConversationItemCreateEvent>(std::move(eventId), [&](auto& event) {
        event.previousItemId = std::move(previousItemId);
        event.item = std::move(item);
    });
}

ClientEvent ClientEvent::truncateConversationItem(
    std::optional<QString> eventId, std::optional<QString> itemId, int64_t contentIndex, int64_t audioEndMs)
{
    return make<ConversationItemTruncateEvent>(std::move(eventId), [&](auto& event) {
        event.itemId = std::move(itemId);
        event.contentIndex = contentIndex;
        event.audioEndMs = audioEndMs;
    });
}

ClientEvent ClientEvent::deleteConversationItem(
    std::optional<QString> eventId, std::optional<QString> itemId, int64_t contentIndex, int64_t audioEndMs)
{
    return make<ConversationItemDeleteEvent>(std::move(eventId), [&](auto& event) {
        event.itemId = std::move(itemId);
        event.contentIndex = contentIndex;
        event.audioEndMs = audioEndMs;
    });
}

ClientEvent ClientEvent::createResponse(std::optional<QString> eventId, std::optional<Response::Config> response)
{
    return make<ResponseCreateEvent>(std::move(eventId), [&](auto& event) { event.response = std::move(response); });
}

ClientEvent ClientEvent::cancelResponse(std::optional<QString> eventId)
{
    return make<ResponseCancelEvent>(std::move(eventId), [](auto&) {});
}

Json ClientEvent::toJson() const
{
    return std::visit(Writer {}, value);
}

QByteArray ClientEvent::encoded() const
{
    return platform::json::dumpBytes(toJson());
}

// nlohmann::json finds this by argument-dependent lookup, so an event can be assigned to a json
// value or placed inside one.
void to_json(Json& j, const ClientEvent& value)
{
    j = value.toJson();
}

} // namespace OpenAI
