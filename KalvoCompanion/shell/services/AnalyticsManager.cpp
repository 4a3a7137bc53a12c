/*
 * Turns the application's events and user properties into names and values and hands them to one
 * analytics client. An event goes through track, which looks up its name and lets the payload
 * build its properties; a user property goes through identify, which uses keyValue. The consent
 * and sign-in methods combine these two. The shared manager takes its settings from a stored copy
 * when it is first requested, so they must be stored before that.
 */
#include "AnalyticsManager.h"

#include <array>
#include <cmath>

namespace kalvo {

namespace {

// Stands in for a missing companion id or slug, so those keys are present in the properties even
// when the value is not known.
const QString unknown = QStringLiteral("Unknown");

// The product's and its makers' mail domains.
const std::array<QString, 3> companyMailDomains {
    QStringLiteral("orbisk.com"),
    QStringLiteral("pardilune.com"),
    QStringLiteral("kalvo.com"),
};

// Read in both directions, by eventType and eventFromType, so each event and each name may appear
// only once. A new event needs a row here and a higher count; without the row, its name comes out
// empty.
const std::array<std::pair<AnalyticsManager::Event, const char*>, 14> eventTypes { {
    { AnalyticsManager::Event::addToFavorites, "add_to_favorites" },
    { AnalyticsManager::Event::removeFromFavorites, "remove_from_favorites" },
    { AnalyticsManager::Event::regularSessionStarted, "regular_session_started" },
    { AnalyticsManager::Event::regularSessionEnded, "regular_session_ended" },
    { AnalyticsManager::Event::callSessionStarted, "call_session_started" },
    { AnalyticsManager::Event::callSessionEnded, "call_session_ended" },
    { AnalyticsManager::Event::regularSessionEndBtnClicked, "regular_session_end_btn_clicked" },
    { AnalyticsManager::Event::callSessionEndBtnClicked, "call_session_end_btn_clicked" },
    { AnalyticsManager::Event::regularSessionUploadBtnClicked, "regular_session_upload_btn_clicked" },
    { AnalyticsManager::Event::callSessionCameraBtnClicked, "call_session_camera_btn_clicked" },
    { AnalyticsManager::Event::regularSessionMuteBtnClicked, "regular_session_mute_btn_clicked" },
    { AnalyticsManager::Event::callSessionMuteBtnClicked, "call_session_mute_btn_clicked" },
    { AnalyticsManager::Event::userAcceptedSafetyRequirements, "user_accepted_safety_requirements" },
    { AnalyticsManager::Event::userAcceptedWarranty, "user_accepted_warranty" },
} };

// Converting NaN or infinity to an integer is undefined in C++, so these become 0 first. Otherwise
// the fraction is cut towards zero: 59.9 gives 59 and -0.5 gives 0.
qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    return qint64(std::trunc(seconds));
}

// Adds four properties after whatever the list already holds. A companion counts as a digital twin
// when it has an owner id, so one with neither slug nor owner is sent with the slug "Unknown" and
// is_digital_twin false.
void appendCompanion(AnalyticsManager::Properties& properties, const AnalyticsCompanion& companion)
{
    properties.emplace_back(QStringLiteral("companion_id"), companion.mentorId);
    properties.emplace_back(QStringLiteral("companion_slug"), companion.slug.value_or(unknown));
    properties.emplace_back(QStringLiteral("is_digital_twin"), companion.userId.has_value());
    properties.emplace_back(QStringLiteral("is_my_digital_twin"), companion.isMyDigitalTwin);
}

// Joins several lambdas into one visitor. std::visit needs a match for each alternative, so adding
// one to a variant without a lambda for it stops the build.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Holds the settings until shared() needs them. As a static inside a function it is created on
// first use, so it does not depend on the order in which globals are initialised.
std::optional<AnalyticsManager::ServiceSettings>& sharedServiceSettings()
{
    static std::optional<AnalyticsManager::ServiceSettings> settings;
    return settings;
}

} // namespace

AnalyticsCompanion AnalyticsCompanion::make(QString mentorId, std::optional<QString> slug,
    std::optional<QString> userId, const std::optional<QString>& signedInUserId)
{
    // Compared before the return statement, which moves userId away.
    const bool mine = userId == signedInUserId;
    return AnalyticsCompanion { std::move(mentorId), std::move(slug), std::move(userId), mine };
}

QString AnalyticsManager::eventType(Event event)
{
    for (const auto& [candidate, type] : eventTypes) {
        if (candidate == event)
            return QString::fromLatin1(type);
    }
    // A null string, reached only if an event has no row in the table.
    return {};
}

// The match is exact and case-sensitive: "add_to_favorites" is found, "Add_To_Favorites" gives
// none.
std::optional<AnalyticsManager::Event> AnalyticsManager::eventFromType(const QString& type)
{
    for (const auto& [event, candidate] : eventTypes) {
        if (type == QLatin1String(candidate))
            return event;
    }
    return std::nullopt;
}

// None yields no dictionary at all, which is different from an empty one. The other payloads yield
// at least one property.
std::optional<AnalyticsManager::Properties> AnalyticsManager::EventPayload::properties() const
{
    return std::visit(
        Overloaded {
            [](const None&) -> std::optional<Properties> { return std::nullopt; },
            [](const Favorite& favorite) -> std::optional<Properties> {
                return Properties {
                    { QStringLiteral("companion_id"), favorite.companionId.value_or(unknown) },
                    { QStringLiteral("companion_slug"), favorite.companionSlug.value_or(unknown) },
                };
            },
            [](const Companion& payload) -> std::optional<Properties> {
                Properties properties;
                appendCompanion(properties, payload.companion);
                return properties;
            },
            [](const CompanionWithDuration& payload) -> std::optional<Properties> {
                // The duration comes first, then the four companion properties. A session of 90.7
                // seconds gives session_duration 90 followed by companion_id.
                Properties properties { { QStringLiteral("session_duration"), wholeSeconds(payload.durationSeconds) } };
                appendCompanion(properties, payload.companion);
                return properties;
            },
            [](const Duration& payload) -> std::optional<Properties> {
                return Properties { { QStringLiteral("session_duration"), wholeSeconds(payload.durationSeconds) } };
            },
            [](const Consent& payload) -> std::optional<Properties> {
                return Properties { { QStringLiteral("accepted"), payload.accepted } };
            },
        },
        value);
}

std::pair<QString, std::optional<AnalyticsManager::PropertyValue>> AnalyticsManager::UserProperty::keyValue() const
{
    // Values are built in place: moving a temporary variant of a QString trips GCC's
    // maybe-uninitialized analysis.
    std::pair<QString, std::optional<PropertyValue>> result;
    // The type of the argument picks the variant alternative, with no conversion, so it must be
    // exactly one of PropertyValue's types. That is why callers pass a qint64 or a bool
    // explicitly.
    auto put = [&result](const char* key, auto value) {
        result.first = QString::fromLatin1(key);
        result.second.emplace(std::in_place_type<decltype(value)>, std::move(value));
    };
    std::visit(
        Overloaded {
            [&](const Idp& p) {
                // The one property that can come back without a value: the key is set regardless,
                // so a missing provider clears the stored one. The others go through put, which
                // fills in a value each time.
                result.first = QStringLiteral("idp");
                if (p.idp)
                    result.second.emplace(std::in_place_type<QString>, *p.idp);
            },
            [&](const IsEmployee& p) { put("is_employee", isEmployeeEmail(p.email)); },
            [&](const TimestampUserAccountCreation& p) {
                // Sent in milliseconds since the epoch, unlike the session durations, which are
                // whole seconds.
                put("timestamp_user_account_creation", qint64(p.accountCreatedAt.toMSecsSinceEpoch()));
            },
            [&](const HasDigitalTwin& p) { put("has_digital_twin", bool(p.mentorId && !p.mentorId->isEmpty())); },
            [&](const IsViewDeviceConnected& p) { put("is_view_device_connected", p.connected); },
            [&](const ViewDeviceInformation& p) { put("view_device_information", p.json); },
            [&](const IsViewDeviceUsed& p) { put("is_view_device_used", p.used); },
            [&](const UserAcceptedSafetyRequirements& p) { put("user_accepted_safety_requirements", p.accepted); },
            [&](const UserAcceptedWarranty& p) { put("user_accepted_warranty", p.accepted); },
        },
        value);
    return result;
}

void AnalyticsManager::setSharedServiceSettings(ServiceSettings settings)
{
    sharedServiceSettings() = std::move(settings);
}

AnalyticsManager& AnalyticsManager::shared()
{
    // The settings are read once, when the first call builds the manager, so storing others later
    // has no effect on it. The object is never deleted, which keeps it usable while other statics
    // are being destroyed at exit.
    static AnalyticsManager* manager = new AnalyticsManager(sharedServiceSettings().value_or(ServiceSettings {}));
    return *manager;
}

// Only the key and the endpoint come from the settings. The rest is fixed here, so the shared
// manager and one constructed directly behave alike.
platform::AnalyticsClient::Configuration AnalyticsManager::clientConfiguration(const ServiceSettings& settings)
{
    platform::AnalyticsClient::Configuration configuration;
    configuration.apiKey = settings.apiKey;
    configuration.endpoint = settings.endpoint;
    configuration.flushQueueSize = 30;
    // 30 seconds.
    configuration.flushInterval = std::chrono::milliseconds(30000);
    configuration.autoCapture = { .sessions = true, .appLifecycles = true, .screenViews = true };
    configuration.logLevel = platform::Logger::Level::debug;
    return configuration;
}

AnalyticsManager::AnalyticsManager(const ServiceSettings& settings, platform::TimerScheduler& scheduler)
    : m_analyticsClient(std::make_unique<platform::AnalyticsClient>(clientConfiguration(settings), scheduler))
{
}

AnalyticsManager::~AnalyticsManager() = default;

void AnalyticsManager::track(Event event, const EventPayload& payload)
{
    // With the default payload the client receives the event name and no properties.
    m_analyticsClient->track(eventType(event), payload.properties());
}

void AnalyticsManager::identify(const UserProperty& property)
{
    auto [key, value] = property.keyValue();
    m_analyticsClient->identify(key, value);
}

// The answer is recorded twice, as an event for the moment it was given and as a property of the
// user. A refusal is sent as well, with the value false.
void AnalyticsManager::trackSafetyRequirementsConsent(bool accepted)
{
    track(Event::userAcceptedSafetyRequirements, EventPayload { EventPayload::Consent { accepted } });
    identify(UserProperty { UserProperty::UserAcceptedSafetyRequirements { accepted } });
}

void AnalyticsManager::trackWarrantyConsent(bool accepted)
{
    track(Event::userAcceptedWarranty, EventPayload { EventPayload::Consent { accepted } });
    identify(UserProperty { UserProperty::UserAcceptedWarranty { accepted } });
}

void AnalyticsManager::handleSignInCompleted(
    const std::optional<QString>& userId, const std::optional<QString>& idp, const std::optional<QString>& email)
{
    // The user id is set first, so that the two properties after it are recorded with that id in
    // place. Missing data is treated differently: no provider clears "idp", while no email sends
    // is_employee as false.
    m_analyticsClient->setUserId(userId);
    identify(UserProperty { UserProperty::Idp { idp } });
    identify(UserProperty { UserProperty::IsEmployee { email } });
}

void AnalyticsManager::handleSignOut()
{
    m_analyticsClient->reset();
}

// An invalid instant gives 0. Integer division drops the fraction, so 1999 ms gives 1; an end 1500
// ms before the start gives -1.
qint64 AnalyticsManager::sessionDuration(const QDateTime& start, const QDateTime& end)
{
    if (!start.isValid() || !end.isValid())
        return 0;
    return start.msecsTo(end) / 1000;
}

bool AnalyticsManager::isEmployeeEmail(const std::optional<QString>& email)
{
    if (!email)
        return false;
    // The domains in the table are lower case, so the address is lowered before it is compared.
    const QString lowered = email->toLower();
    for (const auto& domain : companyMailDomains) {
        // The "@" is part of the comparison, so a longer domain that merely ends in the same
        // letters does not match, and neither does a subdomain.
        if (lowered.endsWith(QLatin1Char('@') + domain))
            return true;
    }
    return false;
}

} // namespace kalvo
