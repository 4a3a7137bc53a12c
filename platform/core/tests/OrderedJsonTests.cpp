/*
 * Checks that OrderedJson keeps object members in the order they were first inserted, while lookup
 * by key still lands on the right member after parsing, erasing, copying and clearing. One helper
 * lists the keys in iteration order; the other looks up each member that iteration yields and
 * compares the two.
 */
#include "platform/core/JsonText.h"
#include "platform/core/OrderedJson.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

using platform::json::OrderedJson;

namespace {

std::vector<std::string> keysOf(const OrderedJson& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Every member found by its key, at its place in the order.
void expectIndexed(const OrderedJson& object)
{
    for (const auto& [key, value] : object.items()) {
        ASSERT_TRUE(object.contains(key)) << key;
        EXPECT_EQ(object.at(key), value) << key;
        // Compares addresses, so a lookup that lands on a different member with an equal value
        // still fails.
        EXPECT_EQ(&*object.find(key), &value) << key;
    }
}

} // namespace

TEST(OrderedJson, MembersKeepTheirOrderAndARepeatedKeyItsFirstPlace)
{
    const std::string text = R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})";
    const auto parsed = platform::json::parseOrDiscardedAs<OrderedJson>(text);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(keysOf(parsed), (std::vector<std::string> { "b", "a", "c" }));
    EXPECT_EQ(parsed.at("b"), 3) << "the last value wins, as in the program's own parser";
    EXPECT_EQ(parsed.dump(), R"({"b":3,"a":2,"c":{"z":1,"y":2}})");
    EXPECT_EQ(parsed, OrderedJson::parse(parsed.dump()));
    EXPECT_FALSE(parsed.contains("d"));
    EXPECT_THROW((void)parsed.at("d"), OrderedJson::out_of_range);
}

// Erasing moves the later members up: each must still be found at its new place, also in copies
// changed on their own.
TEST(OrderedJson, EditsKeepEveryMemberFoundAtItsPlace)
{
    OrderedJson object = OrderedJson::object();
    for (int i = 999; i >= 0; --i)
        object["k" + std::to_string(i)] = i;
    // Removes the 334 multiples of 3 from all over the object, which leaves 666 members, k998
    // first.
    for (int i = 0; i < 1000; i += 3)
        EXPECT_EQ(object.erase("k" + std::to_string(i)), 1u);
    EXPECT_EQ(object.erase("k0"), 0u);
    object.erase(std::next(object.begin(), 10), std::next(object.begin(), 20));
    // Takes out k998; k997 is then the front, since the range erased above began ten places in.
    object.erase(object.begin());
    object["new"] = "last";
    expectIndexed(object);
    EXPECT_EQ(keysOf(object).back(), "new");
    EXPECT_EQ(keysOf(object).front(), "k997");

    OrderedJson copy = object;
    // Erasing and adding again moves the key to the end of the copy, while the original must keep
    // it in front with its old value.
    copy.erase("k997");
    copy["k997"] = "back at the end";
    expectIndexed(copy);
    expectIndexed(object);
    EXPECT_EQ(object.at("k997"), 997);
    EXPECT_EQ(keysOf(copy).back(), "k997");

    object.clear();
    object["only"] = true;
    expectIndexed(object);
    EXPECT_EQ(object.size(), 1u);
}
