/*
 * Checks the JSON contracts of the companion backend without a server: strings go through the
 * static decode functions, and payload structs are converted to JSON and compared with literals.
 * Replies are tested as a table of texts that must or must not decode, payloads by full equality,
 * and the error and transcript records field by field.
 */
#include "KalvoCompanion/account/backend/BackendRecords.h"
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using nlohmann::json;
namespace pj = platform::json;
using Client = KalvoAPIClient;

// Only DecodingError turns into false. Malformed JSON in a table entry raises a parse error
// instead, which leaves this function and fails the test, so a typo cannot pass as a rejected
// shape.
template <class T> bool decodes(const char* text)
{
    try {
        pj::decode<T>(json::parse(text));
        return true;
    } catch (const platform::DecodingError&) {
        return false;
    }
}

TEST(KalvoAPIMessages, RepliesDecodeOnlyInTheirShape)
{
    struct Case {
        // A plain function pointer, so instantiations of decodes for different reply types fit in
        // one table.
        bool (*decode)(const char*);
        const char* text;
        bool ok;
    };
    // Decoding looks at shape, not at meaning: success:false still decodes when the required
    // members are there, while the number 1 for version is refused because a string is expected.
    // For favourites, userId may be absent or null, but one element without mentorId fails the
    // whole list.
    const Case cases[] = {
        { decodes<Client::NegotiateLiveWebSocketResponse>, R"({"url":"wss://live.example/s?x=1"})", true },
        { decodes<Client::NegotiateLiveWebSocketResponse>, R"({"url":5})", false },
        { decodes<Client::NegotiateLiveWebSocketResponse>, R"({})", false },
        { decodes<Client::NegotiateStatusWebSocketResponse>,
            R"({"success":false,"data":{"url":"wss://p.example","token":"t","version":"1"}})", true },
        { decodes<Client::NegotiateStatusWebSocketResponse>,
            R"({"success":true,"data":{"url":"wss://p.example","token":"t","version":1}})", false },
        { decodes<Client::NegotiateStatusWebSocketResponse>, R"({"success":true})", false },
        { decodes<std::vector<Client::FavoriteCompanionWithIdentifiersResponse>>,
            R"([{"mentorId":"a"},{"mentorId":"b","userId":null},{"mentorId":"c","userId":"u"}])", true },
        { decodes<std::vector<Client::FavoriteCompanionWithIdentifiersResponse>>,
            R"([{"mentorId":"a"},{"userId":"u"}])", false },
        { decodes<Client::FavoriteCompanionIdentifiersResponse>, R"({"success":false,"mentorIds":[]})", true },
        { decodes<Client::OnlySuccessResponse>, R"({"success":"yes"})", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.decode(c.text), c.ok) << c.text;
}

TEST(KalvoAPIMessages, PayloadsCarryEveryMember)
{
    // JSON objects compare without regard to member order, but arrays do not, so the order of the
    // function names counts here.
    const json live
        = Client::NegotiateLiveWebSocketPayload { false, "m1", { "av", "Companion.Desktop", Client::functionNames } };
    EXPECT_EQ(live, json::parse(R"({"useIdleTimeOut":false,"mentorId":"m1","avatarInfo":{"id":"av",
        "libraryId":"Companion.Desktop","functions":["generate_text_content","find_youtube_video",
        "search_place_on_map","find_website_by_query"]}})"));
    // An empty subscription list must still be sent as [], not left out.
    const json status = Client::NegotiateStatusWebSocketPayload { "u1", "online", {} };
    EXPECT_EQ(status, json::parse(R"({"id":"u1","status":"online","subscriptions":[]})"));
}

TEST(KalvoAPIMessages, RequestErrorAndSocketRecords)
{
    // description() and what() have to give the same server text. A refusal without an error text
    // is no RequestError and must fail to decode.
    const auto refusal = RequestError::decode(json::parse(R"({"success":false,"error":"Mentor not found"})"));
    EXPECT_EQ(refusal.description(), "Mentor not found");
    EXPECT_STREQ(refusal.what(), "Mentor not found");
    EXPECT_THROW(RequestError::decode(json::parse(R"({"success":false})")), platform::DecodingError);

    const auto transcript
        = SocketTranscriptResponse::decode(json::parse(R"({"transcript":"hello","token":"t","persona_id":"p"})"));
    EXPECT_EQ(transcript.transcript, "hello");
    EXPECT_EQ(transcript.personaID, "p");
    EXPECT_THROW(SocketTranscriptResponse::decode(json::parse(R"({"transcript":"hello","token":"t"})")),
        platform::DecodingError);
}

} // namespace
} // namespace kalvo
