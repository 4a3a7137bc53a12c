/*
 * Pins down how the dictionary orders its keys, compares its values and travels through JSON.
 * Entries go in through set, an initialiser list or a vector of entries, and come out through
 * keys, value or toJson; fromJson builds a dictionary again or answers with nothing. Order matters
 * for keys and for the written text but not for equality, so the round trip checks both
 * separately.
 */
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"

#include <gtest/gtest.h>

#include <string>

TEST(ZVKDictionary, KeepsFirstSetOrderAndReplacesInPlace)
{
    ZVKDictionary dictionary { { "w", 3.5 }, { "c", "#ff0000ff" }, { "s", 2 } };
    dictionary.set("c", "#00ff00ff");
    dictionary.set("x", true);
    // Setting "c" again changed its value but not its place, and "x" was appended at the end.
    EXPECT_EQ(dictionary.keys(), (std::vector<std::string> { "w", "c", "s", "x" }));
    EXPECT_EQ(*dictionary.value("c").toString(), "#00ff00ff");
    EXPECT_TRUE(dictionary.value("missing").isNull());
    EXPECT_TRUE(dictionary.remove("w"));
    EXPECT_FALSE(dictionary.remove("w"));
    EXPECT_EQ(dictionary.toJson(), R"({"c":"#00ff00ff","s":2,"x":true})");

    // Built from a list of entries, the same as set one after the other.
    const ZVKDictionary listed(std::vector<ZVKDictionary::Entry> { { "w", 1 }, { "c", 2 }, { "w", 3 }, { "s", 4 } });
    // The repeated "w" keeps its first position and takes the later value, 3.
    EXPECT_EQ(listed.keys(), (std::vector<std::string> { "w", "c", "s" }));
    EXPECT_EQ(listed.value("w"), ZVKValue(3));
}

TEST(ZVKDictionary, EqualityIsDeepAndIgnoresOrder)
{
    const ZVKDictionary a { { "a", 1 }, { "b", ZVKValue::Array { 1, "two", ZVKDictionary { { "c", 3.0 } } } } };
    const ZVKDictionary b { { "b", ZVKValue::Array { 1, "two", ZVKDictionary { { "c", 3.0 } } } }, { "a", 1 } };
    const ZVKDictionary c { { "b", ZVKValue::Array { 1, "two", ZVKDictionary { { "c", 3.5 } } } }, { "a", 1 } };
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    // An integer and a double of the same number are different values.
    EXPECT_FALSE((ZVKDictionary { { "n", 1 } } == ZVKDictionary { { "n", 1.0 } }));
    // Two separately made colours are equal when their components are, so the comparison goes by
    // value and not by identity.
    EXPECT_EQ((ZVKDictionary { { "k", ZVKColor::redColor() } }),
        (ZVKDictionary { { "k", ZVKColor::colorWithR(1, 0, 0, 1) } }));
}

TEST(ZVKDictionary, JsonRoundTripKeepsPlainValues)
{
    // The integer -9007199254740993 is -(2^53 + 1), which a double cannot hold. It survives only
    // if integers are written and read without passing through floating point; the same goes for
    // INT64_MAX. The value 0.25 is exact in binary.
    const ZVKDictionary original { { "null", nullptr }, { "flag", false }, { "int", std::int64_t(-9007199254740993) },
        { "big", std::int64_t(INT64_MAX) }, { "real", 0.25 }, { "text", "ünï \"quoted\"" },
        { "list", ZVKValue::Array { 1, 2.5, "x", ZVKValue::Array {} } },
        { "nested", ZVKDictionary { { "inner", ZVKDictionary {} } } } };
    const auto back = ZVKDictionary::fromJson(original.toJson());
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
    EXPECT_EQ(back->keys(), original.keys());
}

TEST(ZVKDictionary, BytesColoursAndErrorsAreWrittenAsText)
{
    // Made without a description, this error is written with its domain and code only. It appears
    // twice in the text, once inside the user info and once as the underlying error.
    auto cause = std::make_shared<const ZVKError>("ZVKMetalDriverErrorDomain", 3);
    auto error = std::make_shared<const ZVKError>("ZVKOutputsManagerErrorDomain", 1, "Output failed",
        ZVKDictionary { { "ZVKOutputsManagerOutputsErrorsKey", ZVKValue::Array { cause } } }, cause);
    // Bytes become Base64: M, a, n fill one group of four characters, and the single byte left
    // over gives two characters and "==". Colours are written as red, green, blue, alpha in hex.
    const ZVKDictionary dictionary { { "bytes", ZVKValue::Data { 'M', 'a', 'n', 0xff } },
        { "one", ZVKValue::Data { 'M' } }, { "none", ZVKValue::Data {} },
        { "colour", ZVKColor::colorWithR(0, 1, 0, 1) }, { "error", error } };
    EXPECT_EQ(dictionary.toJson(),
        R"({"bytes":"TWFu/w==","one":"TQ==","none":"","colour":"#00ff00ff","error":{"domain":"ZVKOutputsManagerErrorDomain",)"
        R"("code":1,"localizedDescription":"Output failed","userInfo":{"ZVKOutputsManagerOutputsErrorsKey":[{"domain":)"
        R"("ZVKMetalDriverErrorDomain","code":3}]},"underlying":{"domain":"ZVKMetalDriverErrorDomain","code":3}}})");
}

TEST(ZVKDictionary, FromJsonRefusesWhatIsNotAnObject)
{
    // Well-formed JSON, but nested 200 levels deep: the parser must refuse it for its depth alone.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    for (const std::string& text :
        std::vector<std::string> { "", "[]", "3", "\"text\"", "{\"a\":", "{\"a\":1}trailing", "{\"a\":" + deep + "}" })
        EXPECT_FALSE(ZVKDictionary::fromJson(text)) << text;
    // The way a number is written decides its type: 3.0 and 1e2 are doubles although their values
    // are whole, and 1e2 still converts to the integer 100. The last number is 2^64 - 1, too large
    // for a signed 64-bit integer, so it is kept as a double and has no integer form.
    const auto numbers = ZVKDictionary::fromJson(R"({"i":3,"f":3.0,"e":1e2,"u":18446744073709551615})");
    ASSERT_TRUE(numbers);
    EXPECT_TRUE(numbers->value("i").isInteger());
    EXPECT_TRUE(numbers->value("f").isDouble());
    EXPECT_TRUE(numbers->value("e").isDouble());
    EXPECT_EQ(numbers->value("e").toInteger(), 100);
    EXPECT_TRUE(numbers->value("u").isDouble());
    EXPECT_EQ(numbers->value("u").toInteger(), std::nullopt);
}
