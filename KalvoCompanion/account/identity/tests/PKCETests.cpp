/*
 * Checks the secrets of a login attempt and the request built from them: the code verifier, its
 * S256 challenge, the authorize URL and the per-attempt state. The backend URLs give the request
 * text, a configuration adds a verifier, and each login attempt then draws a verifier and state of
 * its own. Expected URLs are compared as exact text, because encoding and parameter order are part
 * of what is tested. The random source is shared by all of this code, so the test that replaces it
 * must put it back.
 */
#include "KalvoCompanion/account/identity/AISSDKAPIClientConfiguration.h"
#include "KalvoCompanion/account/identity/AISSDKBackendURLs.h"
#include "KalvoCompanion/account/identity/AISSDKPKCE.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

using namespace kalvo;
namespace PKCE = kalvo::AISSDK::PKCE;

TEST(PKCE, ChallengeIsS256OfTheVerifier)
{
    // RFC 7636, appendix B.
    const auto challenge = PKCE::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    ASSERT_TRUE(challenge.ok());
    EXPECT_EQ(challenge.value(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    // The é lies outside ASCII. Such a verifier gives an error value, not a challenge computed
    // from some encoding of it.
    const auto notAscii = PKCE::codeChallenge(QStringLiteral("verifier-é"));
    ASSERT_FALSE(notAscii.ok());
    EXPECT_EQ(notAscii.error(), PKCE::PKCEError::improperlyFormattedVerifier);
}

TEST(PKCE, VerifiersUseTheirAlphabetsAndDiffer)
{
    // 43 characters is the length of 32 octets in unpadded base64url: 256 bits at 6 bits a
    // character, rounded up.
    const QRegularExpression base64url(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    const QString first = PKCE::makeCodeVerifier().value();
    EXPECT_TRUE(base64url.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, PKCE::makeCodeVerifier());

    // A request for 300 characters is cut to 255 rather than refused. This generator keeps to
    // letters and digits, without the - and _ that makeCodeVerifier may use.
    const QString generated = PKCE::generateCodeVerifier(300).value();
    EXPECT_EQ(generated.size(), 255);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9]+$")).match(generated).hasMatch());
    // The octets fb ff split into the bits 111110, 111111 and 1111, the last filled up to 111100.
    // That is 62, 63 and 60, or -, _ and 8 in this alphabet, and the padding sign is dropped.
    EXPECT_EQ(PKCE::base64URLEncoded(QByteArray::fromHex("fbff")), "-_8");
}

TEST(AuthorizationRequest, UrlTextIsExact)
{
    const AISSDKBackendURLs urls { QStringLiteral("A"), QStringLiteral("c"), QStringLiteral("r"), QStringLiteral("s") };
    EXPECT_EQ(urls.authorizeURLString(QStringLiteral("x")),
        "A/connect/authorize/callback?client_id=c&redirect_uri=r&response_type=code&scope=s&without_layout=true"
        "&code_challenge=x&code_challenge_method=S256");

    // Values cannot smuggle parameters in.
    const AISSDKBackendURLs hostile { QStringLiteral("https://id.example"), QStringLiteral("c&prompt=none"),
        QStringLiteral("https://app.example/cb?x=1"), QStringLiteral("openid profile") };
    // The & and = in the client id become %26 and %3D, so prompt=none stays inside client_id. The
    // redirect's own ? and = are encoded too, and the space in the scope becomes %20 rather than a
    // plus sign.
    EXPECT_EQ(hostile.authorizeURLString(QStringLiteral("x")),
        "https://id.example/connect/authorize/callback?client_id=c%26prompt%3Dnone"
        "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1&response_type=code&scope=openid%20profile"
        "&without_layout=true&code_challenge=x&code_challenge_method=S256");
}

TEST(AuthorizationRequest, ConfigurationAndAttemptsCarryTheirOwnVerifier)
{
    const AISSDKBackendURLs urls { QStringLiteral("https://id.example"), QStringLiteral("app"),
        QStringLiteral("https://app.example/cb"), QStringLiteral("openid") };
    const auto configuration = AISSDKAPIClientConfiguration::make(urls);
    ASSERT_TRUE(configuration);
    const auto& endpoint = *configuration->loginCallbackEndpoint;
    EXPECT_EQ(endpoint.codeVerifier, configuration->codeVerifier);
    EXPECT_EQ(endpoint.callback, QUrl("https://app.example/cb"));
    // The challenge in the URL has to come from the verifier kept beside it, or the service would
    // refuse the later code exchange.
    EXPECT_TRUE(endpoint.endpointString.endsWith(
        "&code_challenge=" + PKCE::codeChallenge(configuration->codeVerifier).value() + "&code_challenge_method=S256"));
    EXPECT_FALSE(configuration->userProfileEndpoint);
    EXPECT_FALSE(endpoint.description().contains(configuration->codeVerifier));

    // Attempts made from one configuration share neither verifier nor state, so an answer meant
    // for one does not match the other.
    const auto first = configuration->makeLoginAttemptEndpoint();
    const auto second = configuration->makeLoginAttemptEndpoint();
    ASSERT_TRUE(first && second && first->state && second->state);
    EXPECT_NE(first->codeVerifier, second->codeVerifier);
    EXPECT_NE(first->state, second->state);
    EXPECT_TRUE(first->endpointString.endsWith("&state=" + *first->state));
    EXPECT_TRUE(
        first->endpointString.contains("code_challenge=" + PKCE::codeChallenge(*first->codeVerifier).value() + "&"));

    // An unusable redirect text does not stop the configuration from being made; its endpoint
    // merely has no callback.
    const auto noCallback = AISSDKAPIClientConfiguration::make({ "https://id.example", "app", "not a url", "openid" });
    ASSERT_TRUE(noCallback);
    EXPECT_FALSE(noCallback->loginCallbackEndpoint->callback);
}

TEST(AuthorizationRequest, EndpointsDecodeWithAllFourKeys)
{
    using platform::json::Json;
    // The key extra is unknown: decoding ignores it, and it is gone when the value is written out
    // again.
    const Json full = Json::parse(R"({"authEndpoint":"a","client_id":"c","redirect_uri":"r","scope":"s","extra":1})");
    const auto decoded = platform::json::decode<AISSDKBackendURLs>(full);
    EXPECT_EQ(decoded, (AISSDKBackendURLs { "a", "c", "r", "s" }));
    EXPECT_EQ(Json(decoded).dump(), R"({"authEndpoint":"a","client_id":"c","redirect_uri":"r","scope":"s"})");

    // Each pass removes one key from a fresh copy, so the other three are present and the printed
    // name is the key at fault.
    for (const char* missing : { "authEndpoint", "client_id", "redirect_uri", "scope" }) {
        Json partial = full;
        partial.erase(missing);
        EXPECT_THROW(platform::json::decode<AISSDKBackendURLs>(partial), platform::DecodingError) << missing;
    }
    Json wrongType = full;
    wrongType["scope"] = 1;
    EXPECT_THROW(platform::json::decode<AISSDKBackendURLs>(wrongType), platform::DecodingError);
}

namespace {

// Restores the system's source however the test ends.
struct ReplacedRandomSource {
    explicit ReplacedRandomSource(PKCE::RandomSource source) { PKCE::setRandomSource(source); }
    // Passing nullptr selects the system source again; without this, later tests would draw from
    // the replacement.
    ~ReplacedRandomSource() { PKCE::setRandomSource(nullptr); }
};

} // namespace

TEST(PKCE, AFailingRandomSourceFailsInsteadOfSpinning)
{
    const AISSDKBackendURLs urls { QStringLiteral("https://id.example"), QStringLiteral("app"),
        QStringLiteral("https://app.example/cb"), QStringLiteral("openid") };
    // Made while the system source still works, so that makeLoginAttemptEndpoint below fails
    // because of its own draw.
    const auto configuration = AISSDKAPIClientConfiguration::make(urls);
    ASSERT_TRUE(configuration);
    {
        ReplacedRandomSource failing([](unsigned char*, size_t) { return false; });
        EXPECT_FALSE(PKCE::generateRandomOctets(32).ok());
        EXPECT_FALSE(PKCE::generateCodeVerifier(43));
        EXPECT_FALSE(PKCE::makeCodeVerifier());
        EXPECT_FALSE(AISSDKAPIClientConfiguration::make(urls));
        EXPECT_FALSE(configuration->makeLoginAttemptEndpoint());
    }
    {
        // A source that "succeeds" with bytes the verifier alphabet always rejects.
        ReplacedRandomSource stuck([](unsigned char* bytes, size_t count) {
            // 255 lies past 248, the largest multiple of 62 that fits in a byte, so mapping it
            // onto 62 characters would favour some of them. As no byte is ever accepted, the
            // generator has to give up after a limited number of tries for this test to end.
            std::fill(bytes, bytes + count, static_cast<unsigned char>(0xff));
            return true;
        });
        EXPECT_FALSE(PKCE::generateCodeVerifier(43));
    }
    EXPECT_TRUE(configuration->makeLoginAttemptEndpoint()) << "the system source is back";
}
