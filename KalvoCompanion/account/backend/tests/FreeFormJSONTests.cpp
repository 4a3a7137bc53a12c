/*
 * Checks how arbitrary JSON becomes JSONObject, JSONArray and JSONValue trees. The tests cover the
 * kind each value keeps, the nulls that vanish, the difference between an absent and a mistyped
 * member, and the depth at which nesting is cut off.
 */
#include "KalvoCompanion/account/backend/FreeFormJSON.h"
#include "platform/core/Error.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvo {
namespace {

using nlohmann::json;

// Seven members go in and six come out. A whole number stays an integer as an object member but
// becomes a double inside an array, so [1, null, "x"] yields 1.0 and "x".
TEST(FreeFormJSON, ObjectMembersKeepTheirKinds)
{
    const auto object = decodeJSONObject(json::parse(
        R"({"i": 1, "d": 1.5, "s": "text", "b": true, "f": false, "n": null, "o": {"a": [1, null, "x"]}})"));
    EXPECT_EQ(object.size(), 6u) << "the null member gets no entry";
    EXPECT_EQ(object.at("i"), JSONValue { int64_t(1) });
    EXPECT_EQ(object.at("d"), JSONValue { 1.5 });
    EXPECT_EQ(object.at("s"), JSONValue { QString("text") });
    EXPECT_EQ(object.at("b"), JSONValue { true });
    EXPECT_EQ(object.at("f"), JSONValue { false }) << "false is a Boolean, never the integer 0";
    const auto& nested = std::get<JSONObject>(object.at("o").value);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(nested.at("a"), (JSONValue { JSONArray { JSONValue { 1.0 }, JSONValue { QString("x") } } }))
        << "numbers in arrays are doubles, nulls are skipped";
}

TEST(FreeFormJSON, ArraysAndEdgeShapes)
{
    EXPECT_TRUE(decodeJSONObject(json::object()).empty());
    EXPECT_TRUE(decodeJSONArray(json::array()).empty());
    EXPECT_TRUE(decodeJSONArray(json::parse("[null, null]")).empty());
    const auto pairs = decodeJSONArray(json::parse("[[1, 2], [3.5, 4]]"));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1], (JSONValue { JSONArray { JSONValue { 3.5 }, JSONValue { 4.0 } } }));
    EXPECT_THROW(decodeJSONArray(json::object()), platform::DecodingError);
}

TEST(FreeFormJSON, OptionalMemberOfATypedRecord)
{
    // A missing member and an explicit null both give no object; a member of another type, as in
    // the last case, throws.
    EXPECT_FALSE(decodeOptionalJSONObject(json::parse(R"({})"), "arguments"));
    EXPECT_FALSE(decodeOptionalJSONObject(json::parse(R"({"arguments": null})"), "arguments"));
    EXPECT_EQ(decodeOptionalJSONObject(json::parse(R"({"arguments": {"q": "x"}})"), "arguments")->at("q"),
        JSONValue { QString("x") });
    EXPECT_THROW(decodeOptionalJSONObject(json::parse(R"({"arguments": "x"})"), "arguments"), platform::DecodingError);
}

TEST(FreeFormJSON, DeepNestingIsCutOffNotFollowed)
{
    // Far deeper than the limit, so a decoder that recursed all the way could exhaust the stack.
    const int depth = 100000;
    const std::string text = "{\"k\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto object = decodeJSONObject(json::parse(text));
    int levels = 0;
    const JSONValue* value = &object.at("k");
    // Follows the first element down. The break is needed because front() on an empty array is
    // undefined.
    while (const auto* array = std::get_if<JSONArray>(&value->value)) {
        ++levels;
        if (array->empty())
            break;
        value = &array->front();
    }
    // Together the two bounds allow a limit of N to yield N-3 to N-1 array levels.
    EXPECT_LT(levels, maximumJSONNestingDepth);
    EXPECT_GT(levels, maximumJSONNestingDepth - 4);
}

} // namespace
} // namespace kalvo
