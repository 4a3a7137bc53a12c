/*
 * Tests the account flows that need both stored companions and a server: start-up, deep links,
 * selection, redownload and the current user. A test first writes the cached list, cache folders
 * and defaults, then calls make, because the manager loads the list when it is constructed. It
 * then runs one flow and checks the manager's state, the files, the requests recorded by the peer,
 * and what the fake analytics and downloads received.
 */
#include "BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "StoreFixture.h"
#include "platform/core/NotificationCenter.h"

namespace kalvo::backend_test {
namespace {

using nlohmann::json;
using testing_support::runTask;
using DeepLink = MentorAPIManager::DeepLink;

// Joins the on-disk store of StoreTest with control of the backend peer, so one test can check
// files and requests together.
class AccountTest : public StoreTest, public PeerControl {
protected:
    // The check that the peer runs comes before resetPeer, which has to talk to it. A fatal
    // failure here keeps the test body from running.
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_TRUE(backendPeer().isRunning());
        resetPeer();
        credentials.value = FakeCredentials::signedIn();
    }
    // Manager and client need each other. The manager is built first, the client receives a
    // pointer to it, and the client is then entered in the manager's environment. Call this after
    // the files and defaults are in place; what is written later is not in the loaded list.
    MentorAPIManager& make()
    {
        auto env = environment();
        env.baseURL = baseURL();
        env.credentials = &credentials;
        env.analytics = &analytics;
        env.downloads = &downloads;
        env.detachCompanionWindow = [this] { ++detached; };
        manager = std::make_unique<MentorAPIManager>(env);
        client = std::make_unique<KalvoAPIClient>(
            KalvoAPIClient::Dependencies { baseURL(), &credentials, &analytics, manager.get() });
        manager->environment().apiClient = client.get();
        return *manager;
    }
    // The query is optional so that tests can tell a link with no query (nullopt) from one with an
    // empty list.
    static DeepLink link(std::optional<QStringList> query)
    {
        return DeepLink { DeepLink::Action::add, std::move(query) };
    }
    // Another type of exception is not caught, so it fails the calling test instead of being
    // reported as no failure.
    std::optional<MentorAPIManager::Failure> deepLinkFailure(std::vector<DeepLink> links)
    {
        try {
            runTask(manager->handleDeepLinks(std::move(links)));
        } catch (const MentorAPIManager::FailureError& error) {
            return error.failure;
        }
        return std::nullopt;
    }
    // Gives "METHOD path" in the order the requests were recorded, which lets tests check the
    // sequence as well as the set.
    QStringList requestPaths()
    {
        QStringList paths;
        for (const auto& request : requests())
            paths << QString::fromStdString(
                request["method"].get<std::string>() + " " + request["path"].get<std::string>());
        return paths;
    }

    // The environment keeps raw pointers to these fakes. Members are destroyed in reverse order,
    // so the client goes first, then the manager, then the fakes they point to.
    FakeCredentials credentials;
    RecordingAnalytics analytics;
    RecordingDownloads downloads;
    int detached = 0;
    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<KalvoAPIClient> client;
};

TEST_F(AccountTest, StartPrunesChoosesAndRefreshesFavouritesOnce)
{
    makeValidCache("cached-1");
    makeValidCache("cached-2");
    // "invalid" gets no cache folder, so start must drop it although it is the last used companion
    // and has the newest time. The other two keep their order in the file.
    writeCachedFile({ companion("invalid", 2, 50), companion("cached-1", 2, 10), companion("cached-2", 2, 20) });
    // With version 1 recorded, the built-in list is not merged, so the list holds just what the
    // test wrote.
    defaults->set("plistVersion", 1);
    defaults->set("lastUsedMentorID", "invalid");
    auto& m = make();
    runTask(m.start());
    EXPECT_EQ(ids(m.cachedMentors.value()), QStringList({ "cached-1", "cached-2" }));
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "cached-1") << "the pruned one falls back to the first";
    EXPECT_EQ(defaults->string("lastUsedMentorID"), QString("cached-1"));
    // The flag comes from the favourites reply, matched by id; the file does not store it.
    EXPECT_TRUE(m.cachedMentors.value()[1]->isFavorite);
    EXPECT_FALSE(m.cachedMentors.value()[0]->isFavorite);
    EXPECT_EQ(requestPaths(), QStringList({ "GET /v2/favourites/mentor-ids" }));

    runTask(m.start());
    EXPECT_EQ(requests().size(), 1u) << "a second start does nothing";
}

TEST_F(AccountTest, StartWithNoValidCacheLeavesTheFileAlone)
{
    // Neither companion has downloaded data. The list in memory ends up empty, but that empty list
    // must not be written over the two stored entries.
    writeCachedFile({ companion("a", 1), companion("b") });
    defaults->set("plistVersion", 1);
    auto& m = make();
    runTask(m.start());
    EXPECT_TRUE(m.cachedMentors.value().empty());
    EXPECT_FALSE(m.currentMentor.value());
    EXPECT_EQ(readCachedFile().size(), 2u);
}

TEST_F(AccountTest, TrimsToTwentyFourMostRecentlyUsed)
{
    // One more than the limit of 24, with falling times: c0 has 1000, c23 has 977 and c24 has 976.
    MentorInfoList list;
    for (int i = 0; i < 25; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        makeValidCache(id);
        list.push_back(companion(id, 2, 1000 - i)); // c24 is the least recently used
    }
    writeCachedFile(list);
    defaults->set("plistVersion", 1);
    // Without this, c24 would be the one to go. As the current companion it is stamped with the
    // present time, which leaves c23 as the oldest.
    defaults->set("lastUsedMentorID", "c24");
    auto& m = make();
    runTask(m.start());
    const auto remaining = ids(m.cachedMentors.value());
    EXPECT_EQ(remaining.size(), 24);
    EXPECT_TRUE(remaining.contains("c24")) << "stamped current, so most recent";
    EXPECT_FALSE(remaining.contains("c23"));
    // Trimming must delete the downloaded folder as well as the list entry.
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/c23")).exists());
    EXPECT_EQ(readCachedFile().size(), 24u);
    EXPECT_TRUE(defaults->doubleValue("lastAppLaunchDate"));
}

TEST_F(AccountTest, DeepLinkToACachedCompanionMakesItCurrent)
{
    writeCachedFile({ companion("mentor-1"), companion("other") });
    defaults->set("plistVersion", 1);
    auto& m = make();
    int notifications = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        MentorAPIManager::didHandleDeeplinkNotification, [&](const platform::Notification&) { ++notifications; });
    runTask(m.handleDeepLinks({ link(QStringList { "other" }) }));
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "other");
    // Lets a queued notification arrive, if there is one, so that the zero below means none was
    // sent.
    QCoreApplication::processEvents();
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(downloads.enqueued.isEmpty());
}

TEST_F(AccountTest, DeepLinkToNewCompanionsQueuesAndWaits)
{
    writeCachedFile({ companion("other") });
    defaults->set("plistVersion", 1);
    auto& m = make();
    // With a current companion set, the new ones have to wait in externalMentors instead of taking
    // its place.
    m.setCurrentMentor(m.cachedMentors.value()[0]);
    int notifications = 0;
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        MentorAPIManager::didHandleDeeplinkNotification, [&](const platform::Notification&) { ++notifications; });
    respond("PUT", "/v2/favourites/mentors/mentor-2", { { "body", { { "success", false } } } });
    // The cached "other" causes no request, and just the first query item of a link is used as the
    // id, so "x" is not fetched. Both companions are fetched before the first favourite is sent.
    runTask(m.handleDeepLinks(
        { link(QStringList { "other" }), link(QStringList { "mentor-1", "x" }), link(QStringList { "mentor-2" }) }));
    EXPECT_EQ(requestPaths(),
        QStringList({ "GET /v2/mentors/mentor-1", "GET /v2/mentors/mentor-2", "PUT /v2/favourites/mentors/mentor-1",
            "PUT /v2/favourites/mentors/mentor-2" }));
    // Has to be fatal, since the optional is dereferenced below.
    ASSERT_TRUE(m.externalMentors);
    EXPECT_EQ(ids(*m.externalMentors), QStringList({ "mentor-1", "mentor-2" }));
    EXPECT_TRUE((*m.externalMentors)[0]->isFavorite);
    EXPECT_FALSE((*m.externalMentors)[1]->isFavorite) << "a refused favourite changes nothing";
    EXPECT_EQ(downloads.enqueued, QStringList({ "mentor-1", "mentor-2" }));
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "other");
    // The notification is delivered through the event loop, so the test waits for it instead of
    // reading the counter at once.
    EXPECT_TRUE(testing_support::waitUntil([&] { return notifications == 1; }));

    // Makes the first waiting companion current and clears the whole waiting list, including
    // mentor-2.
    m.activatePendingExternalMentor();
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "mentor-1");
    EXPECT_FALSE(m.externalMentors);
}

TEST_F(AccountTest, BadDeepLinksChangeNothing)
{
    auto& m = make();
    struct Case {
        std::vector<DeepLink> links;
        const char* what;
    };
    // In the first case a good link comes before a bad one. Since no request may be sent, all
    // links must be checked before the first is acted on.
    const Case cases[] = {
        { { link(QStringList { "mentor-1" }), link(QStringList {}) }, "second link has an empty query" },
        { { link(std::nullopt) }, "no query" },
        { { link(QStringList { "../../etc" }) }, "an id that is not a plain token" },
        { { link(QStringList { "mentor%2F1" }) }, "an encoded separator" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deepLinkFailure(c.links), MentorAPIManager::Failure::wrongDeeplink) << c.what;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(m.externalMentors);
    EXPECT_FALSE(m.currentMentor.value());
    // An empty batch is no error; an exception here would fail the test.
    runTask(m.handleDeepLinks({}));
}

TEST_F(AccountTest, SelectAndRedownload)
{
    makeValidCache("mentor-1");
    writeCachedFile({ companion("mentor-1", 2), companion("b") });
    defaults->set("plistVersion", 1);
    auto& m = make();
    // The list has two entries, so 2 is one past the end. Both indexes must be ignored, not
    // clamped to a neighbour.
    m.selectCachedMentor(2);
    m.selectCachedMentor(-1);
    EXPECT_FALSE(m.currentMentor.value());
    m.selectCachedMentor(1);
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "b");

    // Holding the old pointer shows that redownload puts a new object into the same slot and makes
    // it current, instead of updating the old one.
    auto old = m.cachedMentors.value()[0];
    runTask(m.redownloadMentor(old));
    EXPECT_EQ(detached, 1);
    EXPECT_FALSE(QDir(path("cache/com.orbisk.pardilune/Speakers/mentor-1")).exists())
        << "the old companion's data is gone";
    EXPECT_NE(m.cachedMentors.value()[0], old);
    EXPECT_EQ(m.currentMentor.value(), m.cachedMentors.value()[0]);
    EXPECT_TRUE(m.currentMentor.value()->modelParameters);

    // mentor-2 is not in the list, so there is no old data to clear and the companion window stays
    // attached. It goes to the end of the list and becomes current.
    runTask(m.redownloadMentor(companion("mentor-2")));
    EXPECT_EQ(detached, 1) << "an uncached companion is simply added";
    EXPECT_EQ(ids(m.cachedMentors.value()), QStringList({ "mentor-1", "b", "mentor-2" }));
    EXPECT_EQ(m.currentMentor.value()->details.mentorId, "mentor-2");
}

TEST_F(AccountTest, CurrentUserSetsAnalyticsProperties)
{
    auto& m = make();
    runTask(m.fetchCurrentUser());
    EXPECT_EQ(m.currentUser->id, "user-1");
    ASSERT_EQ(analytics.properties.size(), 2u);
    EXPECT_EQ(analytics.properties[0].first, "timestamp_user_account_creation");
    // 1700000000 seconds times 1000; analytics receives milliseconds.
    EXPECT_EQ(analytics.properties[0].second.toLongLong(), 1700000000000LL) << "milliseconds of a whole-second date";
    EXPECT_EQ(analytics.properties[1], (std::pair<QString, QVariant> { "has_digital_twin", true }));

    analytics.properties.clear();
    // This user has no creation date, so that property is left out instead of being sent empty. An
    // empty mentorId counts as having no digital twin.
    respond("GET", "/v1/users/current",
        { { "body", { { "success", true }, { "data", { { "id", "u2" }, { "mentorId", "" } } } } } });
    runTask(m.fetchCurrentUser());
    ASSERT_EQ(analytics.properties.size(), 1u);
    EXPECT_EQ(analytics.properties[0], (std::pair<QString, QVariant> { "has_digital_twin", false }));
}

} // namespace
} // namespace kalvo::backend_test
