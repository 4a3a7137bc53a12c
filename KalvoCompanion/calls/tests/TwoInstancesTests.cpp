/*
 * Runs two call clients against one relay and drives them through a whole conversation, from
 * presence to hang-up and a declined second call. The test writes text commands to an instance and
 * waits for the lines it prints, so the order of the waits is the order of the protocol. Output
 * accumulates, which is why a line expected again is awaited with a count.
 */
#include "CallsInstanceProcess.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace kalvo::calls_test {
namespace {

using testing_support::waitUntil;

void favour(const char* user, const char* owner)
{
    // The inner braces build an array of one object: for duo-alice and duo-bob it holds mentorId
    // m-duo-bob with userId duo-bob.
    relayControl("/__relay/favourites",
        { { "token", user },
            { "favourites", { { { "mentorId", std::string("m-") + owner }, { "userId", owner } } } } });
}

// Two users, each with the other's companion among their favourites, find each other online,
// call, ring, answer, talk and hang up over the relay.
TEST(TwoInstances, seeEachOthersPresenceAndCallOverTheRelay)
{
    // Both lists are set before either process starts, so they are in place whenever an instance
    // reads them.
    favour("duo-alice", "duo-bob");
    favour("duo-bob", "duo-alice");
    Instance alice("duo-alice", "Alice Liddell");
    Instance bob("duo-bob", "Bob Dylan");
    ASSERT_TRUE(alice.waitFor("SOCKET connected") && bob.waitFor("SOCKET connected"));
    ASSERT_TRUE(alice.waitFor("PRESENCE duo-bob online"));
    ASSERT_TRUE(bob.waitFor("PRESENCE duo-alice online"));

    bob.send("status busy");
    ASSERT_TRUE(alice.waitFor("PRESENCE duo-bob busy"));
    bob.send("status online");
    // The count of 2 matters: the first online line is already in Alice's output and would satisfy
    // a plain wait at once.
    ASSERT_TRUE(alice.waitFor("PRESENCE duo-bob online", 2));

    alice.send("call duo-bob Bob Dylan");
    ASSERT_TRUE(alice.waitFor("RING ringback"));
    ASSERT_TRUE(bob.waitFor("REQUEST duo-alice Alice Liddell"));
    ASSERT_TRUE(bob.waitFor("RING incoming"));
    // Checked without waiting, so Bob must have printed the calling state before his ring began.
    EXPECT_TRUE(bob.lines.contains("STATE calling"));

    bob.send("accept");
    ASSERT_TRUE(alice.waitFor("STATE connected") && bob.waitFor("STATE connected"));
    EXPECT_TRUE(alice.waitFor("RESULT started"));
    EXPECT_TRUE(bob.waitFor("RESULT started"));
    EXPECT_TRUE(alice.waitFor("RING silent"));
    EXPECT_TRUE(bob.waitFor("RING silent"));

    alice.send("end");
    ASSERT_TRUE(alice.waitFor("STATE idle") && bob.waitFor("STATE terminating"));
    EXPECT_TRUE(bob.waitFor("STATE idle"));
    EXPECT_FALSE(alice.after("STATE connected").filter("RESULT").size())
        << "an established call reports nothing at its end";

    // A declined second call, then one user leaves.
    alice.send("call duo-bob Bob Dylan");
    // The first call already left one such request, hence the second occurrence.
    ASSERT_TRUE(bob.waitFor("REQUEST duo-alice Alice Liddell", 2));
    bob.send("decline");
    EXPECT_TRUE(alice.waitFor("RESULT declined:rejected"));

    bob.quit();
    EXPECT_TRUE(alice.waitFor("PRESENCE duo-bob offline"));
}

} // namespace
} // namespace kalvo::calls_test
