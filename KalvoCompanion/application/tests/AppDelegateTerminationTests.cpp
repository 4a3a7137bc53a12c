// Quitting: the delegate's deferred answer, what is saved on the way out, and which closed windows
// end the program.
#include "AppDelegateFixture.h"
#include "KalvoCompanion/shell/ApplicationLifecycle.h"

#include <QDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <limits>

namespace kalvo {
namespace {

using namespace app_delegate_test;

TEST_F(AppDelegateTest, TerminationIsAnsweredLater)
{
    EXPECT_EQ(delegate().applicationShouldTerminate(), AppDelegate::TerminateReply::terminateLater);
    EXPECT_TRUE(fake.events.back() != "reply(true)");
    ASSERT_TRUE(waitFor("reply(true)"));
}

TEST_F(AppDelegateTest, QuittingWhileDownloadingStoresTheQueueWithThatCompanionFirst)
{
    fake.downloadState = MentorDownloadManagerInterface::State::downloading;
    fake.downloading = platform::json::Json { { "details", { { "mentorId", "m-2" } } } };
    fake.downloadQueue
        = platform::json::Json::array({ platform::json::Json { { "details", { { "mentorId", "m-3" } } } } });

    bool quit = false;
    ApplicationLifecycle lifecycle([&] { quit = true; });
    services.application.replyToApplicationShouldTerminate
        = [&](bool reply) { lifecycle.replyToApplicationShouldTerminate(reply); };
    lifecycle.setDelegate(&delegate());
    lifecycle.terminate();
    EXPECT_FALSE(quit);
    ASSERT_TRUE(testing_support::waitUntil([&] { return quit; }));

    EXPECT_EQ(eventsFrom("saveCachedMentors"), (Events { "saveCachedMentors", "stopCurrentDownload" }));
    const auto stored = store.data(QStringLiteral("mentorQueue"));
    ASSERT_TRUE(stored.has_value());
    const auto queue = platform::json::parse(*stored);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0]["details"]["mentorId"], "m-2");
    EXPECT_EQ(queue[1]["details"]["mentorId"], "m-3");

    // A second request while quitting changes nothing.
    lifecycle.terminate();
    EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "saveCachedMentors"), 1);
}

TEST_F(AppDelegateTest, QueueThatCannotBeEncodedIsNotStored)
{
    store.set(QStringLiteral("mentorQueue"), QByteArray("[\"old\"]"));
    fake.downloadQueue = platform::json::Json::array({ std::numeric_limits<double>::quiet_NaN() });
    delegate().applicationWillTerminate();
    EXPECT_EQ(store.data(QStringLiteral("mentorQueue")), QByteArray("[\"old\"]"));
}

// Windows the program closes itself (the login window after a sign-in, or giving way to the next
// one) and dialogs never end it; the user closing the last window does.
TEST_F(AppDelegateTest, OnlyTheUserClosingTheLastWindowEndsTheProgram)
{
    int quits = 0;
    ApplicationLifecycle lifecycle([&] { ++quits; });
    services.application.replyToApplicationShouldTerminate
        = [&](bool reply) { lifecycle.replyToApplicationShouldTerminate(reply); };
    lifecycle.setDelegate(&delegate());
    // The lifecycle decides on the loop's next turn whether a close ends the program, and a quit
    // begins at once when it does: a turn queued after that decision shows what it was.
    auto decided = [&lifecycle] {
        bool turned = false;
        QTimer::singleShot(0, &lifecycle, [&turned] { turned = true; });
        return testing_support::waitUntil([&turned] { return turned; });
    };

    QWidget login;
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    login.close();
    ASSERT_TRUE(decided());
    EXPECT_FALSE(lifecycle.isTerminating()) << "closed by the program";

    QDialog answer;
    answer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&answer));
    closeAsTheUser(&answer);
    ASSERT_TRUE(testing_support::waitUntil([&] { return !answer.isVisible(); }));
    ASSERT_TRUE(decided());
    EXPECT_FALSE(lifecycle.isTerminating()) << "a dialog closed by the user";
    EXPECT_EQ(quits, 0);

    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    closeAsTheUser(&login);
    EXPECT_TRUE(testing_support::waitUntil([&] { return quits == 1; }));
    EXPECT_TRUE(waitFor("saveCachedMentors"));
}

} // namespace
} // namespace kalvo
