#pragma once

#include "platform/system/AnalyticsClient.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace kalvo {

// What analytics needs to know of a companion (from the catalog's companion record).
struct AnalyticsCompanion {
    QString mentorId;
    std::optional<QString> slug;
    // The owner's id when the companion is someone's digital twin.
    std::optional<QString> userId;
    // The owner is the signed-in user (both ids equal, both none included).
    bool isMyDigitalTwin = false;

    static AnalyticsCompanion make(QString mentorId, std::optional<QString> slug, std::optional<QString> userId,
        const std::optional<QString>& signedInUserId);
};

// The application's analytics vocabulary over its one analytics client. Main thread; nothing
// waits for delivery.
class AnalyticsManager {
public:
    using PropertyValue = platform::AnalyticsClient::PropertyValue;
    using Properties = platform::AnalyticsClient::Properties;

    enum class Event {
        addToFavorites,
        removeFromFavorites,
        regularSessionStarted,
        regularSessionEnded,
        callSessionStarted,
        callSessionEnded,
        regularSessionEndBtnClicked,
        callSessionEndBtnClicked,
        regularSessionUploadBtnClicked,
        callSessionCameraBtnClicked,
        regularSessionMuteBtnClicked,
        callSessionMuteBtnClicked,
        userAcceptedSafetyRequirements,
        userAcceptedWarranty,
    };
    static QString eventType(Event event);
    static std::optional<Event> eventFromType(const QString& type);

    // The data an event carries; properties() builds its property dictionary.
    struct EventPayload {
        struct None { };
        struct Favorite {
            std::optional<QString> companionId;
            std::optional<QString> companionSlug;
        };
        struct Companion {
            AnalyticsCompanion companion;
        };
        struct CompanionWithDuration {
            AnalyticsCompanion companion;
            double durationSeconds = 0;
        };
        struct Duration {
            double durationSeconds = 0;
        };
        struct Consent {
            bool accepted = false;
        };
        std::variant<None, Favorite, Companion, CompanionWithDuration, Duration, Consent> value;

        std::optional<Properties> properties() const;
    };

    // One user property of the vocabulary; keyValue() gives its key and value (none clears it).
    struct UserProperty {
        struct Idp {
            std::optional<QString> idp;
        };
        struct IsEmployee {
            std::optional<QString> email;
        };
        struct TimestampUserAccountCreation {
            QDateTime accountCreatedAt;
        };
        struct HasDigitalTwin {
            std::optional<QString> mentorId;
        };
        struct IsViewDeviceConnected {
            bool connected = false;
        };
        struct ViewDeviceInformation {
            // The connected device's record as JSON text ("null" without one).
            QString json;
        };
        struct IsViewDeviceUsed {
            bool used = false;
        };
        struct UserAcceptedSafetyRequirements {
            bool accepted = false;
        };
        struct UserAcceptedWarranty {
            bool accepted = false;
        };
        std::variant<Idp, IsEmployee, TimestampUserAccountCreation, HasDigitalTwin, IsViewDeviceConnected,
            ViewDeviceInformation, IsViewDeviceUsed, UserAcceptedSafetyRequirements, UserAcceptedWarranty>
            value;

        std::pair<QString, std::optional<PropertyValue>> keyValue() const;
    };

    // Where the events go; both from the application's configuration. An empty key sends nothing.
    struct ServiceSettings {
        QString apiKey;
        QUrl endpoint;
    };

    // Set once at start, before the first shared().
    static void setSharedServiceSettings(ServiceSettings settings);
    static AnalyticsManager& shared();

    explicit AnalyticsManager(
        const ServiceSettings& settings, platform::TimerScheduler& scheduler = platform::TimerScheduler::system());
    ~AnalyticsManager();

    static platform::AnalyticsClient::Configuration clientConfiguration(const ServiceSettings& settings);

    void track(Event event, const EventPayload& payload = {});
    void identify(const UserProperty& property);
    void trackSafetyRequirementsConsent(bool accepted);
    void trackWarrantyConsent(bool accepted);
    // Sign-in: the user id (none without stored credentials), then "idp", then "is_employee".
    void handleSignInCompleted(
        const std::optional<QString>& userId, const std::optional<QString>& idp, const std::optional<QString>& email);
    // Sign-out: forget the user before the sign-out completes.
    void handleSignOut();

    // Whole seconds between two instants, the fraction cut off.
    static qint64 sessionDuration(const QDateTime& start, const QDateTime& end);
    static bool isEmployeeEmail(const std::optional<QString>& email);

    platform::AnalyticsClient& analyticsClient() { return *m_analyticsClient; }

private:
    std::unique_ptr<platform::AnalyticsClient> m_analyticsClient;
};

} // namespace kalvo
