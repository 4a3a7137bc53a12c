/*
 * Checks how responses, response configs and server errors convert between JSON and their records.
 * Tests decode a small literal with fromJson, then compare fields or the JSON that toJson writes
 * back. Refused input goes through expectDecodingError, which takes the call, the error kind, the
 * path of the offending key and, in places, the message. The shared response literal is const, so
 * variants are made as altered copies through with().
 */
#include "OpenAI/ClientEvent.h"
#include "OpenAI/Response.h"
#include "OpenAI/ServerError.h"
#include "RecordsTestSupport.h"

#include <limits>
#include <set>

using namespace OpenAI;
using namespace records_test;

namespace {

const Json response = { { "id", "resp_1" }, { "status", "in_progress" }, { "output", Json::array() } };

} // namespace

TEST(ResponseCoding, UsageAndStatus)
{
    const Response plain = Response::fromJson(response);
    EXPECT_EQ(plain.status, Response::Status::inProgress);
    EXPECT_TRUE(plain.output.empty());
    EXPECT_FALSE(plain.usage);
    EXPECT_EQ(plain.toJson(), response);
    EXPECT_EQ(Response::fromJson(with(response, "usage", nullptr)), plain);

    // The distinct counts 10, 4 and 6 pin the member order of Usage to total, input, output. The
    // nested token details have no place in the expected value and must be skipped, not refused.
    const Json usage = { { "total_tokens", 10 }, { "input_tokens", 4 }, { "output_tokens", 6 },
        { "input_token_details", { { "cached_tokens", 0 } } } };
    const Response withUsage = Response::fromJson(with(response, "usage", usage));
    ASSERT_TRUE(withUsage.usage);
    EXPECT_EQ(*withUsage.usage, (Response::Usage { 10, 4, 6 }));

    for (const char* status : { "inProgress", "In_progress", "COMPLETED", "canceled" }) {
        SCOPED_TRACE(status);
        expectDecodingError(
            [&] { Response::fromJson(with(response, "status", status)); }, Kind::dataCorrupted, "status");
    }
    expectDecodingError(
        [] {
            Response::fromJson(with(response, "output", Json::array({ { { "type", "image" } } })));
        },
        Kind::dataCorrupted, "output.Index 0.type", "Unknown item type: image");
}

TEST(ResponseConfigCoding, WritesOnlyWhatIsSet)
{
    const Response::Config minimal("Answer briefly.", {});
    EXPECT_EQ(minimal.toJson(), Json({ { "instructions", "Answer briefly." }, { "input", Json::array() } }));
    EXPECT_EQ(Response::Config::fromJson(minimal.toJson()), minimal);

    Response::Config full("Answer.", {}, std::vector { Session::Modality::audio }, Session::Voice::coral);
    full.temperature = 0.8;
    full.maxOutputTokens = 4096;
    full.toolChoice = Session::ToolChoice::none();
    // The text itself is searched because parsed values would hide the difference: nlohmann
    // compares 4096 and 4096.0 as equal, and a longer spelling of 0.8 can parse to the same
    // double.
    const std::string text = platform::json::dump(full.toJson());
    EXPECT_NE(text.find("\"temperature\":0.8"), std::string::npos) << text;
    EXPECT_NE(text.find("\"max_output_tokens\":4096"), std::string::npos) << text;
    EXPECT_EQ(Response::Config::fromJson(Json::parse(text)), full);

    expectDecodingError(
        [] {
            Response::Config::fromJson({ { "input", Json::array() } });
        },
        Kind::keyNotFound, "instructions");
    expectDecodingError([] { Response::Config::fromJson({ { "instructions", "" } }); }, Kind::keyNotFound, "input");

    full.temperature = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ClientEvent::createResponse(std::nullopt, full).encoded(), platform::EncodingError);
}

TEST(ServerErrorCoding, OptionalMembers)
{
    // A null code reads like the absent param, and writing back drops the key instead of emitting
    // null.
    const ServerError error = ServerError::fromJson(
        { { "type", "invalid_request_error" }, { "code", nullptr }, { "message", "Bad." }, { "event_id", "e9" } });
    EXPECT_FALSE(error.code);
    EXPECT_FALSE(error.param);
    EXPECT_EQ(error.eventId, "e9");
    EXPECT_EQ(
        error.toJson(), Json({ { "type", "invalid_request_error" }, { "message", "Bad." }, { "event_id", "e9" } }));
    expectDecodingError([] { ServerError::fromJson({ { "type", "server_error" } }); }, Kind::keyNotFound, "message");
}
