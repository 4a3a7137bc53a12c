/*
 * Checks how conversation records are decoded from JSON and what is derived from them: identity,
 * display name, image URL and relative date. The tests start from one complete sample and change
 * single fields, so a different result can be traced to that change. Decoding is strict about ids,
 * times and transcripts but lenient about descriptive texts. Equality compares contents, while the
 * id depends on the callee and the end time.
 */
#include "KalvoCompanion/account/identity/DigitalTwinConversation.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace kalvo;
using platform::json::Json;

namespace {

// Holds a valid record that each caller gets as a fresh copy. The spaces around the image URL are
// deliberate: a decoded page must come out with them trimmed.
Json conversationJson()
{
    return Json::parse(R"({
        "title": "Chat", "summary": "s", "shortSummary": "ss", "sessionEndedAt": 1700000000,
        "callee": {"id": "c1", "firstName": "Ann", "lastName": "Lee", "mentorId": "m1", "profileImageUrl": " https://img.example/a.png "},
        "transcripts": [{"text": "hi", "role": "user", "timeStamp": 1}, {"text": "hello", "role": "assistant", "timeStamp": 2}]
    })");
}

} // namespace

TEST(DigitalTwinConversation, DecodesAPage)
{
    // The inner braces around the record make data a one-element array. The page is marked as not
    // successful to show that the flag is carried over as data and does not stop decoding.
    const Json page = { { "success", false }, { "data", { conversationJson() } }, { "pageIndex", 0 },
        { "pageSize", 20 }, { "totalCount", 1 } };
    const auto response = platform::json::decode<DigitalTwinConversationsResponse>(page);
    EXPECT_FALSE(response.success);
    ASSERT_EQ(response.data.size(), 1u);
    const auto& conversation = response.data[0];
    // The id joins the callee id and the end time in seconds with a hyphen, here c1 and
    // 1700000000.
    EXPECT_EQ(conversation.id(), "c1-1700000000");
    EXPECT_EQ(conversation.callee.profileImageUrl, QUrl("https://img.example/a.png"));
    EXPECT_EQ(conversation.transcripts[1].role, "assistant");
    EXPECT_EQ(conversation.calleeDisplayName(), "Ann Lee");
    // The reference time is passed in, 7200 seconds after the end, so the text does not depend on
    // when the test runs.
    EXPECT_EQ(conversation.relativeDateText(QDateTime::fromSecsSinceEpoch(1700000000 + 7200)), "2 hours ago");
}

TEST(DigitalTwinConversation, DecodingRules)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool decodes;
    };
    // Titles, summaries and callee names may be missing or null. The transcripts array must be
    // present but may be empty, and each entry needs its role. The end time must be a whole
    // number: 1700000000.5 and the text "1700000000" are both rejected rather than rounded or
    // converted.
    const Case cases[] = {
        { "optional texts missing",
            [](Json& j) {
                j.erase("title");
                j.erase("summary");
                j.erase("shortSummary");
            },
            true },
        { "optional texts null",
            [](Json& j) {
                j["title"] = nullptr;
                j["callee"]["firstName"] = nullptr;
            },
            true },
        { "no transcripts", [](Json& j) { j.erase("transcripts"); }, false },
        { "empty transcripts", [](Json& j) { j["transcripts"] = Json::array(); }, true },
        { "fractional end", [](Json& j) { j["sessionEndedAt"] = 1700000000.5; }, false },
        { "text end", [](Json& j) { j["sessionEndedAt"] = "1700000000"; }, false },
        { "null callee id", [](Json& j) { j["callee"]["id"] = nullptr; }, false },
        { "image url not text", [](Json& j) { j["callee"]["profileImageUrl"] = 5; }, false },
        { "transcript without role", [](Json& j) { j["transcripts"][0].erase("role"); }, false },
    };
    for (const auto& c : cases) {
        // Each case edits a new copy, so changes do not add up from one case to the next.
        Json j = conversationJson();
        c.change(j);
        if (c.decodes)
            EXPECT_NO_THROW(platform::json::decode<DigitalTwinConversation>(j)) << c.name;
        else
            EXPECT_THROW(platform::json::decode<DigitalTwinConversation>(j), platform::DecodingError) << c.name;
    }
}

TEST(DigitalTwinConversation, ImageUrlsAndNames)
{
    struct Case {
        Json image;
        std::optional<QUrl> url;
    };
    // Text is trimmed before it is judged, so blank text gives no URL, just as null does. A value
    // that is not text at all is an error instead, as the decoding rules above show.
    const Case cases[] = { { "   ", std::nullopt }, { "", std::nullopt }, { nullptr, std::nullopt },
        { "\nhttps://a.example/x.png\t", QUrl("https://a.example/x.png") } };
    for (const auto& c : cases) {
        Json callee = { { "id", "c" }, { "profileImageUrl", c.image } };
        EXPECT_EQ(platform::json::decode<DigitalTwinConversation::Callee>(callee).profileImageUrl, c.url)
            << c.image.dump();
    }
    EXPECT_FALSE(platform::json::decode<DigitalTwinConversation::Callee>(Json { { "id", "c" } }).profileImageUrl);

    // A conversation built without decoding has no names, which gives the fallback text. With one
    // name present, only that name is shown, and an empty last name leaves no trailing space after
    // "Ann".
    DigitalTwinConversation conversation;
    EXPECT_EQ(conversation.calleeDisplayName(), "Anonymous User");
    conversation.callee.lastName = "Lee";
    EXPECT_EQ(conversation.calleeDisplayName(), "Lee");
    conversation.callee.firstName = "Ann";
    conversation.callee.lastName = "";
    EXPECT_EQ(conversation.calleeDisplayName(), "Ann");
}

TEST(DigitalTwinConversation, IdentityAndEquality)
{
    const auto a = platform::json::decode<DigitalTwinConversation>(conversationJson());
    auto b = a;
    EXPECT_EQ(a, b);
    // A change inside a nested transcript, from time 1 to 99, must make the whole conversation
    // unequal.
    b.transcripts[0].timeStamp = 99;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id()); // same callee, same second: same identity

    auto c = a;
    c.callee.profileImageUrl.reset();
    EXPECT_NE(a, c);

    // Three insertions leave two elements, which requires the hash of a transcript to agree with
    // its equality.
    QSet<DigitalTwinConversation::Transcript> set { a.transcripts[0], a.transcripts[0], a.transcripts[1] };
    EXPECT_EQ(set.size(), 2);
    EXPECT_EQ(std::vector { a }, std::vector { a });
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    EXPECT_NE(std::vector { a }, (std::vector { a, a }));
}
