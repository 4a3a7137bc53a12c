/*
 * Runs the client against a local HTTP peer while a manual clock controls the flush interval.
 * Network replies still arrive in real time, so a test advances the clock to start an upload and
 * then waits on a signal spy for its end. What the collector received is read back from the peer
 * as JSON and compared with the events tracked. The peer is shared by the whole suite and reset
 * before each test.
 */
#include "platform/system/AnalyticsClient.h"
#include "platform/system/ManualTimerScheduler.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <qcoro/qcoronetworkreply.h>

#include <gtest/gtest.h>

using platform::AnalyticsClient;
using platform::ManualTimerScheduler;
using testing_support::Peer;
using testing_support::runTask;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

// The arguments are taken by value because the coroutine may outlive the caller's temporaries once
// it suspends.
QCoro::Task<QByteArray> request(QUrl url, QByteArray method)
{
    QNetworkAccessManager manager;
    // Declared after the manager, so the reply is destroyed before it.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(QNetworkRequest(url), method));
    co_await reply.get();
    co_return reply->readAll();
}

class AnalyticsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new Peer(QStringLiteral("backend/server.py")); }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_peer->isRunning());
        // Several tests expect an exact number of stored batches, so what earlier tests left in
        // the shared peer must go first.
        runTask(request(s_peer->url(QStringLiteral("/analytics/reset")), "POST"));
    }

    // Leaves the threshold of 30 events and the interval of 30 s at their defaults, which the
    // counts and times in the tests rely on. An empty API key gives a disabled client.
    AnalyticsClient::Configuration configuration(QString apiKey = QStringLiteral("0123456789abcdef0123456789abcdef"))
    {
        AnalyticsClient::Configuration config;
        config.apiKey = apiKey;
        config.endpoint = s_peer->url(QStringLiteral("/analytics/batch"));
        return config;
    }
    nlohmann::json batches()
    {
        return nlohmann::json::parse(
            runTask(request(s_peer->url(QStringLiteral("/analytics/batches")), "GET")).toStdString());
    }
    // Makes the peer refuse the given number of uploads; the ones after that are accepted again.
    void armFailures(int count)
    {
        QUrl url = s_peer->url(QStringLiteral("/analytics/fail"));
        url.setQuery(QStringLiteral("count=%1").arg(count));
        runTask(request(url, "POST"));
    }
    // Counts from the creation of the spy, so waiting for a second upload takes a count of 2 and
    // not another 1.
    static bool waitForUpload(QSignalSpy& spy, int count = 1)
    {
        return waitUntil([&] { return spy.count() >= count; });
    }

    // A member of the fixture, so it outlives the clients that the test bodies create with a
    // reference to it.
    ManualTimerScheduler clock;
    static Peer* s_peer;
};

Peer* AnalyticsClientTest::s_peer = nullptr;

} // namespace

TEST_F(AnalyticsClientTest, ThirtiethEventSendsOneBatchWithTypedPropertiesInOrder)
{
    AnalyticsClient client(configuration(), clock);
    QSignalSpy uploads(&client, &AnalyticsClient::uploadFinished);
    for (int i = 0; i < 29; ++i)
        client.track(QStringLiteral("event_%1").arg(i));
    // One short of the default threshold of 30, so only the timer is running.
    EXPECT_FALSE(client.isUploading());
    EXPECT_EQ(client.queuedEventCount(), 29);

    // The thirtieth event reaches the threshold and starts the upload within track() itself. Its
    // properties cover the three value types: integer, string and boolean.
    client.track(QStringLiteral("regular_session_ended"),
        AnalyticsClient::Properties { { "session_duration", qint64(59) },
            { "companion_slug", QStringLiteral("Unknown") }, { "is_digital_twin", false } });
    EXPECT_TRUE(client.isUploading());
    ASSERT_TRUE(waitForUpload(uploads));
    EXPECT_TRUE(uploads.at(0).at(0).toBool());

    const auto stored = batches();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["api_key"], "0123456789abcdef0123456789abcdef");
    const auto& events = stored[0]["events"];
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events[0]["event_type"], "event_0");
    EXPECT_FALSE(events[0].contains("event_properties")) << "an event without properties carries none";
    EXPECT_EQ(events[29]["event_type"], "regular_session_ended");
    EXPECT_EQ(events[29]["event_properties"],
        (nlohmann::json { { "session_duration", 59 }, { "companion_slug", "Unknown" }, { "is_digital_twin", false } }));
    // The clock never moved in this test, so its current time is still the time at which the event
    // was queued.
    EXPECT_EQ(events[29]["time"], clock.nowMs());
    EXPECT_NE(events[0]["insert_id"], events[1]["insert_id"]);
}

TEST_F(AnalyticsClientTest, FewEventsWaitForTheFlushInterval)
{
    AnalyticsClient client(configuration(), clock);
    QSignalSpy uploads(&client, &AnalyticsClient::uploadFinished);
    client.track(QStringLiteral("call_session_started"));
    clock.advance(10s);
    client.track(QStringLiteral("call_session_mute_btn_clicked"));
    // 10 s and 19.999 s make 29.999 s since the first event, 1 ms short of the interval. Had the
    // second event restarted the timer, the last millisecond below would not trigger the upload.
    clock.advance(19999ms);
    EXPECT_FALSE(client.isUploading()) << "the interval counts from the first queued event";
    clock.advance(1ms);
    EXPECT_TRUE(client.isUploading());
    ASSERT_TRUE(waitForUpload(uploads));
    const auto stored = batches();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["events"].size(), 2u);
    // The timer has fired, and an upload that ends with an empty queue does not start another.
    EXPECT_EQ(clock.pendingCount(), 0) << "nothing left to flush";
}

TEST_F(AnalyticsClientTest, IdentityCallsShapeTheEventsThatFollow)
{
    AnalyticsClient client(configuration(), clock);
    QSignalSpy uploads(&client, &AnalyticsClient::uploadFinished);
    const QString firstDevice = client.deviceId();
    // Setting the user id queues nothing, and neither does reset(); only the two identify() and
    // two track() calls make up the four events expected below.
    client.setUserId(QStringLiteral("user-1"));
    client.identify(QStringLiteral("idp"), AnalyticsClient::PropertyValue(QStringLiteral("google")));
    client.identify(QStringLiteral("idp"), std::nullopt);
    client.reset();
    client.setUserId(QStringLiteral("user-2"));
    client.track(QStringLiteral("call_session_started"));
    client.reset();
    client.track(QStringLiteral("call_session_ended"));
    // Four events are far below the threshold and the clock stands still, so the upload has to be
    // asked for.
    client.flush();
    ASSERT_TRUE(waitForUpload(uploads));

    const auto events = batches().at(0)["events"];
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event_type"], "$identify");
    EXPECT_EQ(events[0]["user_id"], "user-1");
    EXPECT_EQ(events[0]["user_properties"], (nlohmann::json { { "$set", { { "idp", "google" } } } }));
    EXPECT_EQ(events[1]["user_properties"], (nlohmann::json { { "$unset", { { "idp", "-" } } } }));
    EXPECT_EQ(events[2]["user_id"], "user-2") << "the new user's id after a reset";
    EXPECT_NE(events[2]["device_id"], firstDevice.toStdString());
    // After the second reset no user id was set, so the field is absent and not empty or null.
    EXPECT_FALSE(events[3].contains("user_id"));
    EXPECT_NE(events[3]["device_id"], events[2]["device_id"]);
}

TEST_F(AnalyticsClientTest, RefusedBatchIsKeptAndRetriedAfterTheInterval)
{
    armFailures(1);
    AnalyticsClient client(configuration(), clock);
    QSignalSpy uploads(&client, &AnalyticsClient::uploadFinished);
    for (int i = 0; i < 30; ++i)
        client.track(QStringLiteral("e%1").arg(i));
    ASSERT_TRUE(waitForUpload(uploads));
    EXPECT_FALSE(uploads.at(0).at(0).toBool());
    // The refused batch is back in the queue in full.
    EXPECT_EQ(client.queuedEventCount(), 30);
    // The queue now holds 31 events, above the threshold, yet the client is backing off and leaves
    // the upload to the timer.
    client.track(QStringLiteral("e30"));
    EXPECT_FALSE(client.isUploading()) << "a failed batch waits for the interval, not for the next event";

    // The clock has not moved since the failure, so a full interval is needed to reach the retry.
    clock.advance(30s);
    ASSERT_TRUE(waitForUpload(uploads, 2));
    EXPECT_TRUE(uploads.at(1).at(0).toBool());
    const auto stored = batches();
    ASSERT_EQ(stored.size(), 1u);
    // The 30 events of the failed batch and the one queued afterwards go out together, with the
    // older ones still in front.
    ASSERT_EQ(stored[0]["events"].size(), 31u);
    EXPECT_EQ(stored[0]["events"][0]["event_type"], "e0");
    EXPECT_EQ(stored[0]["events"][30]["event_type"], "e30");
}

TEST_F(AnalyticsClientTest, WithoutApiKeyNothingIsQueuedOrSent)
{
    AnalyticsClient client(configuration(QString()), clock);
    for (int i = 0; i < 40; ++i)
        client.track(QStringLiteral("e%1").arg(i));
    // Goes through identify() as well, since it has its own check for a disabled client.
    client.identify(QStringLiteral("idp"), std::optional<AnalyticsClient::PropertyValue>(std::in_place, true));
    client.flush();
    EXPECT_EQ(client.queuedEventCount(), 0);
    EXPECT_FALSE(client.isUploading());
    // A disabled client does not start a flush timer either.
    EXPECT_EQ(clock.pendingCount(), 0);
    EXPECT_TRUE(batches().empty());
}

TEST_F(AnalyticsClientTest, UnreachableCollectorKeepsAtMostTheConfiguredNumberOfEvents)
{
    auto config = configuration();
    // The test counts on nothing listening at this port, so the upload fails without an HTTP
    // status and is treated as retryable.
    config.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/analytics/batch"));
    config.flushQueueSize = 5;
    config.maxQueuedEvents = 12;
    AnalyticsClient client(config, clock);
    QSignalSpy uploads(&client, &AnalyticsClient::uploadFinished);
    for (int i = 0; i < 5; ++i)
        client.track(QStringLiteral("e%1").arg(i));
    ASSERT_TRUE(waitForUpload(uploads));
    // The 5 events put back and these 15 make 20. With a cap of 12 the oldest 8 go, leaving e8 to
    // e19. No upload starts meanwhile, because the client is backing off and the clock stands
    // still.
    for (int i = 5; i < 20; ++i)
        client.track(QStringLiteral("e%1").arg(i));
    EXPECT_EQ(client.queuedEventCount(), 12) << "oldest events are dropped, memory stays bounded";
}
