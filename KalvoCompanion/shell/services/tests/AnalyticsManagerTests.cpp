/*
 * Checks how analytics events, payloads and user properties turn into the type strings and
 * key/value pairs that are sent, and what a manager queues when users sign in and out. The table
 * tests use static functions and plain value objects, so they need neither a manager nor a clock.
 * Only the last test builds a manager, calls its handlers and reads the client's queue back as
 * JSON. Expected property lists are compared whole, so the order of the entries counts as well as
 * their values.
 */
#include "KalvoCompanion/shell/services/AnalyticsManager.h"
#include "platform/system/ManualTimerScheduler.h"

#include <gtest/gtest.h>

using kalvo::AnalyticsCompanion;
using kalvo::AnalyticsManager;
using Event = AnalyticsManager::Event;
using Payload = AnalyticsManager::EventPayload;
using Property = AnalyticsManager::UserProperty;
using Value = AnalyticsManager::PropertyValue;
using Properties = AnalyticsManager::Properties;

namespace {

// Stands for a missing string in the tables, as distinct from an empty one: HasDigitalTwin has a
// row for each.
const std::optional<QString> none;

// Companion with the fixed id "m-1". An owner makes it a digital twin, and an owner equal to the
// signed-in user makes it that user's own. Passing none as the slug replaces the default "ada"
// with no slug at all.
AnalyticsCompanion twinOf(
    std::optional<QString> owner, std::optional<QString> signedIn, std::optional<QString> slug = QStringLiteral("ada"))
{
    // make takes the slug second, while this helper takes it last so that most rows can leave it
    // out.
    return AnalyticsCompanion::make(QStringLiteral("m-1"), std::move(slug), std::move(owner), signedIn);
}

// Expected companion entries in the order the payload must produce them. The slug is taken as it
// stands, so a row without a slug has to pass "Unknown" itself.
Properties companionProperties(QString slug, bool twin, bool mine)
{
    return { { "companion_id", QStringLiteral("m-1") }, { "companion_slug", slug }, { "is_digital_twin", twin },
        { "is_my_digital_twin", mine } };
}

} // namespace

// Each row is checked in both directions, so two events sharing one type string would fail on the
// way back. The table is written out by hand: a new event is not covered until it gets a row.
TEST(AnalyticsEvents, EventTypesRoundTrip)
{
    const std::pair<Event, const char*> cases[] = {
        { Event::addToFavorites, "add_to_favorites" },
        { Event::removeFromFavorites, "remove_from_favorites" },
        { Event::regularSessionStarted, "regular_session_started" },
        { Event::regularSessionEnded, "regular_session_ended" },
        { Event::callSessionStarted, "call_session_started" },
        { Event::callSessionEnded, "call_session_ended" },
        { Event::regularSessionEndBtnClicked, "regular_session_end_btn_clicked" },
        { Event::callSessionEndBtnClicked, "call_session_end_btn_clicked" },
        { Event::regularSessionUploadBtnClicked, "regular_session_upload_btn_clicked" },
        { Event::callSessionCameraBtnClicked, "call_session_camera_btn_clicked" },
        { Event::regularSessionMuteBtnClicked, "regular_session_mute_btn_clicked" },
        { Event::callSessionMuteBtnClicked, "call_session_mute_btn_clicked" },
        { Event::userAcceptedSafetyRequirements, "user_accepted_safety_requirements" },
        { Event::userAcceptedWarranty, "user_accepted_warranty" },
    };
    for (const auto& [event, type] : cases) {
        EXPECT_EQ(AnalyticsManager::eventType(event), type);
        EXPECT_EQ(AnalyticsManager::eventFromType(type), event);
    }
    // The lookup is case-sensitive, and an unknown string gives an empty optional rather than some
    // default event.
    EXPECT_EQ(AnalyticsManager::eventFromType("Add_To_Favorites"), std::nullopt);
}

TEST(AnalyticsEvents, PayloadProperties)
{
    // The expected list is optional because "no properties" must be nullopt, not an empty list.
    // The manager test below relies on the same difference when it expects the event_properties
    // key to be absent.
    struct Case {
        const char* name;
        Payload payload;
        std::optional<Properties> expected;
    };
    // is_my_digital_twin follows from comparing the two ids even when both are missing: with no
    // owner and no signed-in id they are equal, so a plain companion gets is_digital_twin false
    // but is_my_digital_twin true. A missing id or slug is sent as "Unknown" instead of being
    // dropped.
    const Case cases[] = {
        { "no properties", Payload {}, std::nullopt },
        { "favourite", Payload { Payload::Favorite { QStringLiteral("m-1"), QStringLiteral("ada") } },
            Properties { { "companion_id", QStringLiteral("m-1") }, { "companion_slug", QStringLiteral("ada") } } },
        { "favourite without slug or id", Payload { Payload::Favorite { none, none } },
            Properties {
                { "companion_id", QStringLiteral("Unknown") }, { "companion_slug", QStringLiteral("Unknown") } } },
        { "plain companion, signed-in user has an id",
            Payload { Payload::Companion { twinOf(none, QStringLiteral("u-1")) } },
            companionProperties("ada", false, false) },
        { "plain companion, signed-in user has no id either", Payload { Payload::Companion { twinOf(none, none) } },
            companionProperties("ada", false, true) },
        { "someone else's twin without slug",
            Payload { Payload::Companion { twinOf(QStringLiteral("u-2"), QStringLiteral("u-1"), none) } },
            companionProperties("Unknown", true, false) },
        { "my twin", Payload { Payload::Companion { twinOf(QStringLiteral("u-1"), QStringLiteral("u-1")) } },
            companionProperties("ada", true, true) },
        { "companion with 59.9 s, duration first",
            Payload { Payload::CompanionWithDuration { twinOf(none, QStringLiteral("u-1")), 59.9 } },
            [] {
                // 59.9 s becomes 59, and this entry must stand before the four companion entries;
                // appending it after them would make the comparison fail.
                Properties p { { "session_duration", qint64(59) } };
                for (auto& entry : companionProperties("ada", false, false))
                    p.push_back(entry);
                return p;
            }() },
        { "call of 0.4 s", Payload { Payload::Duration { 0.4 } }, Properties { { "session_duration", qint64(0) } } },
        { "call of 3600.99 s", Payload { Payload::Duration { 3600.99 } },
            Properties { { "session_duration", qint64(3600) } } },
        { "consent", Payload { Payload::Consent { false } }, Properties { { "accepted", false } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.payload.properties(), c.expected) << c.name;
}

// Durations are whole seconds, cut and not rounded: 59,900 ms gives 59, and only 60,000 ms gives
// 60.
TEST(AnalyticsEvents, SessionDurationCutsTheFractionOff)
{
    // A fixed UTC instant keeps the result independent of the machine's clock and time zone.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    EXPECT_EQ(AnalyticsManager::sessionDuration(start, start.addMSecs(59'900)), 59);
    EXPECT_EQ(AnalyticsManager::sessionDuration(start, start.addMSecs(60'000)), 60);
    EXPECT_EQ(AnalyticsManager::sessionDuration(start, start), 0);
    // A default-constructed QDateTime is invalid, so there is no span to measure; the result must
    // be 0.
    EXPECT_EQ(AnalyticsManager::sessionDuration(QDateTime(), start), 0) << "no recorded start";
}

// Each property yields its key even when it has no value. Only a missing Idp gives nullopt, which
// the manager test sees sent as $unset; a missing mail address or twin id gives false instead.
TEST(AnalyticsUserProperties, KeyValues)
{
    using KeyValue = std::pair<QString, std::optional<Value>>;
    // The odd 123 ms at the end shows that the timestamp is sent in milliseconds and not cut to
    // seconds.
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC);
    const std::pair<Property, KeyValue> cases[] = {
        { Property { Property::Idp { QStringLiteral("google-oauth2") } },
            { "idp", Value(QStringLiteral("google-oauth2")) } },
        { Property { Property::Idp { none } }, { "idp", std::nullopt } },
        { Property { Property::IsEmployee { QStringLiteral("ada@orbisk.com") } }, { "is_employee", Value(true) } },
        { Property { Property::IsEmployee { none } }, { "is_employee", Value(false) } },
        { Property { Property::TimestampUserAccountCreation { created } },
            { "timestamp_user_account_creation", Value(qint64(1'600'000'000'123)) } },
        { Property { Property::HasDigitalTwin { QStringLiteral("m-9") } }, { "has_digital_twin", Value(true) } },
        { Property { Property::HasDigitalTwin { QString() } }, { "has_digital_twin", Value(false) } },
        { Property { Property::HasDigitalTwin { none } }, { "has_digital_twin", Value(false) } },
        { Property { Property::IsViewDeviceConnected { true } }, { "is_view_device_connected", Value(true) } },
        { Property { Property::ViewDeviceInformation { QStringLiteral("null") } },
            { "view_device_information", Value(QStringLiteral("null")) } },
        { Property { Property::IsViewDeviceUsed { false } }, { "is_view_device_used", Value(false) } },
        { Property { Property::UserAcceptedSafetyRequirements { true } },
            { "user_accepted_safety_requirements", Value(true) } },
        { Property { Property::UserAcceptedWarranty { false } }, { "user_accepted_warranty", Value(false) } },
    };
    for (const auto& [property, expected] : cases)
        EXPECT_EQ(property.keyValue(), expected) << expected.first.toStdString();
}

// The part after the @ must equal a listed domain as a whole, ignoring case. The false rows rule
// out looser matching: a subdomain, a longer name that ends in a listed one, a name that goes on
// after it, and text without an @.
TEST(AnalyticsUserProperties, EmployeeMailDomains)
{
    const std::pair<const char*, bool> cases[] = {
        { "ada@orbisk.com", true },
        { "ADA@ORBISK.COM", true },
        { "grace@pardilune.com", true },
        { "alan@kalvo.com", true },
        { "ada@mail.orbisk.com", false },
        { "ada@notorbisk.com", false },
        { "ada@orbisk.com.evil.example", false },
        { "orbisk.com", false },
        { "", false },
    };
    for (const auto& [email, employee] : cases)
        EXPECT_EQ(AnalyticsManager::isEmployeeEmail(QString::fromLatin1(email)), employee) << email;
}

TEST(AnalyticsManager, ClientIsConfiguredForBatchesOfThirtyEveryThirtySeconds)
{
    // The configuration comes from a static function, so it can be checked without creating a
    // client or sending anything.
    const auto config
        = AnalyticsManager::clientConfiguration({ QStringLiteral("key"), QUrl("http://127.0.0.1/batch") });
    EXPECT_EQ(config.flushQueueSize, 30);
    EXPECT_EQ(config.flushInterval, std::chrono::milliseconds(30000));
    EXPECT_TRUE(config.autoCapture.sessions);
    EXPECT_TRUE(config.autoCapture.appLifecycles);
    EXPECT_TRUE(config.autoCapture.screenViews);
}

// Two users sign in one after the other in the same process, and the queue must keep them apart.
TEST(AnalyticsManager, SignInAfterSignOutSendsTheNewUserAndConsentSetsTheProperty)
{
    // Declared before the manager so that it outlives it. The test never advances it, so no timer
    // set on this clock fires while events are being collected.
    platform::ManualTimerScheduler clock;
    AnalyticsManager manager(
        { QStringLiteral("0123456789abcdef0123456789abcdef"), QUrl("http://127.0.0.1:9/batch") }, clock);
    auto& client = manager.analyticsClient();
    // Taken before the first action, so that anything queued during construction is left out of
    // the copy below.
    const int before = client.queuedEventCount();

    manager.handleSignInCompleted(QStringLiteral("user-a"), QStringLiteral("google"), QStringLiteral("a@orbisk.com"));
    manager.handleSignOut();
    // No identity provider this time and a mail domain that is not listed, so both properties must
    // differ from the first user's.
    manager.handleSignInCompleted(QStringLiteral("user-b"), none, QStringLiteral("b@example.com"));
    manager.track(Event::callSessionStarted);
    manager.trackWarrantyConsent(true);

    std::vector<nlohmann::json> events(client.queuedEvents().begin() + before, client.queuedEvents().end());
    // Two property events for each sign-in, none for the sign-out, one for the call and two for
    // the consent: 2 + 0 + 2 + 1 + 2 = 7. The assertion ends the test here on a mismatch, because
    // the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0]["user_id"], "user-a");
    EXPECT_EQ(events[0]["user_properties"]["$set"]["idp"], "google");
    EXPECT_EQ(events[1]["user_properties"]["$set"]["is_employee"], true);
    EXPECT_EQ(events[2]["user_id"], "user-b") << "the new user's id after the reset";
    // A missing provider is removed explicitly with $unset rather than left out of the event.
    EXPECT_EQ(events[2]["user_properties"]["$unset"].count("idp"), 1u);
    EXPECT_EQ(events[3]["user_properties"]["$set"]["is_employee"], false);
    // Signing out also changes the device id, so the second user's events do not share one with
    // the first user's.
    EXPECT_NE(events[3]["device_id"], events[0]["device_id"]);
    EXPECT_EQ(events[4]["event_type"], "call_session_started");
    EXPECT_FALSE(events[4].contains("event_properties"));
    EXPECT_EQ(events[5]["event_type"], "user_accepted_warranty");
    EXPECT_EQ(events[5]["event_properties"], (nlohmann::json { { "accepted", true } }));
    // Consent is recorded twice: as an event with "accepted", and as a property that stays with
    // the user.
    EXPECT_EQ(events[6]["user_properties"]["$set"]["user_accepted_warranty"], true);
}
