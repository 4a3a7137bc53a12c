/*
 * Translates the session enums to and from their text forms and builds the events a client
 * reports. Each enum with a table has its texts in one place, and the two lookup templates search
 * it in either direction, so both directions agree. The event factories start from Event::of() and
 * fill only the fields that belong to their kind.
 */
#include "LiveSessionVocabulary.h"

#include <array>
#include <utility>

namespace kalvo::live {

namespace {

// A linear search, enough for tables this small. A value without a row gives an empty view, so a
// new enum case needs a row as well. The views point at string literals and stay valid for the
// whole run.
template <class E, size_t N>
std::string_view lookup(const std::array<std::pair<E, std::string_view>, N>& table, E value)
{
    for (const auto& [candidate, text] : table)
        if (candidate == value)
            return text;
    return {};
}

// The comparison is exact: "openAI" finds Service::openAI, while "openai" finds nothing.
template <class E, size_t N>
std::optional<E> reverseLookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text)
{
    for (const auto& [candidate, raw] : table)
        if (raw == text)
            return candidate;
    return std::nullopt;
}

constexpr std::array<std::pair<Service, std::string_view>, 2> serviceTable { {
    { Service::kalvo, "kalvo" },
    { Service::openAI, "openAI" },
} };

constexpr std::array<std::pair<Role, std::string_view>, 2> roleTable { {
    { Role::user, "user" },
    { Role::assistant, "assistant" },
} };

// These texts are matched against names that arrive from outside, so changing one breaks
// recognition of that function.
constexpr std::array<std::pair<FunctionNames, std::string_view>, 4> functionTable { {
    { FunctionNames::generateTextContent, "generate_text_content" },
    { FunctionNames::findYoutubeVideo, "find_youtube_video" },
    { FunctionNames::searchPlaceOnMap, "search_place_on_map" },
    { FunctionNames::findWebsiteByQuery, "find_website_by_query" },
} };

constexpr std::array<std::pair<Status, std::string_view>, 8> statusTable { {
    { Status::idle, "idle" },
    { Status::connecting, "connecting" },
    { Status::connected, "connected" },
    { Status::preparing, "preparing" },
    { Status::ready, "ready" },
    { Status::cancelling, "cancelling" },
    { Status::reconnecting, "reconnecting" },
    { Status::disconnected, "disconnected" },
} };

} // namespace

std::string_view rawValue(Service service)
{
    return lookup(serviceTable, service);
}
std::optional<Service> serviceFromRawValue(std::string_view text)
{
    return reverseLookup(serviceTable, text);
}

QString toString(Status status)
{
    const auto text = lookup(statusTable, status);
    // The length is passed because a string_view does not promise a terminating null.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string_view rawValue(Role role)
{
    return lookup(roleTable, role);
}
std::optional<Role> roleFromRawValue(std::string_view text)
{
    return reverseLookup(roleTable, text);
}

std::string_view rawValue(FunctionNames name)
{
    return lookup(functionTable, name);
}
std::optional<FunctionNames> functionNameFromRawValue(std::string_view text)
{
    return reverseLookup(functionTable, text);
}

// Every value but missingMentorVoice reads "unknown", so a new case needs its own branch.
const char* caseName(Failure failure)
{
    return failure == Failure::missingMentorVoice ? "missingMentorVoice" : "unknown";
}

Event Event::statusChanged(Status status)
{
    Event event = of(Kind::statusChanged);
    event.status = status;
    return event;
}

Event Event::responseCreated(EventMetadata metadata)
{
    Event event = of(Kind::responseCreated);
    event.metadata = std::move(metadata);
    return event;
}

Event Event::responseAudioDelta(EventMetadata metadata, platform::PcmBuffer player, platform::PcmBuffer lipSync)
{
    Event event = of(Kind::responseAudioDelta);
    event.metadata = std::move(metadata);
    event.playerBuffer = std::move(player);
    event.lipSyncBuffer = std::move(lipSync);
    return event;
}

// Named differently from its kind because the field `functionCall` already takes that name in
// Event.
Event Event::makeFunctionCall(std::shared_ptr<const FunctionResponseInfo> info)
{
    Event event = of(Kind::functionCall);
    event.functionCall = std::move(info);
    return event;
}

Event Event::receivedTranscription(QString text, Role role)
{
    Event event = of(Kind::receivedTranscription);
    event.text = std::move(text);
    event.role = role;
    return event;
}

// Enough by itself for kinds without data. For the others the remaining fields keep their
// defaults, such as a null functionCall, until the caller sets them.
Event Event::of(Kind kind)
{
    Event event;
    event.kind = kind;
    return event;
}

} // namespace kalvo::live
