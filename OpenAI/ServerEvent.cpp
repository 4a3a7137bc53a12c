/*
 * Turns realtime server events into typed records and back, driven by two compile-time tables. One
 * lists each record's members with their JSON keys; the other pairs each "type" string with a
 * function that reads the variant alternative at the same position. Reading finds the type, calls
 * that function and fills the record field by field; writing visits the held record, emits its
 * fields and adds the type last. The position of a type string, its Kind and its variant
 * alternative must therefore agree.
 */
#include "ServerEvent.h"

#include "Base64.h"
#include "platform/core/Json.h"

#include <array>
#include <tuple>
#include <utility>

namespace OpenAI {

using namespace platform::json;
using platform::DecodingError;
using E = ServerEvent;

namespace {

// Ties a JSON key to a member of record R. The member's type M is kept in the field's type, which
// lets readField and writeField choose the conversion at compile time.
template <class R, class M> struct Field {
    std::string_view key;
    M R::*member;
};

// Lets R and M be deduced from the arguments, so table rows need not spell them out.
template <class R, class M> constexpr Field<R, M> field(std::string_view key, M R::*member)
{
    return { key, member };
}

// Tells optional members from plain ones, so they are read as optional and left out when empty.
template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};

// Each record's members in reading order, under their wire keys.
template <class R> struct Fields;

// The alias R lets each row write &R::member without repeating the record name. The field list can
// be variadic because the commas inside each field(...) call are protected by its parentheses.
#define KALVO_FIELDS(Record, ...)                                                                                      \
    template <> struct Fields<Record> {                                                                                \
        using R = Record;                                                                                              \
        static constexpr auto get() { return std::make_tuple(__VA_ARGS__); }                                           \
    };

// "type" is left out of these rows: fromJson has used it before a record is read, and toJson adds
// it afterwards. A record needs a row here to be a variant alternative, since the undefined
// primary template otherwise stops compilation.
KALVO_FIELDS(E::ErrorEvent, field("event_id", &R::eventId), field("error", &R::error))
KALVO_FIELDS(E::SessionEvent, field("event_id", &R::eventId), field("session", &R::session))
KALVO_FIELDS(E::ConversationCreatedEvent, field("event_id", &R::eventId), field("conversation", &R::conversation))
KALVO_FIELDS(E::InputAudioBufferCommittedEvent, field("event_id", &R::eventId),
    field("previous_item_id", &R::previousItemId), field("item_id", &R::itemId))
KALVO_FIELDS(E::InputAudioBufferClearedEvent, field("event_id", &R::eventId))
KALVO_FIELDS(E::InputAudioBufferSpeechStartedEvent, field("event_id", &R::eventId),
    field("audio_start_ms", &R::audioStartMs), field("item_id", &R::itemId))
KALVO_FIELDS(E::InputAudioBufferSpeechStoppedEvent, field("event_id", &R::eventId),
    field("audio_end_ms", &R::audioEndMs), field("item_id", &R::itemId))
KALVO_FIELDS(E::ConversationItemCreatedEvent, field("event_id", &R::eventId),
    field("previous_item_id", &R::previousItemId), field("item", &R::item))
KALVO_FIELDS(E::ConversationItemInputAudioTranscriptionCompletedEvent, field("event_id", &R::eventId),
    field("item_id", &R::itemId), field("content_index", &R::contentIndex), field("transcript", &R::transcript))
KALVO_FIELDS(E::ConversationItemInputAudioTranscriptionFailedEvent, field("event_id", &R::eventId),
    field("item_id", &R::itemId), field("content_index", &R::contentIndex), field("error", &R::error))
KALVO_FIELDS(E::ConversationItemTruncatedEvent, field("event_id", &R::eventId), field("item_id", &R::itemId),
    field("content_index", &R::contentIndex), field("audio_end_ms", &R::audioEndMs))
KALVO_FIELDS(E::ConversationItemDeletedEvent, field("event_id", &R::eventId), field("item_id", &R::itemId))
KALVO_FIELDS(E::ResponseEvent, field("event_id", &R::eventId), field("response", &R::response))
KALVO_FIELDS(E::ResponseOutputItemAddedEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("output_index", &R::outputIndex), field("item", &R::item))
KALVO_FIELDS(E::ResponseOutputItemDoneEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("output_index", &R::outputIndex), field("item", &R::item))
KALVO_FIELDS(E::ResponseContentPartAddedEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("part", &R::part))
KALVO_FIELDS(E::ResponseContentPartDoneEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("part", &R::part))
KALVO_FIELDS(E::ResponseTextDeltaEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("delta", &R::delta))
KALVO_FIELDS(E::ResponseTextDoneEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("text", &R::text))
KALVO_FIELDS(E::ResponseAudioTranscriptDeltaEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("delta", &R::delta))
KALVO_FIELDS(E::ResponseAudioTranscriptDoneEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("transcript", &R::transcript))
KALVO_FIELDS(E::ResponseAudioDeltaEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex),
    field("delta", &R::delta))
KALVO_FIELDS(E::ResponseAudioDoneEvent, field("event_id", &R::eventId), field("response_id", &R::responseId),
    field("item_id", &R::itemId), field("output_index", &R::outputIndex), field("content_index", &R::contentIndex))
KALVO_FIELDS(E::ResponseFunctionCallArgumentsDeltaEvent, field("event_id", &R::eventId),
    field("response_id", &R::responseId), field("item_id", &R::itemId), field("output_index", &R::outputIndex),
    field("call_id", &R::callId), field("delta", &R::delta))
KALVO_FIELDS(E::ResponseFunctionCallArgumentsDoneEvent, field("event_id", &R::eventId),
    field("response_id", &R::responseId), field("item_id", &R::itemId), field("output_index", &R::outputIndex),
    field("call_id", &R::callId), field("arguments", &R::arguments))
KALVO_FIELDS(E::RateLimitsUpdatedEvent, field("event_id", &R::eventId), field("rate_limits", &R::rateLimits))

#undef KALVO_FIELDS

template <class R, class M> void readField(const Json& j, R& record, const Field<R, M>& field)
{
    // The branch is chosen from the member's declared type alone, so making a member optional in
    // the record changes how its key is read without touching the table.
    if constexpr (IsOptional<M>::value) {
        record.*field.member = optional<typename M::value_type>(j, field.key, KeySpelling::snakeOrCamel);
    } else if constexpr (std::is_same_v<M, QByteArray>) {
        // Audio bytes travel as strict standard base64.
        const Json* member = findMember(j, field.key, KeySpelling::snakeOrCamel);
        // Absent audio is an error here, unlike in Item::Audio, where it gives empty bytes.
        if (!member)
            throw DecodingError(DecodingError::Kind::keyNotFound,
                "No value associated with key \"" + std::string(field.key) + "\".", { std::string(field.key) });
        std::string_view text;
        try {
            text = readStringView(*member);
        } catch (const DecodingError& error) {
            // Adds the field's key, as the error comes from the value alone and does not say which
            // member it belonged to.
            throw error.prefixed(std::string(field.key));
        }
        auto bytes = Base64::decode(text);
        // Rejects the event as a whole instead of passing on an empty or partial chunk of audio.
        if (!bytes)
            throwDataCorrupted(field.key, "Invalid base64-encoded audio data.");
        record.*field.member = std::move(*bytes);
    } else {
        record.*field.member = required<M>(j, field.key, KeySpelling::snakeOrCamel);
    }
}

template <class R, class M> void writeField(Json& j, const R& record, const Field<R, M>& field)
{
    const auto& value = record.*field.member;
    // An owned copy, because the key is held as a string_view while the JSON object is indexed by
    // string.
    const std::string key(field.key);
    if constexpr (IsOptional<M>::value) {
        // An empty optional leaves its key out altogether; it is not written as null.
        if (value)
            j[key] = encode(*value);
    } else if constexpr (std::is_same_v<M, QByteArray>) {
        j[key] = Base64::encode(value).toStdString();
    } else {
        j[key] = encode(value);
    }
}

// Starts from a default record and returns it only when each listed field has been read; an
// exception discards it.
template <class R> R readRecord(const Json& j)
{
    R record;
    // The comma fold runs left to right, so fields are read in table order and the first bad one
    // is reported. For an error event, "event_id" is tried before "error".
    std::apply([&](const auto&... fields) { (readField(j, record, fields), ...); }, Fields<R>::get());
    return record;
}

// Yields the fields without "type", which the record itself does not know; ServerEvent::toJson
// supplies it.
template <class R> Json writeRecord(const R& record)
{
    Json j = Json::object();
    std::apply([&](const auto&... fields) { (writeField(j, record, fields), ...); }, Fields<R>::get());
    return j;
}

using Reader = ServerEvent (*)(const Json&);

// One instance exists per variant position, all with the same signature, so they can sit side by
// side in a table of function pointers.
template <size_t I> ServerEvent readAlternative(const Json& j)
{
    using Record = std::variant_alternative_t<I, ServerEvent::Variant>;
    // Constructing by index, not by type, fixes the kind exactly and stays valid if two
    // alternatives share a record type.
    return ServerEvent { ServerEvent::Variant(std::in_place_index<I>, readRecord<Record>(j)) };
}

// One row of the dispatch table: the exact type string and the function that reads its event.
struct Entry {
    std::string_view type;
    Reader read;
};

// The one table of "type" strings, in the order of ServerEvent::Kind.
template <size_t... I>
constexpr std::array<Entry, sizeof...(I)> makeTable(
    std::index_sequence<I...>, const std::string_view (&types)[sizeof...(I)])
{
    // The pack expands both halves together: position 1 pairs "session.created" with
    // readAlternative<1>. Expanding it also instantiates the reader of each alternative, so a
    // missing field row shows up at compile time.
    return { { Entry { types[I], &readAlternative<I> }... } };
}

// Used for both directions, reading through the table below and writing through typeString. Insert
// a new string at the position of its Kind: too many strings fail to compile, but a skipped one
// compiles and shifts those after it onto the wrong kinds.
constexpr std::string_view typeStrings[ServerEvent::kindCount] = {
    "error",
    "session.created",
    "session.updated",
    "conversation.created",
    "input_audio_buffer.committed",
    "input_audio_buffer.cleared",
    "input_audio_buffer.speech_started",
    "input_audio_buffer.speech_stopped",
    "conversation.item.created",
    "conversation.item.input_audio_transcription.completed",
    "conversation.item.input_audio_transcription.failed",
    "conversation.item.truncated",
    "conversation.item.deleted",
    "response.created",
    "response.done",
    "response.output_item.added",
    "response.output_item.done",
    "response.content_part.added",
    "response.content_part.done",
    "response.text.delta",
    "response.text.done",
    "response.audio_transcript.delta",
    "response.audio_transcript.done",
    "response.audio.delta",
    "response.audio.done",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
    "rate_limits.updated",
};

// Built at compile time, so there is no start-up registration and no initialisation order to
// consider.
constexpr auto readers = makeTable(std::make_index_sequence<ServerEvent::kindCount>(), typeStrings);
// Catches an alternative added without a Kind, or the reverse. It compares counts, not order.
static_assert(std::variant_size_v<ServerEvent::Variant> == ServerEvent::kindCount);

} // namespace

E::ConversationCreatedEvent::Conversation E::ConversationCreatedEvent::Conversation::fromJson(const Json& j)
{
    return { required<QString>(j, "id", KeySpelling::snakeOrCamel) };
}

Json E::ConversationCreatedEvent::Conversation::toJson() const
{
    // Even a single pair becomes an object here, because the outer braces hold a list of one
    // string-led pair.
    return Json { { "id", encode(id) } };
}

// The limit and the remaining amount are whole numbers, while the reset time is a double and may
// have a fraction. No relation between them is checked.
E::RateLimitsUpdatedEvent::RateLimit E::RateLimitsUpdatedEvent::RateLimit::fromJson(const Json& j)
{
    RateLimit rateLimit;
    rateLimit.name = required<QString>(j, "name", KeySpelling::snakeOrCamel);
    rateLimit.limit = required<int64_t>(j, "limit", KeySpelling::snakeOrCamel);
    rateLimit.remaining = required<int64_t>(j, "remaining", KeySpelling::snakeOrCamel);
    rateLimit.resetSeconds = required<double>(j, "reset_seconds", KeySpelling::snakeOrCamel);
    return rateLimit;
}

Json E::RateLimitsUpdatedEvent::RateLimit::toJson() const
{
    return Json { { "name", encode(name) }, { "limit", limit }, { "remaining", remaining },
        { "reset_seconds", resetSeconds } };
}

// Copies what identifies the audio stream position and leaves the delta's bytes behind, so the
// view stays small and independent of the event.
E::ResponseAudioEvent::ResponseAudioEvent(const ResponseAudioDeltaEvent& event)
    : m_eventId(event.eventId)
    , m_responseId(event.responseId)
    , m_itemId(event.itemId)
    , m_outputIndex(event.outputIndex)
    , m_contentIndex(event.contentIndex)
{
}

// Takes the same five members as the delta form, which lets callers treat both events alike.
E::ResponseAudioEvent::ResponseAudioEvent(const ResponseAudioDoneEvent& event)
    : m_eventId(event.eventId)
    , m_responseId(event.responseId)
    , m_itemId(event.itemId)
    , m_outputIndex(event.outputIndex)
    , m_contentIndex(event.contentIndex)
{
}

// The kind indexes the array without a range check, so it must be a real enumerator. The view
// refers to a string literal and stays valid for the whole run.
std::string_view ServerEvent::typeString(Kind kind)
{
    return typeStrings[static_cast<size_t>(kind)];
}

const QString& ServerEvent::id() const
{
    // Works without a switch because each record has an eventId. The explicit return type avoids a
    // copy; the reference lasts until the event is changed or destroyed.
    return std::visit([](const auto& record) -> const QString& { return record.eventId; }, value);
}

// Covers the audio delta and audio done kinds; any other event gives none, including the audio
// transcript events.
std::optional<ServerEvent::ResponseAudioEvent> ServerEvent::responseAudioEvent() const
{
    if (const auto* delta = getIf<Kind::responseAudioDelta>())
        return ResponseAudioEvent(*delta);
    if (const auto* done = getIf<Kind::responseAudioDone>())
        return ResponseAudioEvent(*done);
    return std::nullopt;
}

// Decides by "type" before touching other fields, so a wrong type is reported ahead of any problem
// in the body. The found reader then gets the whole object, as the fields lie next to "type".
ServerEvent ServerEvent::fromJson(const Json& j)
{
    const Json* typeMember = findMember(j, "type", KeySpelling::snakeOrCamel);
    if (!typeMember)
        throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key \"type\".", { "type" });
    std::string_view type;
    try {
        type = readStringView(*typeMember);
    } catch (const DecodingError& error) {
        throw error.prefixed("type");
    }
    // A linear scan with exact, case-sensitive comparison; the table is short and fixed.
    for (const auto& entry : readers) {
        if (entry.type == type)
            return entry.read(j);
    }
    // An unlisted event type is an error, not an ignored event, so a caller that wants to survive
    // new kinds has to catch it.
    throwDataCorrupted("type", "Unknown event type: " + std::string(type));
}

// Parses first and then uses the overload above; an exception from either step reaches the caller.
ServerEvent ServerEvent::fromJson(const QByteArray& bytes)
{
    return fromJson(platform::json::parse(bytes));
}

Json ServerEvent::toJson() const
{
    // The visitor passes the concrete record, which selects its field table at compile time.
    Json j = std::visit([](const auto& record) { return writeRecord(record); }, value);
    // Taken from the kind, since records that serve more than one event could not tell which they
    // are. No field row uses the key "type", so nothing is overwritten.
    j["type"] = std::string(typeString(kind()));
    return j;
}

// Hooks for nlohmann's conversions; both delegate, so errors and output match the member
// functions.
void from_json(const Json& j, ServerEvent& value)
{
    value = ServerEvent::fromJson(j);
}
void to_json(Json& j, const ServerEvent& value)
{
    j = value.toJson();
}

} // namespace OpenAI
