/*
 * Maps the product API's messages to and from JSON. nlohmann finds these to_json and from_json
 * overloads by argument type when KalvoAPIClient sets a request body or decodes a reply, so they
 * must stay in the namespace of their types. The socket replies at the end use static decode
 * functions instead.
 */
#include "KalvoAPIClient.h"
#include "platform/core/Json.h"

namespace kalvo {

namespace pj = platform::json;

void to_json(nlohmann::json& j, const KalvoAPIClient::AvatarInfo& info)
{
    // Starting from an explicit array makes an empty list go out as [] instead of leaving the key
    // out.
    j = { { "id", info.id }, { "libraryId", info.libraryId }, { "functions", nlohmann::json::array() } };
    for (const auto& function : info.functions)
        j["functions"].push_back(function.toStdString());
}

void to_json(nlohmann::json& j, const KalvoAPIClient::NegotiateLiveWebSocketPayload& payload)
{
    // avatarInfo is converted by the overload above.
    j = { { "useIdleTimeOut", payload.useIdleTimeOut }, { "mentorId", payload.mentorId },
        { "avatarInfo", payload.avatarInfo } };
}

void to_json(nlohmann::json& j, const KalvoAPIClient::NegotiateStatusWebSocketPayload& payload)
{
    j = { { "id", payload.id }, { "status", payload.status }, { "subscriptions", nlohmann::json::array() } };
    for (const auto& subscription : payload.subscriptions)
        j["subscriptions"].push_back(subscription.toStdString());
}

void from_json(const nlohmann::json& j, KalvoAPIClient::NegotiateLiveWebSocketResponse& response)
{
    response.url = pj::required<QUrl>(j, "url");
}

void from_json(const nlohmann::json& j, KalvoAPIClient::NegotiateStatusWebSocketResponse& response)
{
    response.success = pj::required<bool>(j, "success");
    const auto& data = j.at("data");
    try {
        response.data.url = pj::required<QUrl>(data, "url");
        response.data.token = pj::required<QString>(data, "token");
        response.data.version = pj::required<QString>(data, "version");
    } catch (const platform::DecodingError& error) {
        // The inner reads know only their own key; the prefix makes a bad url show up under data.
        throw error.prefixed("data");
    }
}

void from_json(const nlohmann::json& j, KalvoAPIClient::FavoriteCompanionIdentifiersResponse& response)
{
    response.success = pj::required<bool>(j, "success");
    // Cleared because the loop appends, and the target may already hold ids.
    response.mentorIds.clear();
    for (const auto& id : pj::required<std::vector<QString>>(j, "mentorIds"))
        response.mentorIds << id;
}

void from_json(const nlohmann::json& j, KalvoAPIClient::FavoriteCompanionWithIdentifiersResponse& response)
{
    response.mentorId = pj::required<QString>(j, "mentorId");
    response.userId = pj::optional<QString>(j, "userId");
}

void from_json(const nlohmann::json& j, KalvoAPIClient::OnlySuccessResponse& response)
{
    response.success = pj::required<bool>(j, "success");
}

// Lets a derived reply read the base members from the same flat object. Note the snake case of
// persona_id, unlike the camel-case keys above.
void SocketTokenResponse::decodeInherited(const nlohmann::json& j)
{
    token = pj::required<QString>(j, "token");
    personaID = pj::required<QString>(j, "persona_id");
}

SocketTokenResponse SocketTokenResponse::decode(const nlohmann::json& j)
{
    SocketTokenResponse response;
    response.decodeInherited(j);
    return response;
}

// Hides the base decode, so it must be called through this class to get the transcript. That
// member is read first, so its error comes before those of the inherited ones.
SocketTranscriptResponse SocketTranscriptResponse::decode(const nlohmann::json& j)
{
    SocketTranscriptResponse response;
    response.transcript = pj::required<QString>(j, "transcript");
    response.decodeInherited(j);
    return response;
}

} // namespace kalvo
