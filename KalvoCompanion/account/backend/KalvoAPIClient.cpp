/*
 * Issues product API calls as coroutines along one path: makeRequest builds the request with the
 * current bearer token, send runs it and parses the body, and decodeReply turns the JSON into a
 * typed reply or an HttpError. Live negotiation first makes sure the companion has an avatar id,
 * and both favourite changes share one helper. The client holds plain pointers to its
 * collaborators, so they must outlive it and its calls in flight.
 */
#include "KalvoAPIClient.h"

#include "BackendRecords.h"
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "MentorAPIManager.h"
#include "platform/net/CurlCommand.h"
#include "platform/net/HttpClient.h"

#include <QCoreApplication>

namespace kalvo {

namespace pj = platform::json;

const QStringList KalvoAPIClient::functionNames {
    QStringLiteral("generate_text_content"),
    QStringLiteral("find_youtube_video"),
    QStringLiteral("search_place_on_map"),
    QStringLiteral("find_website_by_query"),
};

const char* caseName(KalvoAPIClient::Failure failure)
{
    // Without a default case, compilers can warn when a new Failure is not listed; the return
    // after the switch covers values outside the enum.
    switch (failure) {
    case KalvoAPIClient::Failure::missingAvatarIdentifier:
        return "missingAvatarIdentifier";
    case KalvoAPIClient::Failure::missingUserIdentifier:
        return "missingUserIdentifier";
    case KalvoAPIClient::Failure::unableToAddFavoriteCompanion:
        return "unableToAddFavoriteCompanion";
    case KalvoAPIClient::Failure::unableToRemoveFavoriteCompanion:
        return "unableToRemoveFavoriteCompanion";
    }
    return "";
}

namespace {
// A function-local static is built on first use, so configuring does not depend on the
// initialisation order of statics elsewhere.
std::optional<KalvoAPIClient::Dependencies>& sharedDependencies()
{
    static std::optional<KalvoAPIClient::Dependencies> dependencies;
    return dependencies;
}
} // namespace

void KalvoAPIClient::configureShared(Dependencies dependencies)
{
    sharedDependencies() = std::move(dependencies);
}

KalvoAPIClient& KalvoAPIClient::shared()
{
    // The stored dependencies are copied once, on the first call; configuring later does not reach
    // this instance. If nothing was configured, the client has a base URL only: requests go out
    // without a token and no analytics events are sent.
    static KalvoAPIClient client(sharedDependencies().value_or(Dependencies { MentorAPIManager::productAPIBaseURL() }));
    return client;
}

KalvoAPIClient::KalvoAPIClient(Dependencies dependencies)
    : m_dependencies(std::move(dependencies))
{
}

platform::HttpRequest KalvoAPIClient::makeRequest(const QByteArray& method, const QString& path) const
{
    QString base = m_dependencies.baseURL.toString(QUrl::FullyEncoded);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // StrictMode rejects malformed input instead of repairing it, so variable path parts must be
    // encoded before they get here.
    platform::HttpRequest request(method, QUrl(base + path, QUrl::StrictMode));
    // Credentials are asked for on each request and not kept, so a renewed token is used from the
    // next call on. When signed out, the request is still built, just without the header.
    const auto credentials = m_dependencies.credentials ? m_dependencies.credentials->credentials() : std::nullopt;
    if (credentials)
        request.setHeader("Authorization", "Bearer " + credentials->accessToken.toUtf8());
    return request;
}

// The request is taken by value so that it lives in the coroutine frame while the transfer is
// suspended.
QCoro::Task<nlohmann::json> KalvoAPIClient::send(platform::HttpRequest request, FailureLogging logging)
{
    // Secrets (the bearer token, token members of bodies) are redacted from both lines.
    if (logger.isEnabled(platform::Logger::Level::debug))
        logger.logDebug(platform::curlCommand(request));
    auto& http = m_dependencies.http ? *m_dependencies.http : platform::HttpClient::shared();
    platform::HttpResponse response;
    try {
        response = co_await http.send(request);
    } catch (const platform::HttpError& error) {
        // The level changes only how the error is written; it is rethrown either way. Errors from
        // parsing the body, further down, bypass this choice.
        if (logging == FailureLogging::fault)
            logger.logFault(error);
        else
            logger.logDebug(QString::fromUtf8(error.what()));
        throw;
    }
    if (logger.isEnabled(platform::Logger::Level::debug))
        logger.logDebug(QString::fromUtf8(platform::redactedBody(response.body, "application/json")));
    co_return response.json();
}

namespace {
// Gives callers one error type for transport failures and malformed replies, with the decoding
// error attached for its details.
template <class T> T decodeReply(const nlohmann::json& body)
{
    try {
        return pj::decode<T>(body);
    } catch (const platform::DecodingError& error) {
        throw platform::HttpError(platform::HttpError::Kind::decodingFailed, QString::fromStdString(error.what()))
            .withDecodingError(error);
    }
}
} // namespace

// The id in the details wins over the one in the model parameters. Presence is what counts, so an
// empty string is returned as found.
std::optional<QString> KalvoAPIClient::avatarIdentifier(const MentorInfo& mentor)
{
    if (mentor.details.avatarID)
        return mentor.details.avatarID;
    if (mentor.modelParameters && mentor.modelParameters->id)
        return mentor.modelParameters->id;
    return std::nullopt;
}

QCoro::Task<KalvoAPIClient::NegotiateLiveWebSocketResponse> KalvoAPIClient::negotiateLiveWebSocket(MentorInfoRef mentor)
{
    auto avatar = avatarIdentifier(*mentor);
    if (!avatar) {
        // The refresh is expected to fill in this same companion, hence the second look. Without a
        // manager that look finds nothing new and the call fails; an exception from the refresh
        // goes straight to the caller.
        if (m_dependencies.mentorManager)
            co_await m_dependencies.mentorManager->refreshMentorDetails(mentor, false);
        avatar = avatarIdentifier(*mentor);
        if (!avatar)
            throw FailureError(Failure::missingAvatarIdentifier);
    }
    NegotiateLiveWebSocketPayload payload;
    payload.useIdleTimeOut = false;
    payload.mentorId = mentor->details.mentorId;
    // Filled by position: id, libraryId, functions. Reordering the fields of AvatarInfo would swap
    // the two strings without a compile error.
    payload.avatarInfo = { *avatar, QString::fromLatin1(libraryIdentifier), functionNames };
    auto request = makeRequest("POST", QStringLiteral("v2/sessions/negotiate-websocket"));
    request.setJsonBody(payload);
    co_return decodeReply<NegotiateLiveWebSocketResponse>(co_await send(std::move(request)));
}

QCoro::Task<QUrl> KalvoAPIClient::negotiateStatusWebSocket(
    QString userId, QString status, QStringList subscriptions, FailureLogging logging)
{
    // Checked before a request is built. As this is a coroutine, the caller sees the error when
    // awaiting the task.
    if (userId.isEmpty())
        throw FailureError(Failure::missingUserIdentifier);
    // An empty list is reported but does not stop the negotiation.
    if (subscriptions.isEmpty()) {
        const QString warning = QStringLiteral("Connecting to WebSocket with empty subscription list");
        if (logging == FailureLogging::fault)
            logger.logFault(warning);
        else
            logger.logDebug(warning);
    }
    auto request = makeRequest("POST", QStringLiteral("v2/sessions/connections"));
    request.setJsonBody(NegotiateStatusWebSocketPayload { userId, status, subscriptions });
    const auto reply = decodeReply<NegotiateStatusWebSocketResponse>(co_await send(std::move(request), logging));
    co_return reply.data.url;
}

QCoro::Task<QStringList> KalvoAPIClient::getFavoriteCompanionIdentifiers()
{
    auto request = makeRequest("GET", QStringLiteral("v2/favourites/mentor-ids"));
    co_return decodeReply<FavoriteCompanionIdentifiersResponse>(co_await send(std::move(request))).mentorIds;
}

QCoro::Task<std::vector<KalvoAPIClient::FavoriteCompanionWithIdentifiersResponse>>
KalvoAPIClient::getFavoriteCompanionAndUserIdentifiers()
{
    auto request = makeRequest("GET", QStringLiteral("v2/favourites/mentors/ids"));
    // This reply is a bare JSON array, not an object wrapping one.
    co_return decodeReply<std::vector<FavoriteCompanionWithIdentifiersResponse>>(co_await send(std::move(request)));
}

QCoro::Task<MentorInfoList> KalvoAPIClient::getFavoriteCompanions(int pageIndex, int pageSize)
{
    auto request = makeRequest("GET", QStringLiteral("v2/favourites/mentors"));
    request.addQueryItems({ { "page_index", QString::number(pageIndex) }, { "page_size", QString::number(pageSize) } });
    // Only the items are returned; the rest of the pagination data is dropped here.
    co_return decodeReply<MentorV1PaginationParsingData>(co_await send(std::move(request))).items;
}

QCoro::Task<> KalvoAPIClient::addFavoriteCompanion(MentorInfoRef mentor)
{
    co_await changeFavorite(std::move(mentor), true);
}

QCoro::Task<> KalvoAPIClient::removeFavoriteCompanion(MentorInfoRef mentor)
{
    co_await changeFavorite(std::move(mentor), false);
}

QCoro::Task<> KalvoAPIClient::changeFavorite(MentorInfoRef mentor, bool add)
{
    // Adding and removing use the same path and differ in the method. The id becomes part of the
    // URL, so it goes through companionPathSegment first.
    auto request = makeRequest(add ? "PUT" : "DELETE",
        QStringLiteral("v2/favourites/mentors/") + companionPathSegment(mentor->details.mentorId));
    const auto reply = decodeReply<OnlySuccessResponse>(co_await send(std::move(request)));
    // Throwing here keeps refused changes out of analytics.
    if (!reply.success)
        throw FailureError(add ? Failure::unableToAddFavoriteCompanion : Failure::unableToRemoveFavoriteCompanion);
    if (AnalyticsTracking* analytics = m_dependencies.analytics) {
        // The caller resumes first; the event follows from the event loop.
        const QString event = add ? QStringLiteral("add_to_favorites") : QStringLiteral("remove_from_favorites");
        // Built now and captured by copy, because the lambda runs after this coroutine has
        // finished; the analytics object must still exist by then.
        const QVariantMap properties { { QStringLiteral("companion_id"), mentor->details.mentorId },
            { QStringLiteral("companion_slug"), mentor->details.slug.value_or(QStringLiteral("Unknown")) } };
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [analytics, event, properties] { analytics->track(event, properties); },
            Qt::QueuedConnection);
    }
}

} // namespace kalvo
