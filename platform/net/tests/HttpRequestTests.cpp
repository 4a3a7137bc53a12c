/*
 * Pins down how requests are built, how they are rendered as a curl command, and how replies are
 * validated and decoded. Everything runs in memory: no request is sent, and responses are filled
 * in by hand. The request tests chain setters on one object and read back its URL, headers and
 * body. The curl tests plant short marker strings as credentials and search the rendered text for
 * them, next to harmless values that have to survive.
 */
#include "platform/net/CurlCommand.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"

#include <gtest/gtest.h>

using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;

TEST(HttpRequest, FormAndQueryValuesArePercentEncoded)
{
    // A space becomes %20 rather than a plus sign, and a literal plus becomes %2B, so the two
    // cannot be confused. The ë is encoded as its two UTF-8 bytes, %C3%AB.
    const QByteArray form = HttpRequest::formEncode(
        { { "redirect_uri", "app://cb?x=1&y=2" }, { "scope", "openid profile" }, { "name", "Zoë+" } });
    EXPECT_EQ(form, "redirect_uri=app%3A%2F%2Fcb%3Fx%3D1%26y%3D2&scope=openid%20profile&name=Zo%C3%AB%2B");

    auto request = HttpRequest::get(QUrl("http://h/p?a=1"));
    // The a=1 already in the URL stays in front. Unless its & and = were escaped, the value
    // "a&b=c" would read as two parameters, and a bare # would start the fragment.
    request.addQueryItems({ { "q", "a&b=c" }, { "z", "#" } });
    EXPECT_EQ(request.url.toString(QUrl::FullyEncoded), "http://h/p?a=1&q=a%26b%3Dc&z=%23");
}

TEST(HttpRequest, HeadersReplaceCaseInsensitivelyAndBodiesSetTheirType)
{
    auto request = HttpRequest::post(QUrl("http://h/"));
    // The lower-case name set first is replaced by the form body's own type, so one header
    // remains, not two that differ only in case.
    request.setHeader("content-type", "text/plain").setFormBody({ { "a", "b" } });
    EXPECT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    request.setJsonBody({ { "k", 1 } }).setBearerToken("tok");
    EXPECT_EQ(request.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.body, R"({"k":1})");
    // JSON has no NaN, so the setter throws instead of writing a substitute value.
    EXPECT_THROW(request.setJsonBody({ { "nan", std::nan("") } }), platform::EncodingError);
}

TEST(CurlCommand, RedactsCredentialsEverywhere)
{
    auto form = HttpRequest::post(QUrl("https://id.example/connect/token?access_token=QS1&keep=1"));
    form.setBearerToken("HDR1").setHeader("Cookie", "s=COOKIE1");
    form.setFormBody(
        { { "grant_type", "refresh_token" }, { "refresh_token", "RT1" }, { "code", "C1" }, { "code_verifier", "V1" } });
    const QString formCurl = platform::curlCommand(form);
    // The markers sit in the URL query, in two headers and in three form fields, so each place
    // needs its own redaction.
    for (const char* secret : { "QS1", "HDR1", "COOKIE1", "RT1", "C1", "V1" })
        EXPECT_FALSE(formCurl.contains(secret)) << secret << " in " << formCurl.toStdString();
    EXPECT_TRUE(formCurl.contains("grant_type=refresh_token"));
    EXPECT_TRUE(formCurl.contains("keep=1"));
    EXPECT_TRUE(formCurl.startsWith("curl -v -X POST"));

    auto json = HttpRequest::post(QUrl("https://api.example/x"));
    // The secrets lie one level down, in an object and in an object within an array, so looking at
    // the top-level keys alone would miss them.
    json.setJsonBody(
        { { "user", "ann" }, { "nested", { { "access_token", "AT2" } } }, { "list", { { { "password", "PW2" } } } } });
    const QString jsonCurl = platform::curlCommand(json);
    EXPECT_FALSE(jsonCurl.contains("AT2"));
    EXPECT_FALSE(jsonCurl.contains("PW2"));
    EXPECT_TRUE(jsonCurl.contains("ann"));

    // A URL inside a reply (the presence socket's) carries the access token in its query.
    const QByteArray reply = platform::redactedBody(
        R"({"socket":{"url":"wss://rt.example/socket?token=AT3&organization_id=o1"},"page":"https://x.example/a?b=1",)"
        R"("links":["https://x.example/#access_token=AT4&state=s"]})",
        "application/json");
    for (const char* secret : { "AT3", "AT4" })
        EXPECT_FALSE(reply.contains(secret)) << secret << " in " << reply.toStdString();
    // Redaction works on single parameters: the rest of the same URL, and URLs without a token,
    // must come through unchanged.
    for (const char* kept : { "organization_id=o1", "https://x.example/a?b=1", "state=s" })
        EXPECT_TRUE(reply.contains(kept)) << kept << " missing from " << reply.toStdString();
}

TEST(CurlCommand, QuotesForTheShell)
{
    auto request = HttpRequest::post(QUrl("http://h/"));
    request.setHeader("X-Note", "it's");
    // A single quote cannot be escaped inside single quotes, so the text closes the quote, adds \'
    // and opens it again: it's becomes 'it'\''s'.
    EXPECT_EQ(platform::curlCommand(request), "curl -v -X POST -H 'X-Note: it'\\''s' 'http://h/'");
    EXPECT_EQ(platform::curlCommand(HttpRequest::head(QUrl("http://h/"))), "curl -v -I 'http://h/'");
}

TEST(HttpResponse, EmptyBodiesAndValidation)
{
    struct Case {
        int status;
        QByteArray method;
        QByteArray body;
        bool decodes;
    };
    const Case cases[] = {
        { 200, "GET", R"({"a":1})", true },
        { 500, "GET", R"({"a":1})", true }, // no status validation unless asked
        { 204, "GET", R"({"a":1})", false },
        { 205, "POST", R"({"a":1})", false },
        { 200, "HEAD", R"({"a":1})", false },
        { 200, "GET", "", false },
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.statusCode = c.status;
        response.method = c.method;
        response.body = c.body;
        if (c.decodes) {
            EXPECT_EQ(response.json().at("a"), 1) << c.status;
        } else {
            try {
                response.json();
                // Without this line a body that decoded by mistake would pass the test unnoticed.
                ADD_FAILURE() << c.status << " " << c.method.constData() << " decoded";
            } catch (const HttpError& error) {
                EXPECT_EQ(error.kind(), HttpError::Kind::emptyBody);
            }
        }
    }

    HttpResponse bad;
    // Status and body are judged separately: validate() throws on the 404, while json() reports
    // the unreadable text as a decoding failure.
    bad.statusCode = 404;
    bad.body = "not json";
    EXPECT_THROW(bad.validate(), HttpError);
    try {
        bad.json();
        ADD_FAILURE();
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::decodingFailed);
        ASSERT_TRUE(error.decodingError().has_value());
        EXPECT_EQ(error.decodingError()->kind(), platform::DecodingError::Kind::dataCorrupted);
    }
}
