// The request layer of the companion backend: authorised JSON requests, the common refusal
// probe and the catalogue and account operations built on them.
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "MentorAPIManager.h"

namespace kalvo {

namespace pj = platform::json;

// Indexes the table by the enum's numeric value, so its entries must keep the order of
// MentorAPIManager::Failure: wrongDeeplink is 0 and generalError is 13. A case inserted in the
// enum needs its name at the same position here, or the later names shift.
const char* caseName(MentorAPIManager::Failure failure)
{
    static const char* const names[] = {
        "wrongDeeplink",
        "mentorProfile",
        "userIdNotFound",
        "missingAvatarIdentifier",
        "avatarIdentifierNotFound",
        "missingModelParameters",
        "fileUploadStartFailed",
        "fileUploadFailed",
        "fileUploadFinishFailed",
        "fileSummarizeFailed",
        "fileGetSummaryFailed",
        "emptySummary",
        "misssingRequiredParameter",
        "generalError",
    };
    return names[int(failure)];
}

// An unset variable and one set to nothing both give the built-in base, since only the emptiness
// of the text is tested.
QUrl MentorAPIManager::productAPIBaseURL()
{
    const QString overridden = qEnvironmentVariable("KALVO_PRODUCT_API_URL");
    return QUrl(overridden.isEmpty() ? QStringLiteral("https://api.kalvo.ai/") : overridden);
}

// The paths carry no leading slash because appendingPath puts exactly one between them and the
// base path.
QString MentorAPIManager::path(Route route)
{
    switch (route) {
    case Route::currentUserInfo:
        return QStringLiteral("v1/users/current");
    case Route::mentors:
        return QStringLiteral("v2/mentors");
    case Route::organizations:
        return QStringLiteral("v2/organizations");
    case Route::digitalTwinConversations:
        return QStringLiteral("v2/digital-twins/conversations");
    }
    return {};
}

const char* MentorAPIManager::toString(MentorSearchFilter filter)
{
    return filter == MentorSearchFilter::favourite ? "favourite" : "recent";
}

const char* MentorAPIManager::toString(FunctionSearchKind kind)
{
    switch (kind) {
    case FunctionSearchKind::youtube:
        return "YOUTUBE";
    case FunctionSearchKind::map:
        return "MAP";
    case FunctionSearchKind::web:
        return "WEB";
    }
    return "";
}

// The reference is to a client owned elsewhere, so an injected client must outlive the requests
// started through this object.
platform::HttpClient& MentorAPIManager::http() const
{
    return m_environment.http ? *m_environment.http : platform::HttpClient::shared();
}

// Turns a cancelled transfer into platform::CancellationError and passes other transport errors
// on. It must not return: perform calls it from a catch block and would otherwise go on to decode
// an empty response.
void MentorAPIManager::rethrowTransport(const platform::HttpError& error)
{
    if (error.kind() == platform::HttpError::Kind::cancelled)
        throw platform::CancellationError();
    throw error;
}

// A missing provider and a provider without credentials fail in the same way, before a request is
// built. Through makeRequest this makes a signed-in user a precondition of the routes requested
// there.
std::map<QByteArray, QByteArray> MentorAPIManager::authorizationHeaders() const
{
    const auto credentials = m_environment.credentials ? m_environment.credentials->credentials() : std::nullopt;
    if (!credentials)
        throw FailureError(Failure::misssingRequiredParameter);
    return { { "authorization", "Bearer " + credentials->accessToken.toUtf8() } };
}

namespace {
QUrl appendingPath(QUrl base, const QString& relative)
{
    // The path is read and set in encoded form, so an escape such as %2F inside a segment stays as
    // it is. Decoded mode would turn its percent sign into %25 and name another resource.
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    base.setPath(path + relative, QUrl::StrictMode);
    return base;
}
} // namespace

// The path component is joined as given: callers encode each segment with companionPathSegment
// first, and may pass several segments with their slashes, as the upload requests do. For
// Route::mentors, the component "42" gives "v2/mentors/42".
platform::HttpRequest MentorAPIManager::makeRequest(Route route, const QByteArray& method,
    const std::optional<QString>& pathComponent, const std::optional<platform::HttpRequest::Fields>& queryItems,
    const std::map<QByteArray, QByteArray>& headers) const
{
    auto merged = authorizationHeaders();
    // A caller's header replaces the default one here only when the name matches in case too,
    // since QByteArray keys compare case-sensitively; the token's key is the lowercase
    // "authorization".
    for (const auto& [name, value] : headers)
        merged[name] = value;
    QString relative = path(route);
    if (pathComponent)
        relative += QLatin1Char('/') + *pathComponent;
    platform::HttpRequest request(method, appendingPath(m_environment.baseURL, relative));
    if (queryItems)
        request.addQueryItems(*queryItems);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    for (const auto& [name, value] : merged)
        request.setHeader(name, value);
    return request;
}

QCoro::Task<UserInfo> MentorAPIManager::fetchUserInfo(platform::CancelToken token)
{
    co_return co_await perform<UserInfo>(makeRequest(Route::currentUserInfo, "GET"), token);
}

QCoro::Task<MentorInfoRef> MentorAPIManager::fetchMentor(QString id, platform::CancelToken token)
{
    // Only the path gets the encoded id; makeMentorInfo below receives the id as the caller gave
    // it.
    auto request = makeRequest(Route::mentors, "GET", companionPathSegment(id));
    const auto record = co_await perform<MentorV1ParsingData>(std::move(request), token);
    co_return makeMentorInfo(record, id);
}

// Brings the details and model parameters of an existing companion up to date in place, fetching
// only when something is missing or `force` is set.
QCoro::Task<> MentorAPIManager::refreshMentorDetails(MentorInfoRef info, bool force, platform::CancelToken token)
{
    // The avatar may be known from either place: with no details.avatarID, an id in the model
    // parameters is enough to skip the fetch.
    const bool hasAvatar = info->details.avatarID || (info->modelParameters && info->modelParameters->id);
    if (!force && info->modelParameters && hasAvatar)
        co_return;
    const auto fetched = co_await fetchMentor(info->details.mentorId, token);
    // Checked before anything is assigned, so an answer without model parameters leaves the
    // companion as it was.
    if (!fetched->modelParameters)
        throw FailureError(Failure::missingModelParameters);
    // The object is shared, so other holders of this MentorInfoRef see the new values at once.
    // Only these two members change; its cache and last-used time stay.
    info->details = fetched->details;
    info->modelParameters = fetched->modelParameters;
}

QCoro::Task<MentorInfoList> MentorAPIManager::searchMentors(
    QString text, int size, std::optional<MentorSearchFilter> filter, platform::CancelToken token)
{
    platform::HttpRequest::Fields query { { "search", text }, { "size", QString::number(size) } };
    // Without a filter the "type" item is left out altogether rather than sent empty.
    if (filter)
        query.emplace_back("type", QString::fromLatin1(toString(*filter)));
    auto request = makeRequest(Route::mentors, "GET", std::nullopt, query);
    const auto records = co_await perform<std::vector<MentorV1ParsingData>>(std::move(request), token);
    MentorInfoList mentors;
    for (const auto& record : records) {
        // A record that yields no companion is skipped, so the result can be shorter than the
        // backend's answer.
        if (auto info = makeMentorInfo(record, std::nullopt))
            mentors.push_back(std::move(info));
    }
    co_return mentors;
}

QCoro::Task<QString> MentorAPIManager::fetchPromptDetails(MentorInfoRef mentor, platform::CancelToken token)
{
    // This request goes out without the user's token: it is keyed by the configured API key.
    platform::HttpRequest request("GET",
        appendingPath(m_environment.baseURL,
            QStringLiteral("v2/private/prompt-details/") + companionPathSegment(mentor->details.mentorId)));
    // makeRequest is not used here because it throws when there are no user credentials; the JSON
    // headers it would add are set by hand.
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    // The callback is tested first because calling an empty std::function throws
    // std::bad_function_call.
    const QString apiKey = m_environment.promptDetailsApiKey ? m_environment.promptDetailsApiKey() : QString();
    request.setHeader("x-api-key", apiKey.toUtf8());
    const auto details = co_await perform<PromptDetails>(std::move(request), token);
    co_return details.prompt;
}

QCoro::Task<QUrl> MentorAPIManager::fetchWidgetURL(QString query, FunctionSearchKind kind, platform::CancelToken token)
{
    // The search service lives on another host, so its URL is used whole and the user's token is
    // not added.
    platform::HttpRequest request("POST", m_environment.widgetSearchURL);
    request.setHeader("Content-Type", "application/json");
    // The try covers only the building of the body; transport errors, refusals and decoding errors
    // from perform below keep their own types.
    try {
        request.body = pj::dumpBytes(nlohmann::json { { "query", query.toStdString() }, { "type", toString(kind) } });
    } catch (const std::exception&) {
        throw platform::ErrorException(
            { QStringLiteral("function.search"), -1000, QStringLiteral("Serialization failed") });
    }
    const auto result = co_await perform<FunctionSearchResult>(std::move(request), token);
    co_return result.widgetUrl;
}

} // namespace kalvo
