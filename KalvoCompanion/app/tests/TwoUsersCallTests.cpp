// Calls between users of one local companion service, each program on a desktop of its own, as
// the users would place, answer and end them. What happened is read from the screens, the
// speakers and the relay, never from what the programs print.
#include "KalvoCompanion/app/tests/TwoUsersFixture.h"

#include <gtest/gtest.h>

#include <iostream>

namespace kalvo {
namespace {

// Everyone sees everyone else's presence in Favorites, whoever signed in first. Alice calls Bob
// from Contacts; his panel rings; he accepts and speaks at once, and his first words reach her;
// both hear each other, and he ends the call with his own button. Carol then calls him, and a
// call of Alice's is answered busy, with no panel on his screen. The relay goes away and comes
// back: everyone's presence is what it is. Carol quits mid-call: Bob's call ends, told first.
// Dave calls Bob and his program is killed: Bob's call ends within seconds.
TEST_F(TwoUsersCallTest, CallsFromContactsBusyAndLostCallsAndPresence)
{
    ServiceUser& alice = addUser(QStringLiteral("alice"));
    ServiceUser& bob = addUser(QStringLiteral("bob"));
    ServiceUser& carol = addUser(QStringLiteral("carol"));
    if (IsSkipped() || HasFatalFailure())
        return;
    // In this order, so that each finds the ones before in Favorites (the demo companion first)
    // when signing in, and the ones after only later.
    for (ServiceUser* user : { &alice, &bob, &carol })
        ASSERT_TRUE(user->signInAndOpenTheCompanion()) << user->login.toStdString() << "\n" << user->log();

    // Favorites: Astra, then the two others in the order they signed in; both online.
    for (ServiceUser* user : { &alice, &bob, &carol }) {
        const auto contacts = user->openFavorites();
        ASSERT_TRUE(contacts) << user->login.toStdString();
        QString first, second;
        EXPECT_TRUE(waitUntil(
            [&] {
                first = user->presenceInFavorites(*contacts, 1);
                second = user->presenceInFavorites(*contacts, 2);
                return first == "online" && second == "online";
            },
            30s))
            << user->login.toStdString() << " sees " << first.toStdString() << " and " << second.toStdString();
    }
    // Bob's Contacts would hide his companion window's buttons.
    bob.putAway(QStringLiteral("Contacts"));

    // Alice's Favorites: Astra, Bob, Carol. Bob speaks as soon as he has accepted.
    const auto greeting = testing_support::spokenText(QStringLiteral("Hello Alice, this is Bob speaking."), 48000);
    const auto speech = testing_support::spokenText(QStringLiteral("Hello Bob, can you hear me?"), 48000);
    ASSERT_TRUE(greeting && speech);
    auto pcm = [](const auto& spoken) {
        return QByteArray(reinterpret_cast<const char*>(spoken->int16Samples().data()),
            qsizetype(spoken->int16Samples().size() * sizeof(int16_t)));
    };
    testing_support::MonitorRecorder alicesSpeaker(platform::sharedPulseContext(), alice.speakerMonitor());
    ASSERT_TRUE(alicesSpeaker.isValid());
    ASSERT_TRUE(call(alice, 1)) << alice.log();
    ASSERT_TRUE(bob.accept()) << bob.log();
    const auto accepted = std::chrono::steady_clock::now();
    bob.speak(pcm(greeting), true);
    ASSERT_TRUE(presenceBecomes(QStringLiteral("alice"), QStringLiteral("busy")));
    ASSERT_TRUE(presenceBecomes(QStringLiteral("bob"), QStringLiteral("busy")));
    testing_support::runEventsUntil(accepted + 6s);
    bob.stopSpeaking();
    // His first words: how far into his greeting (said from his Accept on) Alice begins to hear it.
    const auto found = firstHeardInSpeech(alicesSpeaker.samples(), greeting->int16Samples());
    ASSERT_TRUE(found) << "Alice does not hear Bob's greeting";
    const auto [into, at] = *found;
    const auto onset = speechOnset(greeting->int16Samples());
    const auto lost = std::max(into - onset, std::chrono::milliseconds(0));
    // The voice starts writing into his microphone about 100 ms after the click.
    const auto saidFrom = into + 100ms;
    const auto played = alicesSpeaker.arrival(at);
    ASSERT_TRUE(played);
    const auto heardAfter = std::chrono::duration_cast<std::chrono::milliseconds>(*played - accepted);
    std::cout << "Bob's greeting: the first " << lost.count() << " ms of speech were not heard; what he said from "
              << saidFrom.count() << " ms after Accept was, and Alice heard it " << heardAfter.count()
              << " ms after Accept\n";
    RecordProperty("first_words_lost_ms", int(lost.count()));
    RecordProperty("said_from_after_accept_ms", int(saidFrom.count()));
    RecordProperty("first_heard_after_accept_ms", int(heardAfter.count()));
    EXPECT_LT(saidFrom, 2500ms);

    // Each hears the other: nothing on the speaker while the other is silent, speech when they talk.
    EXPECT_LT(loudestHeard(bob, 2s), 0.01);
    alice.speak(pcm(speech));
    EXPECT_GT(loudestHeard(bob, 4s), 0.02) << "Bob does not hear Alice";
    alice.stopSpeaking();
    bob.speak(pcm(speech));
    EXPECT_GT(loudestHeard(alice, 4s), 0.02) << "Alice does not hear Bob";
    bob.stopSpeaking();

    // Bob ends it with his own button: the termination goes out, and both are free again.
    ASSERT_TRUE(bob.clickPanelButton(ServiceUser::endButton));
    EXPECT_TRUE(waitUntil([&] { return sentBy(QStringLiteral("bob"), "call_termination", "finished") == 1; }, 15s));
    EXPECT_TRUE(presenceBecomes(QStringLiteral("bob"), QStringLiteral("online")));
    EXPECT_TRUE(presenceBecomes(QStringLiteral("alice"), QStringLiteral("online")));

    // Carol (Favorites: Astra, Alice, Bob) calls Bob; Alice's call to him meanwhile is answered
    // busy, and nothing rings on his screen.
    ASSERT_TRUE(call(carol, 2)) << carol.log();
    ASSERT_TRUE(bob.accept()) << bob.log();
    ASSERT_TRUE(waitUntil([&] { return sentBy(QStringLiteral("bob"), "call_response", "accepted") == 2; }, 15s));
    ASSERT_TRUE(presenceBecomes(QStringLiteral("carol"), QStringLiteral("busy")));
    ASSERT_TRUE(call(alice, 1)) << alice.log();
    bool rang = false;
    EXPECT_TRUE(waitUntil(
        [&] {
            rang = rang || bob.showsIncomingPanel();
            return sentBy(QStringLiteral("bob"), "call_response", "busy") == 1;
        },
        15s));
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 1s);
    EXPECT_FALSE(rang || bob.showsIncomingPanel()) << "no panel for the busy call";

    // The relay goes away for a few seconds: once back, those in the call are busy, not offline.
    const int bobsConnections = relayConnections(QStringLiteral("bob"));
    serviceJson(QStringLiteral("__relay/outage"), nlohmann::json { { "down", true } });
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 4s);
    serviceJson(QStringLiteral("__relay/outage"), nlohmann::json { { "down", false } });
    ASSERT_TRUE(waitUntil([&] { return relayConnections(QStringLiteral("bob")) > bobsConnections; }, 30s));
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
    EXPECT_TRUE(presenceBecomes(QStringLiteral("bob"), QStringLiteral("online"), 15s));

    // Dave, who signed in last (Favorites: Astra, Alice, Bob, Carol), calls Bob; his program is
    // killed mid-call. The relay has him offline at once, and with nothing more coming from him
    // Bob's call ends within seconds, not when its connection gives up.
    ServiceUser& dave = addUser(QStringLiteral("dave"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(dave.signInAndOpenTheCompanion()) << dave.log();
    ASSERT_TRUE(call(dave, 2)) << dave.log();
    ASSERT_TRUE(bob.accept()) << bob.log();
    ASSERT_TRUE(presenceBecomes(QStringLiteral("bob"), QStringLiteral("busy")));
    ASSERT_TRUE(presenceBecomes(QStringLiteral("dave"), QStringLiteral("busy")));
    testing_support::runEventsUntil(std::chrono::steady_clock::now() + 2s);
    dave.program.kill();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(dave.program.waitForFinished(10000));
    EXPECT_TRUE(presenceBecomes(QStringLiteral("dave"), QStringLiteral("offline"), 5s));
    EXPECT_TRUE(presenceBecomes(QStringLiteral("bob"), QStringLiteral("online"), 30s));
    const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::cout << "Bob's call ended " << ended.count() << " ms after Dave's program was killed\n";
    RecordProperty("call_ended_after_kill_ms", int(ended.count()));
    EXPECT_LT(ended, 12s) << "the call waited for its connection to fail";
}

} // namespace
} // namespace kalvo
