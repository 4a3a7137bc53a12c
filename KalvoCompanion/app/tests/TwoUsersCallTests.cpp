// Calls between users of one local companion service, each program on a desktop of its own, as
// the users would place, answer and end them.
#include "KalvoCompanion/app/tests/TwoUsersFixture.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// Alice calls Bob from Contacts; his panel rings; he accepts, both hear each other, and he ends
// the call with his own button. Carol then calls him, and a call of Alice's is answered busy. The
// relay goes away and comes back: everyone's presence is what it is. Carol quits mid-call: Bob's
// call ends, told first.
TEST_F(TwoUsersCallTest, CallsFromContactsBusyAndLostCallsAndPresence)
{
    ServiceUser& alice = addUser(QStringLiteral("alice"));
    ServiceUser& bob = addUser(QStringLiteral("bob"));
    ServiceUser& carol = addUser(QStringLiteral("carol"));
    if (IsSkipped() || HasFatalFailure())
        return;
    // In this order, so that each sees the ones before in Favorites (the demo companion first).
    for (ServiceUser* user : { &alice, &bob, &carol })
        ASSERT_TRUE(user->signInAndOpenTheCompanion()) << user->login.toStdString() << "\n" << user->log();

    // Alice's Favorites: Astra, Bob, Carol.
    ASSERT_TRUE(alice.callFromFavorites(1)) << alice.log();
    ASSERT_TRUE(bob.accept()) << bob.log();
    ASSERT_TRUE(alice.waitToSee(QStringLiteral("ACTIVITY: preparingCall > talkingToUser"))) << alice.log();
    ASSERT_TRUE(bob.waitToSee(QStringLiteral("ACTIVITY: preparingCall > talkingToUser"))) << bob.log();

    // Each hears the other: nothing on the speaker while the other is silent, speech when they talk.
    const auto speech = testing_support::spokenText(QStringLiteral("Hello Bob, can you hear me?"), 48000);
    ASSERT_TRUE(speech);
    const QByteArray pcm(reinterpret_cast<const char*>(speech->int16Samples().data()),
        qsizetype(speech->int16Samples().size() * sizeof(int16_t)));
    EXPECT_LT(loudestHeard(bob, 2s), 0.01);
    alice.speak(pcm);
    EXPECT_GT(loudestHeard(bob, 4s), 0.02) << "Bob does not hear Alice";
    alice.stopSpeaking();
    bob.speak(pcm);
    EXPECT_GT(loudestHeard(alice, 4s), 0.02) << "Alice does not hear Bob";
    bob.stopSpeaking();

    // Bob ends it with his own button.
    ASSERT_TRUE(bob.clickPanelButton(ServiceUser::endButton));
    EXPECT_TRUE(bob.waitToSee(QStringLiteral("ACTIVITY: finishingCall > idle"))) << bob.log();
    EXPECT_TRUE(alice.waitToSee(QStringLiteral("ACTIVITY: finishingCall > idle"))) << alice.log();

    // Carol (Favorites: Astra, Alice, Bob) calls Bob; Alice's call to him meanwhile is answered busy.
    ASSERT_TRUE(carol.callFromFavorites(2)) << carol.log();
    ASSERT_TRUE(bob.accept()) << bob.log();
    ASSERT_TRUE(carol.waitToSee(QStringLiteral("ACTIVITY: preparingCall > talkingToUser"))) << carol.log();
    ASSERT_TRUE(alice.callFromFavorites(1)) << alice.log();
    EXPECT_TRUE(alice.waitToSee(QStringLiteral("Call declined with reason: busy."))) << alice.log();
    EXPECT_EQ(bob.count(QStringLiteral("ACTIVITY: idle > initiatingCall")), 2) << "no panel for the busy call";

    // The relay goes away for a few seconds: once back, those in the call are busy, not offline.
    serviceJson(QStringLiteral("__relay/outage"), nlohmann::json { { "down", true } });
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 4s);
    serviceJson(QStringLiteral("__relay/outage"), nlohmann::json { { "down", false } });
    ASSERT_TRUE(waitUntil([&] { return bob.count(QStringLiteral("Connected again")) == 1; }, 30s)) << bob.log();
    EXPECT_TRUE(waitUntil(
        [&] {
            return relayPresence(QStringLiteral("bob")) == "busy" && relayPresence(QStringLiteral("carol")) == "busy";
        },
        15s))
        << relayPresence(QStringLiteral("bob")).toStdString() << " "
        << relayPresence(QStringLiteral("carol")).toStdString();
    // It stays so: no stale status comes after.
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(relayPresence(QStringLiteral("bob")), "busy");
    EXPECT_EQ(relayPresence(QStringLiteral("carol")), "busy");

    // Carol quits mid-call: the termination goes out before her program ends, and Bob's call ends.
    ASSERT_TRUE(carol.quitFromTheTray()) << carol.log();
    EXPECT_TRUE(relayHeardBeforeClose(QStringLiteral("carol"), "call_termination"));
    EXPECT_TRUE(waitUntil([&] { return bob.count(QStringLiteral("ACTIVITY: finishingCall > idle")) == 2; }, 15s))
        << bob.log();
    EXPECT_EQ(relayPresence(QStringLiteral("bob")), "online");
}

} // namespace
} // namespace kalvo
