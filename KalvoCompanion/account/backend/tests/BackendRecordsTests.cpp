/*
 * Pins down how JSON replies become records and which replies are refused, without any network.
 * Literal JSON goes through platform::json::decode, and companions continue into makeMentorInfo.
 * Dates go through dateOf, and most expected messages through decodingFailure, which turns a
 * DecodingError into text that can be compared. The tests share no state and can run in any order.
 */
#include "KalvoCompanion/account/backend/BackendRecords.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using nlohmann::json;
namespace pj = platform::json;

// The nested braces make nlohmann build an object with one member, not an array, so the value sits
// under the key that the decoder looks up.
std::optional<QDateTime> dateOf(const json& value)
{
    return decodeFlexibleDate(json { { "accountCreatedAt", value } }, "accountCreatedAt");
}

// Returns "decoded" when nothing is thrown, so a missing error shows up as a readable mismatch.
// Exceptions of other types pass through and fail the test.
std::string decodingFailure(const std::function<void()>& decode)
{
    try {
        decode();
    } catch (const platform::DecodingError& error) {
        return error.debugDescription();
    }
    return "decoded";
}

TEST(FlexibleDate, ScalesByMagnitude)
{
    const qint64 seconds = 1700000000;
    const QDateTime expected = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    struct Case {
        json value;
        const char* what;
    };
    // One instant in four units. The larger units come out as whole seconds: 1700000000999
    // milliseconds and 1700000000123456 microseconds both give 1700000000.
    const Case sameInstant[] = {
        { seconds, "seconds" },
        { seconds * 1000 + 999, "milliseconds, rounded down" },
        { "  1700000000123456\n", "microseconds as text" },
        { json(seconds * 1000000000LL + 5), "nanoseconds" },
    };
    for (const auto& c : sameInstant)
        EXPECT_EQ(dateOf(c.value), expected) << c.what;

    EXPECT_EQ(dateOf(1.5)->toMSecsSinceEpoch(), 1500) << "seconds keep their fraction";
    // As milliseconds this is -30,000,000 seconds, in January 1969. Read as seconds it would lie
    // around the year 1019, before the earliest accepted date.
    EXPECT_EQ(dateOf(-3e10)->toMSecsSinceEpoch(), -30000000000LL) << "negative at -3e10 counts as milliseconds";
    EXPECT_EQ(dateOf(-9.9e10)->toMSecsSinceEpoch(), -99000000000LL) << "down to just above -1e11 too";
    EXPECT_FALSE(dateOf(-2.9e10)) << "just above -3e10 is seconds, before the cut-off";
    EXPECT_EQ(dateOf(3e10)->toSecsSinceEpoch(), 30000000000LL) << "positive of that size is seconds";
    // The lower bound is inclusive: -6857222400 is accepted and one second less gives no date.
    EXPECT_EQ(dateOf(-6857222400LL)->toSecsSinceEpoch(), -6857222400LL) << "the cut-off itself is a date";
    EXPECT_FALSE(dateOf(-6857222401LL)) << "before 14 September 1752";
    // Digits followed by letters don't count as a number, "nan" is no time, and true isn't taken
    // for 1.
    for (const json& absent :
        { json("2024-01-01T00:00:00Z"), json(nullptr), json(true), json::object(), json("12abc"), json("nan") })
        EXPECT_FALSE(dateOf(absent)) << absent.dump();
}

TEST(UserInfo, EnvelopeDecides)
{
    const auto user = pj::decode<UserInfo>(json::parse(
        R"({"success":true,"data":{"id":"u1","accountCreatedAt":"2024-01-01T00:00:00Z","mentorId":"","email":"a@b"}})"));
    EXPECT_EQ(user.id, "u1");
    EXPECT_FALSE(user.accountCreatedAt) << "ISO text is not a number: absent, record still decodes";
    // An empty mentorId stays an empty string and isn't turned into an absent one.
    EXPECT_EQ(user.mentorId, QString(""));

    // The data here is complete enough to decode, so the success flag alone causes the refusal.
    EXPECT_EQ(decodingFailure([] { pj::decode<UserInfo>(json::parse(R"({"success":false,"data":{"id":"u"}})")); }),
        "Server didn't return success in response");
    // The id is required, and the error path includes the envelope's key, giving "data.id" and not
    // just "id".
    try {
        pj::decode<UserInfo>(json::parse(R"({"success":true,"data":{"email":"x"}})"));
        FAIL();
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), platform::DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.pathString(), "data.id");
    }
}

// The record's own mentorId wins over the fallback, the fallback fills in when the record has
// none, and with neither there is no companion. Model parameters come from the avatar object; an
// avatarId alone sets avatarID and leaves them absent.
TEST(MentorV1ParsingData, ConvertsToACompanion)
{
    const auto record = pj::decode<MentorV1ParsingData>(
        json::parse(R"({"firstName":"A","lastName":"B","avatarId":"av","slug":"a-b"})"));
    EXPECT_FALSE(makeMentorInfo(record, std::nullopt)) << "no id from either side";
    const auto info = makeMentorInfo(record, QString("fallback"));
    EXPECT_EQ(info->details.mentorId, "fallback");
    EXPECT_EQ(info->details.avatarID, QString("av"));
    EXPECT_FALSE(info->details.isFeatured);
    EXPECT_FALSE(info->details.isBundled);
    EXPECT_FALSE(info->modelParameters);
    EXPECT_FALSE(info->isFavorite);

    const auto withAvatar = pj::decode<MentorV1ParsingData>(json::parse(
        R"({"mentorId":"m","firstName":"A","lastName":"B","isFeatured":true,"avatar":{"id":"p","videos":[{}]}})"));
    EXPECT_EQ(makeMentorInfo(withAvatar, QString("other"))->details.mentorId, "m");
    EXPECT_EQ(makeMentorInfo(withAvatar, std::nullopt)->modelParameters->id, QString("p"));

    // One empty object in videos was enough above; an empty array fails the whole record.
    EXPECT_EQ(decodingFailure([] {
        pj::decode<MentorV1ParsingData>(
            json::parse(R"({"mentorId":"m","firstName":"A","lastName":"B","avatar":{"videos":[]}})"));
    }),
        "Empty videos Array");
}

// A page supplies no fallback id, so the second record is dropped and two of three remain, while
// totalItems keeps the 3 that the server sent.
TEST(MentorV1PaginationParsingData, DropsRecordsWithoutIdAndKeepsCounts)
{
    const auto page = pj::decode<MentorV1PaginationParsingData>(json::parse(R"({"page_index":0,"total_page":1,
        "item_per_page":20,"totalItems":3,"items":[{"mentorId":"a","firstName":"A","lastName":"A"},
        {"firstName":"B","lastName":"B"},{"mentorId":"c","firstName":"C","lastName":"C"}]})"));
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0]->details.mentorId, "a");
    EXPECT_EQ(page.items[1]->details.mentorId, "c");
    EXPECT_EQ(page.totalItems, 3);

    // In turn: a fractional page index, total_items in place of totalItems, and a record with an
    // empty videos array. The last shows that a record that fails to decode fails the page, unlike
    // one that merely lacks an id.
    for (const char* broken : {
             R"({"page_index":0.5,"total_page":1,"item_per_page":20,"totalItems":1,"items":[]})",
             R"({"page_index":0,"total_page":1,"item_per_page":20,"total_items":1,"items":[]})",
             R"({"page_index":0,"total_page":1,"item_per_page":20,"totalItems":1,
                 "items":[{"mentorId":"a","firstName":"A","lastName":"A","avatar":{"videos":[]}}]})",
         })
        EXPECT_THROW(pj::decode<MentorV1PaginationParsingData>(json::parse(broken)), platform::DecodingError) << broken;
}

TEST(UploadReplies, SuccessFlagAndRequiredMembers)
{
    const auto slot = pj::decode<UploadFileInitializationResponse>(json::parse(
        R"({"success":true,"id":"up1","userId":"u","organizationId":"o","uploadUrl":"http://127.0.0.1:1/b?sig=x"})"));
    EXPECT_EQ(slot.id, "up1");
    // This reply also lacks the other members, yet the error speaks of the flag, so a refusal
    // isn't reported as a missing key.
    EXPECT_EQ(decodingFailure(
                  [] { pj::decode<UploadFileInitializationResponse>(json::parse(R"({"success":false,"id":"x"})")); }),
        "Success is false");
    EXPECT_THROW(pj::decode<UploadFileInitializationResponse>(
                     json::parse(R"({"success":true,"id":"up1","userId":"u","organizationId":"o"})")),
        platform::DecodingError);
    EXPECT_EQ(decodingFailure([] { pj::decode<FinalizeUploadResponse>(json::parse(R"({"success":false})")); }),
        "Success is false");
    // A success flag alone isn't enough; the finalize reply has other required members.
    EXPECT_THROW(pj::decode<FinalizeUploadResponse>(json::parse(R"({"success":true})")), platform::DecodingError);
}

TEST(ArtefactStreamResponse, FlagsStayAbsentWhenMissing)
{
    const auto line = pj::decode<ArtefactStreamResponse>(json::parse(R"({"answer":"a","mentor_id":"m"})"));
    EXPECT_FALSE(line.isChunk);
    EXPECT_FALSE(line.isComplete);
    // The flags may be missing, but a line with neither answer nor mentor_id is refused.
    EXPECT_THROW(pj::decode<ArtefactStreamResponse>(json::parse(R"({"is_chunk":true})")), platform::DecodingError);
}

} // namespace
} // namespace kalvo
