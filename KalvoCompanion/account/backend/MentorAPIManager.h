#pragma once

#include "BackendRecords.h"
#include "BackendServices.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "MentorAPIManaging.h"
#include "platform/core/CancelToken.h"
#include "platform/core/Channel.h"
#include "platform/core/Error.h"
#include "platform/core/Failure.h"
#include "platform/core/Json.h"
#include "platform/core/Logger.h"
#include "platform/core/Published.h"
#include "platform/net/HttpClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace kalvo {

class KalvoAPIClient;

// The keeper of the signed-in user's companions on this machine (cached list, current companion,
// companions waiting after a deep link, favourites, the user's record) and the request layer of
// the companion backend. Used on the main thread.
class MentorAPIManager : public MentorAPIManaging {
public:
    using Mentor = kalvo::Mentor;
    using MentorInfo = kalvo::MentorInfo;
    using MentorInfo_Deprecated = kalvo::MentorInfo_Deprecated;
    using PromptDetails = kalvo::PromptDetails;
    using RequestError = kalvo::RequestError;
    using UserInfo = kalvo::UserInfo;
    using MentorV1ParsingData = kalvo::MentorV1ParsingData;
    using MentorV1PaginationParsingData = kalvo::MentorV1PaginationParsingData;
    using UploadFileInitializationResponse = kalvo::UploadFileInitializationResponse;
    using FinalizeUploadResponse = kalvo::FinalizeUploadResponse;
    using FunctionSearchResult = kalvo::FunctionSearchResult;
    using ArtefactStreamResponse = kalvo::ArtefactStreamResponse;
    using ArtifactResponse = kalvo::ArtifactResponse;

    enum class Failure {
        wrongDeeplink,
        mentorProfile,
        userIdNotFound,
        missingAvatarIdentifier,
        avatarIdentifierNotFound,
        missingModelParameters,
        fileUploadStartFailed,
        fileUploadFailed,
        fileUploadFinishFailed,
        fileSummarizeFailed,
        fileGetSummaryFailed,
        emptySummary,
        misssingRequiredParameter,
        generalError,
    };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    enum class Route { currentUserInfo, mentors, organizations, digitalTwinConversations };
    enum class MentorSearchFilter { favourite, recent };
    enum class FunctionSearchKind { youtube, map, web };

    using DeepLink = MentorAPIManaging::DeepLink;

    struct Environment {
        // The companion API base, "https://<host>/".
        QUrl baseURL;
        // The widget search service's "/api/search" endpoint (another host).
        QUrl widgetSearchURL;
        const CredentialsProvider* credentials = nullptr;
        AnalyticsTracking* analytics = nullptr;
        MentorDownloadQueue* downloads = nullptr;
        KalvoAPIClient* apiClient = nullptr;
        // The shared client when null.
        platform::HttpClient* http = nullptr;
        // The standard defaults when null.
        platform::UserDefaults* defaults = nullptr;
        // The "x-api-key" of the prompt-details request; a setting, empty unless configured.
        std::function<QString()> promptDetailsApiKey;
        // Stops the companion window's session and lets go of the shown companion.
        std::function<void()> detachCompanionWindow;
        // The built-in companions list (an XML property list).
        QString builtInMentorsPath = QStringLiteral(":/Mentors/Mentors.plist");
    };

    static constexpr const char* didHandleDeeplinkNotification = "MentorAPIManagerDidHandleDeeplinkNotification";
    static constexpr int maximumCachedMentors = 24;

    // The product API base built into the program; KALVO_PRODUCT_API_URL overrides it for local
    // servers and tests.
    static QUrl productAPIBaseURL();
    static MentorAPIManager& shared();
    // Wires the shared instance; call before its first use.
    static void configureShared(Environment environment);

    // Loads the cached companions, migrates the legacy file and merges the built-in list.
    explicit MentorAPIManager(Environment environment);

    Environment& environment() { return m_environment; }

    // Published state.
    platform::Published<MentorInfoRef> currentMentor;
    platform::Published<MentorInfoList> cachedMentors;
    bool isStarted = false;
    std::optional<UserInfo> currentUser;
    std::optional<MentorInfoList> externalMentors;

    // Account manager.
    QCoro::Task<> start() override;
    QCoro::Task<> fetchCurrentUser() override;
    void setCurrentMentor(const MentorInfoRef& mentor);
    void selectCachedMentor(int index);
    static bool isMoreRecentlyUsed(const MentorInfoRef& first, const MentorInfoRef& second);
    QCoro::Task<> handleDeepLinks(std::vector<DeepLink> links) override;
    void activatePendingExternalMentor();
    QCoro::Task<> redownloadMentor(MentorInfoRef mentor) override;
    QCoro::Task<> trimCachedMentors() override;
    QCoro::Task<> refreshFavoriteStatuses() override;

    // Cached companions file; failures throw platform::ErrorException or a coding error.
    QString mentorsDirectoryURL() const;
    QString cachedMentorsFileURL() const;
    QString legacyMentorsFileURL() const;
    void saveCachedMentors();
    void storeCachedMentor(const MentorInfoRef& mentor);
    void removeCachedMentor(const MentorInfoRef& mentor);
    void saveLastUsedMentorID();
    void loadCachedMentors();
    void migrateLegacyMentors();
    void syncBuiltInMentors();

    // Backend requests; cancelling `token` ends them with platform::CancellationError.
    std::map<QByteArray, QByteArray> authorizationHeaders() const;
    platform::HttpRequest makeRequest(Route route, const QByteArray& method,
        const std::optional<QString>& pathComponent = std::nullopt,
        const std::optional<platform::HttpRequest::Fields>& queryItems = std::nullopt,
        const std::map<QByteArray, QByteArray>& headers = {}) const;
    template <class T> QCoro::Task<T> perform(platform::HttpRequest request, platform::CancelToken token = {});

    QCoro::Task<UserInfo> fetchUserInfo(platform::CancelToken token = {});
    QCoro::Task<MentorInfoRef> fetchMentor(QString id, platform::CancelToken token = {});
    QCoro::Task<> refreshMentorDetails(MentorInfoRef info, bool force, platform::CancelToken token = {});
    QCoro::Task<MentorInfoList> searchMentors(
        QString text, int size, std::optional<MentorSearchFilter> filter, platform::CancelToken token = {});
    // `Response` is the conversation page record: decodable, with a `success` member.
    template <class Response>
    QCoro::Task<Response> fetchConversations(int pageIndex, int pageSize, platform::CancelToken token = {});
    QCoro::Task<QString> fetchPromptDetails(MentorInfoRef mentor, platform::CancelToken token = {});
    QCoro::Task<QUrl> fetchWidgetURL(QString query, FunctionSearchKind kind, platform::CancelToken token = {});
    // Uploads a JPEG, PNG or PDF file; returns the upload id.
    QCoro::Task<QString> uploadFile(QString filePath, platform::CancelToken token = {});
    // The artifact answer as it arrives; failures end the stream.
    platform::Channel<ArtifactResponse> streamArtifacts(MentorInfoRef mentor, QString socketID);

    static QString path(Route route);
    static const char* toString(MentorSearchFilter filter);
    static const char* toString(FunctionSearchKind kind);

private:
    platform::HttpClient& http() const;
    platform::UserDefaults& defaults() const;
    void assignCurrentMentor(const MentorInfoRef& mentor);
    void writeMentors(const MentorInfoList& mentors) const;
    MentorInfoList readMentorsFile() const;
    static QString keepDamagedFile(const QString& path);
    [[noreturn]] static void rethrowTransport(const platform::HttpError& error);
    static QCoro::Task<> produceArtifacts(
        platform::HttpClient* client, platform::Channel<ArtifactResponse> channel, platform::HttpRequest request);

    Environment m_environment;
    platform::Logger logger { "MentorAPIManager" };
};

template <class T> QCoro::Task<T> MentorAPIManager::perform(platform::HttpRequest request, platform::CancelToken token)
{
    platform::HttpResponse response;
    try {
        response = co_await http().send(std::move(request), token);
    } catch (const platform::HttpError& error) {
        rethrowTransport(error);
    }
    // The backend reports refusals in one shape whatever the status; try it first.
    std::optional<RequestError> refusal;
    try {
        auto refused = RequestError::decode(platform::json::parse(response.body));
        if (!refused.success)
            refusal = std::move(refused);
    } catch (const std::exception&) {
    }
    if (refusal)
        throw *refusal;
    co_return response.decode<T>();
}

template <class Response>
QCoro::Task<Response> MentorAPIManager::fetchConversations(int pageIndex, int pageSize, platform::CancelToken token)
{
    auto request = makeRequest(Route::digitalTwinConversations, "GET", std::nullopt,
        platform::HttpRequest::Fields {
            { "page_index", QString::number(pageIndex) }, { "page_size", QString::number(pageSize) } });
    Response response = co_await perform<Response>(std::move(request), token);
    if (!response.success)
        throw FailureError(Failure::generalError);
    co_return response;
}

} // namespace kalvo
