#include "OrbiskCorvex/core/utilities/KeyedHash.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

// Ids a document can hold to flood an index keyed by std::hash<std::string>: these three share one
// value under libstdc++'s. The keyed hash tells them apart; equal texts and numbers still meet.
TEST(KeyedHash, SeparatesTextsMadeToShareTheStandardHash)
{
    const std::string colliding[] = { "00000000yHneYcQK5mhX27VEnUq50qWG", "10000000SZTQ89gZCQsyFIrKUFeUS4f4",
        "200000001hSReRNx6lkNfpma0P5x7sBS" };
    const std::hash<std::string> standard;
    if (standard(colliding[0]) != standard(colliding[1]) || standard(colliding[0]) != standard(colliding[2]))
        GTEST_SKIP() << "another standard library: these texts collide only under libstdc++'s hash";
    const KeyedHash keyed;
    std::set<std::size_t> hashes;
    for (const std::string& text : colliding)
        hashes.insert(keyed(text));
    EXPECT_EQ(hashes.size(), 3u);

    const std::string text = colliding[0];
    EXPECT_EQ(keyed(text), keyed(std::string_view(text)));
    EXPECT_EQ(keyed(std::optional(text)), keyed(std::optional(std::string(colliding[0]))));
    EXPECT_NE(keyed(std::optional<std::string>()), keyed(std::optional<std::string>("")));
    EXPECT_NE(KeyedHash::bytes(text.data(), text.size(), 1), KeyedHash::bytes(text.data(), text.size(), 2));
    // Equal numbers give equal words: both zeros are one time.
    EXPECT_EQ(KeyedHash::wordOf(0.0f), KeyedHash::wordOf(-0.0f));
    EXPECT_EQ(KeyedHash::wordOf(0.0), KeyedHash::wordOf(-0.0));
    EXPECT_NE(KeyedHash::wordOf(1.0f), KeyedHash::wordOf(-1.0f));
}

} // namespace
