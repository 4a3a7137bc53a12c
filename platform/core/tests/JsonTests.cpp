/*
 * Checks decoding, encoding and parsing of JSON, with emphasis on how failures are reported. Text
 * goes through parsing, which refuses malformed, too deeply nested or overlong input, and then
 * through decode, which uses the from_json functions here for the sample structs. Failures to read
 * surface as DecodingError with a kind, a key path and a description, while the parseOrDiscarded
 * variants return a discarded value instead. Several tests are tables of cases run in a loop, with
 * SCOPED_TRACE naming the row that failed.
 */
#include "platform/core/Json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

using platform::DecodingError;
using Kind = platform::DecodingError::Kind;
namespace json = platform::json;

namespace {

struct Inner {
    int count = 0;
};
// Found by argument-dependent lookup, also for the elements of a vector, so it has to stay in the
// same namespace as Inner.
void from_json(const json::Json& j, Inner& inner)
{
    inner.count = json::required<int>(j, "count");
}

struct Outer {
    QString name;
    std::optional<QString> nickname;
    std::vector<Inner> items;
};
// The first bad member throws, so the reading order decides which error is reported when several
// are bad.
void from_json(const json::Json& j, Outer& outer)
{
    outer.name = json::required<QString>(j, "name");
    outer.nickname = json::optional<QString>(j, "nickname");
    outer.items = json::required<std::vector<Inner>>(j, "items");
}

} // namespace

TEST(JsonDecoding, ErrorsCarryKindAndKeyPath)
{
    struct Case {
        const char* text;
        Kind kind;
        const char* path;
    };
    // Paths join keys with dots, and an array element appears as Index and its position from zero:
    // a bad count in the second item is items.Index 1.count. The last two texts fail before any
    // member is read, one cut short and one with a number too large for a double, so their path is
    // empty.
    const Case cases[] = {
        { R"({"items":[]})", Kind::keyNotFound, "name" },
        { R"({"name":null,"items":[]})", Kind::valueNotFound, "name" },
        { R"({"name":5,"items":[]})", Kind::typeMismatch, "name" },
        { R"({"name":"a","nickname":3,"items":[]})", Kind::typeMismatch, "nickname" },
        { R"({"name":"a","items":{}})", Kind::typeMismatch, "items" },
        { R"({"name":"a","items":[{"count":1},{"count":"2"}]})", Kind::typeMismatch, "items.Index 1.count" },
        { R"({"name":"a","items":[{"count":1},{}]})", Kind::keyNotFound, "items.Index 1.count" },
        { R"({"name":"a",)", Kind::dataCorrupted, "" },
        { R"({"name":"a","items":[{"count":1e999}]})", Kind::dataCorrupted, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            json::decode<Outer>(QByteArray(c.text));
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.pathString(), c.path);
        }
    }
}

TEST(JsonDecoding, ScalarsAreReadStrictly)
{
    struct Case {
        const char* name;
        std::function<void()> read;
        std::optional<Kind> error; // none: reads
    };
    const auto j = [](const char* text) { return json::parse(std::string_view(text)); };
    // The kinds divide the failures: a wrong JSON type is typeMismatch, null is valueNotFound, and
    // a number that does not fit the target is dataCorrupted. 2.0 reads as the integer 2 because
    // its fraction is zero, while 2.5 is refused. Limits are probed one past the end, such as
    // 2147483648 for a 32-bit int.
    const Case cases[] = {
        { "whole number written with a fraction", [&] { EXPECT_EQ(json::decode<int64_t>(j("2.0")), 2); }, {} },
        { "fraction as integer", [&] { json::decode<int64_t>(j("2.5")); }, Kind::dataCorrupted },
        { "Boolean as integer", [&] { json::decode<int>(j("true")); }, Kind::typeMismatch },
        { "Boolean as double", [&] { json::decode<double>(j("false")); }, Kind::typeMismatch },
        { "number as Boolean", [&] { json::decode<bool>(j("1")); }, Kind::typeMismatch },
        { "number as string", [&] { json::decode<QString>(j("1")); }, Kind::typeMismatch },
        { "null as integer", [&] { json::decode<int64_t>(j("null")); }, Kind::valueNotFound },
        { "null as array", [&] { json::decode<std::vector<int>>(j("null")); }, Kind::valueNotFound },
        { "above Int64", [&] { json::decode<int64_t>(j("9223372036854775808")); }, Kind::dataCorrupted },
        { "largest UInt64", [&] { EXPECT_EQ(json::decode<uint64_t>(j("18446744073709551615")), UINT64_MAX); }, {} },
        { "above Int32", [&] { json::decode<int>(j("2147483648")); }, Kind::dataCorrupted },
        { "negative as unsigned", [&] { json::decode<uint32_t>(j("-1")); }, Kind::dataCorrupted },
        { "integer as double", [&] { EXPECT_EQ(json::decode<double>(j("3")), 3.0); }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read();
            EXPECT_FALSE(c.error) << "read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::optional(error.kind()), c.error) << error.what();
        }
    }
}

// Integers read whole or not at all: a number that does not fit, or that the parser could only
// keep as a double that no longer tells which integer it was, is refused.
TEST(JsonDecoding, IntegersAtTheEdgesOfTheirRange)
{
    struct Case {
        const char* text;
        std::optional<int64_t> asInt64; // none: refused
        std::optional<uint64_t> asUInt64;
    };
    // As a double, -9223372036854775809 would round to INT64_MIN and pass for a valid integer;
    // -9223372036854777856 is the next double below that. 9007199254740993.0 is 2^53 + 1, which a
    // double rounds to 2^53, so the written integer is lost. 1.8446744073709552e19 rounds to 2^64,
    // one past UINT64_MAX.
    const Case cases[] = {
        { "-9223372036854775808", INT64_MIN, {} },
        { "-9223372036854775809", {}, {} },
        { "-9223372036854777856", {}, {} },
        { "-1e19", {}, {} },
        { "9223372036854775807", INT64_MAX, INT64_MAX },
        { "9223372036854775808", {}, 9223372036854775808u },
        { "18446744073709551615", {}, UINT64_MAX },
        { "18446744073709551616", {}, {} },
        { "1.8446744073709552e19", {}, {} },
        // Written with a fraction or an exponent: exact up to 2^53 - 1, refused past it.
        { "9007199254740991.0", 9007199254740991, 9007199254740991u },
        { "-9007199254740991.0", -9007199254740991, {} },
        { "9007199254740993.0", {}, {} },
        { "-9223372036854775808.0", {}, {} },
        { "1e3", 1000, 1000u },
        { "-0.0", 0, 0u },
        { "2.50e1", 25, 25u },
        { "0.000e-99999999999999999999", 0, 0u },
        // Whole as a double, not as written: too small or too finely written for a double.
        { "1e-400", {}, {} },
        { "-1e-400", {}, {} },
        { "0.50000000000000000001e1", {}, {} },
        { "1.0000000000000000001", {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsing stands outside the try in read: these literals are valid JSON, and the refusal
        // has to come from decode.
        const auto value = json::parse(std::string_view(c.text));
        // Turns a refusal into an empty optional, so that both outcomes compare directly with the
        // table. The return type follows the decode passed in, which lets one lambda serve int64_t
        // and uint64_t.
        const auto read = [&](auto decode) -> std::optional<decltype(decode())> {
            try {
                return decode();
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.kind(), Kind::dataCorrupted) << error.what();
                return std::nullopt;
            }
        };
        EXPECT_EQ(read([&] { return json::decode<int64_t>(value); }), c.asInt64);
        EXPECT_EQ(read([&] { return json::decode<uint64_t>(value); }), c.asUInt64);
    }
}

TEST(JsonDecoding, MessagesNameTheExpectedType)
{
    // Returns the word "read" when nothing is thrown, so a missing error shows up as a text
    // mismatch.
    const auto message = [](auto read) {
        try {
            read();
        } catch (const DecodingError& error) {
            return error.debugDescription();
        }
        return std::string("read");
    };
    EXPECT_EQ(
        message([] { json::decode<int64_t>(json::Json(true)); }), "Expected to decode Int64 but found Bool instead.");
    EXPECT_EQ(message([] { json::decode<double>(json::Json()); }), "Expected Double value but found null instead.");
    // 1.5 has the right JSON type but is no integer, so the message quotes the number instead of
    // naming the type found.
    EXPECT_EQ(
        message([] { json::decode<int64_t>(json::Json(1.5)); }), "Parsed JSON number <1.5> does not fit in Int64.");
    EXPECT_EQ(
        message([] { json::required<int>(json::Json::object(), "count"); }), "No value associated with key \"count\".");
}

TEST(JsonDecoding, KeysMayBeReadInEitherSpellingWhenAsked)
{
    // The two ids are stored in opposite spellings to cover both directions: item_id finds itemId,
    // and callId finds call_id.
    const auto object = json::parse(std::string_view(R"({"itemId":"a","call_id":"b","Name":"c"})"));
    using json::KeySpelling;
    EXPECT_EQ(json::required<QString>(object, "item_id", KeySpelling::snakeOrCamel), "a");
    EXPECT_EQ(json::required<QString>(object, "callId", KeySpelling::snakeOrCamel), "b");
    // Without the flag a key must match exactly; optional then reports absence where required
    // throws.
    EXPECT_FALSE(json::optional<QString>(object, "item_id"));
    EXPECT_THROW(json::required<QString>(object, "callId"), DecodingError);
    // Only snake_case and camelCase map onto each other.
    EXPECT_FALSE(json::optional<QString>(object, "name", KeySpelling::snakeOrCamel));
}

namespace {
enum class Fruit { apple, pear };
} // namespace

// Pairs enumerators with their JSON text for both encoding and decoding; the name appears in error
// messages. The specialization has to precede the first use of RawValues<Fruit> and cannot sit in
// the unnamed namespace, since the template belongs to platform. The text pear_tree differs from
// its enumerator, which shows that the table is used and not the C++ name.
template <> struct platform::RawValues<Fruit> {
    static constexpr std::string_view name = "Fruit";
    static constexpr std::array<std::pair<Fruit, std::string_view>, 2> table { { { Fruit::apple, "apple" },
        { Fruit::pear, "pear_tree" } } };
};

TEST(JsonCoding, EnumerationsUseTheirRawValues)
{
    EXPECT_EQ(json::encode(std::vector { Fruit::apple, Fruit::pear }), json::Json({ "apple", "pear_tree" }));
    EXPECT_EQ(json::decode<Fruit>(json::Json("pear_tree")), Fruit::pear);
    try {
        // "Pear" is neither raw value, and the map key holding it becomes the error's path.
        json::decode<std::map<std::string, Fruit>>(json::Json({ { "a", "Pear" } }));
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_EQ(error.pathString(), "a");
        EXPECT_EQ(error.debugDescription(), "Cannot initialize Fruit from invalid String value Pear");
    }
}

TEST(JsonDecoding, AbsentAndNullOptionalsAreEmpty)
{
    // The null leaves nickname empty, whereas a null for the required name would be a
    // valueNotFound error.
    const auto outer = json::decode<Outer>(QByteArray(R"({"name":"Ada","nickname":null,"items":[{"count":2}]})"));
    EXPECT_EQ(outer.name, "Ada");
    EXPECT_FALSE(outer.nickname);
    ASSERT_EQ(outer.items.size(), 1u);
    EXPECT_EQ(outer.items[0].count, 2);
}

TEST(JsonEncoding, OmitsAbsentMembersAndRefusesNonFiniteNumbers)
{
    json::Json object = json::Json::object();
    // An empty optional adds no key at all, not a key with null.
    json::putOptional(object, "a", std::optional<int>());
    json::putOptional(object, "b", std::optional<int>(2));
    EXPECT_EQ(json::dump(object), R"({"b":2})");

    // JSON has no spelling for NaN or infinity, and nlohmann's own dump writes them as null, which
    // would lose the value unnoticed. The bad number sits two objects deep, so a check of the top
    // level alone would miss it.
    for (double bad : { std::nan(""), std::numeric_limits<double>::infinity() }) {
        json::Json nested = { { "session", { { "temperature", bad } } } };
        EXPECT_THROW(json::dump(nested), platform::EncodingError);
    }
}

TEST(JsonSerializers, QtTypesRoundTrip)
{
    const QDateTime date = QDateTime::fromString("2024-05-06T07:08:09.123Z", Qt::ISODateWithMs);
    json::Json j = { { "date", date }, { "url", QUrl("https://example.com/a%20b?x=1") },
        { "text", QString::fromUtf8("héllo") } };
    // Going through text checks the written form too: the milliseconds, the encoded space %20 and
    // the non-ASCII letter have to survive.
    const auto back = json::parse(json::dump(j));
    EXPECT_EQ(back.at("date").get<QDateTime>(), date);
    EXPECT_EQ(back.at("url").get<QUrl>(), QUrl("https://example.com/a%20b?x=1"));
    EXPECT_EQ(back.at("text").get<QString>(), QString::fromUtf8("héllo"));
    EXPECT_THROW(json::decode<QDateTime>(json::Json("yesterday")), DecodingError);
}

TEST(JsonParsing, RefusesDeepNestingAndNeverQuotesTheBody)
{
    // Gives depth opening characters followed by as many closing ones: nested(2, '[', ']') is
    // [[]].
    const auto nested = [](int depth, char open, char close) {
        return std::string(size_t(depth), open) + std::string(size_t(depth), close);
    };
    // The limit is inclusive: exactly this depth is accepted, one more is refused.
    EXPECT_NO_THROW(json::parse(nested(json::maximumNestingDepth, '[', ']')));
    // Deep enough to exhaust the stack when the value is copied or walked, were it accepted.
    for (const auto& text : { nested(json::maximumNestingDepth + 1, '[', ']'), nested(200000, '[', ']'),
             std::string(R"({"a":)") + nested(100000, '[', ']') + "}" }) {
        try {
            json::parse(text);
            ADD_FAILURE() << "accepted nesting of " << text.size() / 2;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        }
        EXPECT_TRUE(json::parseOrDiscarded(text).is_discarded());
        EXPECT_TRUE(json::parseOrDiscardedAs<nlohmann::ordered_json>(text).is_discarded());
    }
    // Brackets inside strings are text, escaped quotes included.
    const std::string inString = R"({"s":"\")" + std::string(500, '[') + R"("})";
    // One escaped quote plus 500 brackets makes 501 characters.
    EXPECT_EQ(json::parse(inString)["s"].get<std::string>().size(), 501u);

    // A reply cut off after a token: the error must not carry the token.
    for (const char* body : { R"({"access_token":"eyJSECRET123)", R"({"access_token":eyJSECRET123})",
             R"({"n":1e999999, "t":"eyJSECRET123"})" }) {
        try {
            json::parse(std::string_view(body));
            ADD_FAILURE() << body;
        } catch (const DecodingError& error) {
            // nlohmann's parse errors quote the text last read, which here could be the token, so
            // the message is searched for a part of it.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
        }
    }
}

TEST(JsonParsing, NumbersLongerThanAnyWriterSpellsAreRefused)
{
    // Two characters for the leading "0.", the zeros and the final 1 add up to exactly
    // maximumNumberLength, the longest number accepted.
    const std::string longest = "0." + std::string(json::maximumNumberLength - 3, '0') + "1";
    EXPECT_NEAR(json::decode<double>(json::parse(R"({"n":)" + longest + "}")["n"]), 0.0, 1e-300);
    // The first number has 10 << 20, that is 10485760, zeros; the second is a single character
    // over the limit. Both are tiny values a double could take, so their length is what gets them
    // refused.
    for (const auto& number : { "0." + std::string(10 << 20, '0'), longest + "0" }) {
        const std::string text = R"({"n":)" + number + "}";
        EXPECT_THROW(json::parse(text), DecodingError);
        EXPECT_TRUE(json::parseOrDiscarded(text).is_discarded());
        EXPECT_TRUE(json::parseOrDiscardedAs<nlohmann::ordered_json>(text).is_discarded());
    }
}

TEST(JsonParsing, RefusesAnythingButWhiteSpaceAfterTheValue)
{
    using namespace std::string_literals;
    // A std::string built with the s suffix keeps what follows an embedded NUL, where a plain
    // const char* would end at it.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        { R"({"a":1})", true },
        { " \t\r\n{\"a\":1} \t\r\n", true },
        { R"({"a":1} x)", false },
        { R"({"a":1}{})", false },
        // The parser alone stops at a NUL byte and takes the value before it.
        { "{\"a\":1}\0"s, false },
        { "{\"a\":1}\0garbage"s, false },
        { "{\"a\":1}  \0{\"b\":2}"s, false },
        { "\0{\"a\":1}"s, false },
        { "{\"a\":\"x\0y\"}"s, false },
        { "1\0"s, false },
        { R"({"a":1e999999})", false },
    };
    for (const auto& [text, accepted] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(!json::parseOrDiscarded(text).is_discarded(), accepted);
        // The media libraries' readers keep the members' order, and refuse the same texts.
        EXPECT_EQ(!json::parseOrDiscardedAs<nlohmann::ordered_json>(text).is_discarded(), accepted);
        if (accepted) {
            EXPECT_EQ(json::parse(text).at("a"), 1);
            continue;
        }
        try {
            // The explicit size matters: a QByteArray built from the pointer alone would stop at
            // the first NUL, and the bytes that should cause the refusal would not reach the
            // parser.
            json::parse(QByteArray(text.data(), qsizetype(text.size())));
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        }
    }
}
