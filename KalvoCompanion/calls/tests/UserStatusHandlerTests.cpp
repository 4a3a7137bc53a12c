/*
 * Exercises UserStatusHandler from both sides: publishing the user's own status, and following the
 * statuses of other users. Provider doubles stand in for the connection; they record what the
 * handler sends, and can fail or take time on request. Assignments start publications that the
 * tests do not await themselves, so results are polled with waitUntil, while subscribe and
 * unsubscribe tasks are run to their end with runTask. Captured log lines are part of the expected
 * behaviour. The favourites test takes its lists from the relay.
 */
#include "CallsTestSupport.h"
#include "KalvoCompanion/calls/UserStatusHandler.h"
#include "testing/EventLoopWait.h"

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;
using Status = UserStatusHandler::Status;

// Completes each call without suspending, so one publication is over before the next assignment.
// Being coroutines, the methods deliver a failure through the returned task, not from the call
// itself.
struct RecordingProvider : UserStatusHandler::DataProviderDelegate {
    std::vector<Status> sent;
    std::vector<QStringList> subscribed;
    std::vector<QStringList> unsubscribed;
    bool fail = false;

    QCoro::Task<> sendOwnStatus(Status status) override
    {
        // Thrown before recording, so sent holds successful publications only.
        if (fail)
            throw std::runtime_error("send failed");
        sent.push_back(status);
        co_return;
    }
    QCoro::Task<> subscribeToStatuses(QStringList ids) override
    {
        if (fail)
            throw std::runtime_error("send failed");
        subscribed.push_back(ids);
        co_return;
    }
    QCoro::Task<> unsubscribeFromStatuses(QStringList ids) override
    {
        // Recorded before the failure check, unlike the other two methods, so that failed attempts
        // can be counted as well.
        unsubscribed.push_back(ids);
        if (fail)
            throw std::runtime_error("send failed");
        co_return;
    }
};

// An owner of nullopt gives a companion with nobody to follow or let go.
MentorInfoRef companion(const QString& id, std::optional<QString> owner)
{
    Mentor details;
    details.mentorId = id;
    details.userId = std::move(owner);
    return std::make_shared<MentorInfo>(details);
}

// True only for the handler's own FailureError. Another exception, such as the provider's
// runtime_error, passes through and fails the calling test.
bool failsNotStarted(QCoro::Task<> task)
{
    try {
        runTask(std::move(task));
    } catch (const UserStatusHandler::FailureError&) {
        return true;
    }
    return false;
}

TEST(UserStatusHandler, everyAssignmentIsPublishedOnceStarted)
{
    LogCapture log;
    UserStatusHandler handler;
    std::vector<Status> announced;
    auto subscription = handler.statusPublisher().subscribe(
        [&](Status status) { announced.push_back(status); }, platform::Delivery::immediate);
    handler.setStatus(Status::away);
    EXPECT_EQ(handler.status(), Status::away) << "stored before start";
    EXPECT_TRUE(failsNotStarted(handler.publishStatus()));

    auto provider = std::make_shared<RecordingProvider>();
    handler.start(provider);
    // A second start must change nothing: this provider would otherwise take the two assignments
    // below, and the first would record none.
    handler.start(std::make_shared<RecordingProvider>());
    // The same value twice is deliberate: equal assignments are neither merged nor skipped.
    handler.setStatus(Status::online);
    handler.setStatus(Status::online);
    ASSERT_TRUE(waitUntil([&] { return provider->sent.size() == 2; }));
    EXPECT_EQ(provider->sent, (std::vector { Status::online, Status::online })) << "the first provider stays";
    // The leading offline was never assigned here: a new subscriber is first given the current
    // status. Away is announced too, although it came before the start.
    EXPECT_EQ(announced, (std::vector { Status::offline, Status::away, Status::online, Status::online }));
    EXPECT_EQ(log.count("#### updated user status Available"), 2);

    provider->fail = true;
    handler.setStatus(Status::busy);
    // Lets pending work of the failed publication run before the log is counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(log.count("#### updated user status"), 2) << "a failed publication is not reported as sent";

    // Drops the only lasting strong reference, after which the handler behaves as if it had not
    // been started.
    provider.reset();
    EXPECT_TRUE(failsNotStarted(handler.publishStatus())) << "the provider is held weakly";
    EXPECT_TRUE(failsNotStarted(handler.subscribe({ "a" })));
}

// Every change of the socket's state publishes the status: while publications keep failing, the
// log tells the first failure and then the first publication that goes out, not every attempt.
TEST(UserStatusHandler, failedPublicationsAreLoggedOncePerOutage)
{
    LogCapture log;
    UserStatusHandler handler;
    handler.setStatus(Status::online);
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.lines().filter("user status").isEmpty()) << "nothing is logged before the start";

    auto provider = std::make_shared<RecordingProvider>();
    handler.start(provider);
    // Counts failures at every log level, whereas the check for QtCriticalMsg below sees just the
    // first of each outage: 6 and 1 after the first round, 12 and 2 after the second.
    const auto failedPublications = [&] { return log.count("Unable to publish the user status"); };
    for (int outage = 1; outage <= 2; ++outage) {
        provider->fail = true;
        for (int attempt = 0; attempt < 6; ++attempt)
            handler.setStatus(attempt % 2 ? Status::online : Status::offline);
        ASSERT_TRUE(waitUntil([&] { return failedPublications() == 6 * outage; }));
        EXPECT_EQ(log.count("Unable to publish the user status: send failed", QtCriticalMsg), outage);

        provider->fail = false;
        handler.setStatus(Status::online);
        // The number of failures starts afresh with each outage; a running total would say 12 in
        // the second round.
        ASSERT_TRUE(waitUntil([&] { return log.count("Published the user status again after 6 failed") == outage; }));
        EXPECT_EQ(log.count("Published the user status again", QtInfoMsg), outage);
        handler.setStatus(Status::online);
        // Each round adds two successful sends, the recovery and the one after it; the six
        // failures are not recorded.
        ASSERT_TRUE(waitUntil([&] { return provider->sent.size() == size_t(2 * outage); }));
        EXPECT_EQ(log.count("Published the user status again"), outage) << "told once per recovery";
    }
    EXPECT_EQ(failedPublications(), 12);
}

// The first send is slow (a socket still connecting); the later assignment must still go last.
struct SlowFirstProvider : RecordingProvider {
    QCoro::Task<> sendOwnStatus(Status status) override
    {
        // The flag is set before the pause because sent is still empty during it; a second send
        // arriving meanwhile must not be slowed as well. If sends overlapped, online would be
        // recorded at once and offline 100 ms later, in the wrong order.
        if (sent.empty() && !slowed) {
            slowed = true;
            auto pause = platform::sleepFor(std::chrono::milliseconds(100));
            co_await std::move(pause);
        }
        sent.push_back(status);
    }
    bool slowed = false;
};

TEST(UserStatusHandler, overlappingPublicationsArriveInAssignmentOrder)
{
    UserStatusHandler handler;
    auto provider = std::make_shared<SlowFirstProvider>();
    handler.start(provider);
    handler.setStatus(Status::offline);
    handler.setStatus(Status::online);
    ASSERT_TRUE(waitUntil([&] { return provider->sent.size() == 2; }));
    EXPECT_EQ(provider->sent.back(), Status::online);
}

// Changes made while a publication is under way (a socket coming back) are not each sent: one
// publication, of the newest status, follows, so that a stale status never goes out last.
struct SlowProvider : RecordingProvider {
    // Every send takes 50 ms, which leaves the first one under way while the test makes its
    // further assignments.
    QCoro::Task<> sendOwnStatus(Status status) override
    {
        auto pause = platform::sleepFor(std::chrono::milliseconds(50));
        co_await std::move(pause);
        sent.push_back(status);
    }
};

TEST(UserStatusHandler, changesDuringAPublicationAreFollowedByTheNewestOnly)
{
    UserStatusHandler handler;
    auto provider = std::make_shared<SlowProvider>();
    handler.start(provider);
    handler.setStatus(Status::offline);
    // No events run between these assignments, so all four fall within the first send. Online,
    // offline and online are superseded, and only busy is left to follow.
    for (Status status : { Status::online, Status::offline, Status::online, Status::busy })
        handler.setStatus(status);
    ASSERT_TRUE(waitUntil([&] { return provider->sent.size() == 2; }));
    QCoreApplication::processEvents();
    // Two sends have arrived by now; the extra 150 ms, three times the length of a send, gives an
    // unwanted third the time to show up.
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(150));
    EXPECT_EQ(provider->sent, (std::vector { Status::offline, Status::busy }));
}

TEST(UserStatusHandler, subscriptionsAndUnsubscriptions)
{
    LogCapture log;
    UserStatusHandler handler;
    // An empty list is only logged, even before the start, while a list with ids fails for want of
    // a provider.
    runTask(handler.subscribe({}));
    EXPECT_TRUE(log.contains("attempt to subscribe to empty array of mentor ids"));
    EXPECT_TRUE(failsNotStarted(handler.subscribe({ "a" })));

    // Updates are merged by user id: u1 goes from online to away, u2 keeps busy, and an empty
    // update clears nothing.
    handler.updateRemoteStatuses({ { "u1", Status::online }, { "u2", Status::busy } });
    handler.updateRemoteStatuses({ { "u1", Status::away } });
    handler.updateRemoteStatuses({});
    EXPECT_EQ(
        handler.remoteStatuses()(), (UserStatusHandler::StatusMap { { "u1", Status::away }, { "u2", Status::busy } }));

    // Not started: the fallback still reaches a provider, and the entries go.
    auto provider = std::make_shared<RecordingProvider>();
    // Unsubscribing before the start does not throw, and u1's presence is dropped all the same.
    // The companion without an owner is passed over.
    runTask(handler.unsubscribe({ companion("m1", QString("u1")), companion("m0", std::nullopt) }));
    EXPECT_FALSE(handler.remoteStatuses()().count("u1"));
    // With no owner in the list there is no id to let go, so this is logged and u2's entry stays.
    runTask(handler.unsubscribe({ companion("m0", std::nullopt) }));
    EXPECT_TRUE(log.contains("attempt to unsubscribe with empty array of mentor ids"));
    EXPECT_EQ(handler.remoteStatuses()().size(), 1u);

    handler.start(provider);
    provider->fail = true;
    // Both attempts fail, yet the caller sees no exception and u2's presence is forgotten
    // regardless.
    EXPECT_NO_THROW(runTask(handler.unsubscribe({ companion("m2", QString("u2")) })));
    EXPECT_EQ(provider->unsubscribed, (std::vector { QStringList { "u2" }, QStringList { "u2" } }))
        << "tried once more";
    EXPECT_TRUE(handler.remoteStatuses()().empty());

    provider->fail = false;
    runTask(handler.subscribe({ "u3", "u4" }));
    EXPECT_EQ(provider->subscribed, (std::vector { QStringList { "u3", "u4" } }));
}

// Each time, the owners the favourites have now: the ones added are followed, the ones removed
// let go and their presence forgotten, the others asked for again (a new connection follows nobody).
TEST(UserStatusHandler, favouritesOwnersAreFollowedAsTheListChanges)
{
    RelayBackend backend("fav-user");
    relayControl("/__relay/favourites",
        { { "token", "fav-user" },
            { "favourites", nlohmann::json::parse(R"([{"mentorId":"m1","userId":"u1"},{"mentorId":"m2"},
                                                          {"mentorId":"m3","userId":"u3"},{"mentorId":"m4","userId":"u1"}])") } });
    UserStatusHandler handler(&backend.api);
    auto provider = std::make_shared<RecordingProvider>();
    handler.start(provider);
    runTask(handler.subscribeToFavorites());
    // The four favourites give two ids: m2 has no owner, and m4 shares u1 with m1, which is asked
    // for once.
    EXPECT_EQ(provider->subscribed, (std::vector { QStringList { "u1", "u3" } }));
    EXPECT_TRUE(provider->unsubscribed.empty());

    handler.updateRemoteStatuses({ { "u1", Status::online }, { "u3", Status::busy } });
    relayControl("/__relay/favourites",
        { { "token", "fav-user" },
            { "favourites",
                nlohmann::json::parse(R"([{"mentorId":"m1","userId":"u1"},{"mentorId":"m5","userId":"u5"}])") } });
    runTask(handler.subscribeToFavorites());
    EXPECT_EQ(provider->unsubscribed, (std::vector { QStringList { "u3" } }));
    EXPECT_EQ(provider->subscribed.back(), (QStringList { "u1", "u5" }));
    // u3 went with its favourite and u1 kept its status; u5 is followed but has no entry until a
    // status arrives for it.
    EXPECT_EQ(handler.remoteStatuses()(), (UserStatusHandler::StatusMap { { "u1", Status::online } }));

    LogCapture log;
    RelayBackend lonely("fav-nobody");
    UserStatusHandler other(&lonely.api);
    // No favourites were set for this user and the handler is not started, yet the empty list ends
    // in a log line, not a failure.
    runTask(other.subscribeToFavorites());
    EXPECT_TRUE(log.contains("attempt to subscribe to empty array of mentor ids"));
}

} // namespace
} // namespace kalvo::calls_test
