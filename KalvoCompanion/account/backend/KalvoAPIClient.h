#pragma once

#include "BackendServices.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Failure.h"
#include "platform/core/Logger.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace platform {
class HttpClient;
struct HttpRequest;
} // namespace platform

namespace kalvo {

class MentorAPIManager;

// The product API's live-session and presence negotiation and the favourites endpoints. Replies
// are judged by their body, never by their HTTP status.
class KalvoAPIClient {
public:
    enum class Failure {
        missingAvatarIdentifier,
        missingUserIdentifier,
        unableToAddFavoriteCompanion,
        unableToRemoveFavoriteCompanion
    };
    using FailureError = platform::Failure<Failure>;
    friend const char* caseName(Failure failure);

    struct AvatarInfo {
        QString id;
        QString libraryId;
        QStringList functions;
    };
    struct NegotiateLiveWebSocketPayload {
        bool useIdleTimeOut = false;
        QString mentorId;
        AvatarInfo avatarInfo;
    };
    struct NegotiateLiveWebSocketResponse {
        QUrl url;
    };
    struct NegotiateStatusWebSocketPayload {
        QString id;
        QString status;
        QStringList subscriptions;
    };
    struct NegotiateStatusWebSocketResponse {
        struct Data {
            QUrl url;
            QString token;
            QString version;
        };
        bool success = false;
        Data data;
    };
    struct FavoriteCompanionIdentifiersResponse {
        bool success = false;
        QStringList mentorIds;
    };
    struct FavoriteCompanionWithIdentifiersResponse {
        QString mentorId;
        std::optional<QString> userId;
        bool operator==(const FavoriteCompanionWithIdentifiersResponse&) const = default;
    };
    struct OnlySuccessResponse {
        bool success = false;
    };

    struct Dependencies {
        // "https://" + host + "/".
        QUrl baseURL;
        const CredentialsProvider* credentials = nullptr;
        AnalyticsTracking* analytics = nullptr;
        // Refreshes a companion that lacks an avatar id.
        MentorAPIManager* mentorManager = nullptr;
        // The shared client when null.
        platform::HttpClient* http = nullptr;
    };

    // The tools the live conversation offers the model, in order.
    static const QStringList functionNames;
    static constexpr const char* libraryIdentifier = "Companion.Desktop";

    static KalvoAPIClient& shared();
    // Wires the shared instance; call before its first use.
    static void configureShared(Dependencies dependencies);

    explicit KalvoAPIClient(Dependencies dependencies);

    QCoro::Task<NegotiateLiveWebSocketResponse> negotiateLiveWebSocket(MentorInfoRef mentor);
    // How a call writes its failure and its warnings: at fault level, or at debug level for a
    // caller that retries through an outage it has reported itself.
    enum class FailureLogging { fault, debug };

    QCoro::Task<QUrl> negotiateStatusWebSocket(
        QString userId, QString status, QStringList subscriptions, FailureLogging logging = FailureLogging::fault);
    QCoro::Task<QStringList> getFavoriteCompanionIdentifiers();
    QCoro::Task<std::vector<FavoriteCompanionWithIdentifiersResponse>> getFavoriteCompanionAndUserIdentifiers();
    QCoro::Task<MentorInfoList> getFavoriteCompanions(int pageIndex, int pageSize);
    QCoro::Task<> addFavoriteCompanion(MentorInfoRef mentor);
    QCoro::Task<> removeFavoriteCompanion(MentorInfoRef mentor);

    const Dependencies& dependencies() const { return m_dependencies; }

private:
    platform::HttpRequest makeRequest(const QByteArray& method, const QString& path) const;
    QCoro::Task<nlohmann::json> send(platform::HttpRequest request, FailureLogging logging = FailureLogging::fault);
    QCoro::Task<> changeFavorite(MentorInfoRef mentor, bool add);
    static std::optional<QString> avatarIdentifier(const MentorInfo& mentor);

    platform::Logger logger { "KalvoAPIClient" };
    Dependencies m_dependencies;
};

void to_json(nlohmann::json& j, const KalvoAPIClient::AvatarInfo& info);
void to_json(nlohmann::json& j, const KalvoAPIClient::NegotiateLiveWebSocketPayload& payload);
void to_json(nlohmann::json& j, const KalvoAPIClient::NegotiateStatusWebSocketPayload& payload);
void from_json(const nlohmann::json& j, KalvoAPIClient::NegotiateLiveWebSocketResponse& response);
void from_json(const nlohmann::json& j, KalvoAPIClient::NegotiateStatusWebSocketResponse& response);
void from_json(const nlohmann::json& j, KalvoAPIClient::FavoriteCompanionIdentifiersResponse& response);
void from_json(const nlohmann::json& j, KalvoAPIClient::FavoriteCompanionWithIdentifiersResponse& response);
void from_json(const nlohmann::json& j, KalvoAPIClient::OnlySuccessResponse& response);

// Declared for the session socket's token and transcript replies; nothing decodes them yet.
class SocketTokenResponse {
public:
    virtual ~SocketTokenResponse() = default;
    QString token;
    QString personaID;
    static SocketTokenResponse decode(const nlohmann::json& j);

protected:
    void decodeInherited(const nlohmann::json& j);
};

class SocketTranscriptResponse : public SocketTokenResponse {
public:
    QString transcript;
    static SocketTranscriptResponse decode(const nlohmann::json& j);
};

} // namespace kalvo
