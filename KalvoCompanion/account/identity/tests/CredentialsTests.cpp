/*
 * Checks the path of a sign-in token from the server's JSON reply through JWT decoding and claim
 * extraction to the store that keeps it in a keychain. The helpers build replies from chosen
 * claims, so a test controls expiry, identity and refresh token without a server. Store tests
 * share a FakeKeychain with the store they examine and look into its items afterwards to see what
 * was kept or removed. The last test uses the real Secret Service instead, so it needs a running
 * desktop keyring and cleans up its own item.
 */
#include "KalvoCompanion/account/identity/AISSDKCredentialStore.h"
#include "KalvoCompanion/account/identity/AISSDKCredentials.h"
#include "KalvoCompanion/account/identity/AISSDKUserInfo.h"
#include "KalvoCompanion/account/identity/SecretServiceKeychain.h"
#include "TestIdentityProvider.h"
#include "platform/net/HttpResponse.h"
#include "testing/CoroutineRunner.h"

#include <gtest/gtest.h>

using namespace kalvo;
using kalvo::identity_testing::FakeKeychain;
using kalvo::identity_testing::makeJWT;
using kalvo::identity_testing::secondsFromNow;
using platform::json::Json;
using testing_support::runTask;

namespace {

// Goes through the same JSON decoding as a server reply, so the jwt member is filled from the
// access token rather than set by hand. Claims must therefore form a valid JWT, or this throws
// before the test reaches its own checks.
AISSDKCredentials credentialsWith(const Json& claims, const char* refreshToken = "refresh-1")
{
    return platform::json::decode<AISSDKCredentials>(
        kalvo::identity_testing::tokenReply(makeJWT(claims), refreshToken));
}

// Gives the bytes a test places in the fake keychain as an earlier session. They come from the
// type's own JSON writer, so restore must be able to read back what the writer produces.
QByteArray encoded(const AISSDKCredentials& credentials)
{
    return platform::json::dumpBytes(Json(credentials));
}

} // namespace

TEST(Credentials, TokenJsonRules)
{
    // One subject is shared by the cases, so each reply that decodes must yield the user id u1.
    const std::string jwt = makeJWT({ { "sub", "u1" } }).toStdString();
    struct Case {
        Json reply;
        bool decodes;
        bool hasRefreshToken;
    };
    // The first four replies differ only in refresh_token: text is kept, while a missing, null or
    // numeric value counts as absent and does not fail the reply. The other fields are strict:
    // leaving out scope, access_token or token_type, or sending expires_in as the text "60",
    // rejects the whole reply.
    const Case cases[] = {
        { { { "access_token", jwt }, { "expires_in", 60 }, { "token_type", "Bearer" }, { "scope", "s" },
              { "refresh_token", "r" } },
            true, true },
        { { { "access_token", jwt }, { "expires_in", 60 }, { "token_type", "Bearer" }, { "scope", "s" } }, true,
            false },
        { { { "access_token", jwt }, { "expires_in", 60 }, { "token_type", "Bearer" }, { "scope", "s" },
              { "refresh_token", nullptr } },
            true, false },
        { { { "access_token", jwt }, { "expires_in", 60 }, { "token_type", "Bearer" }, { "scope", "s" },
              { "refresh_token", 7 } },
            true, false },
        { { { "access_token", jwt }, { "expires_in", 60 }, { "token_type", "Bearer" } }, false, false },
        { { { "access_token", jwt }, { "expires_in", "60" }, { "token_type", "Bearer" }, { "scope", "s" } }, false,
            false },
        { { { "expires_in", 60 }, { "token_type", "Bearer" }, { "scope", "s" } }, false, false },
        { { { "access_token", jwt }, { "expires_in", 60 }, { "scope", "s" } }, false, false },
    };
    for (const auto& c : cases) {
        if (!c.decodes) {
            EXPECT_THROW(platform::json::decode<AISSDKCredentials>(c.reply), platform::DecodingError) << c.reply.dump();
            continue;
        }
        const auto credentials = platform::json::decode<AISSDKCredentials>(c.reply);
        EXPECT_EQ(credentials.refreshToken.has_value(), c.hasRefreshToken) << c.reply.dump();
        EXPECT_EQ(AISSDKUserInfo(credentials.jwt).id, "u1");
        // Round trip: the refresh token only when present, never the decoded JWT.
        const Json written = Json(credentials);
        EXPECT_EQ(written.contains("refresh_token"), c.hasRefreshToken);
        // Four required fields are written, plus refresh_token when there is one. The exact size
        // catches an extra key, such as the decoded JWT, that the check above would not notice.
        EXPECT_EQ(written.size(), c.hasRefreshToken ? 5u : 4u);
    }
}

TEST(Credentials, AccessTokenMustBeAJwt)
{
    platform::HttpResponse response;
    response.statusCode = 200;
    // The reply has the required fields with the right types, so the failure can come only from
    // the token not being a JWT.
    response.body = R"({"access_token":"opaque-token","expires_in":60,"token_type":"Bearer","scope":"s"})";
    try {
        response.decode<AISSDKCredentials>();
        // Without this line a decode that succeeds would skip the catch block and the test would
        // pass with nothing checked.
        ADD_FAILURE() << "decoded";
    } catch (const platform::HttpError& error) {
        EXPECT_EQ(error.kind(), platform::HttpError::Kind::decodingFailed);
        // ASSERT rather than EXPECT, because the next two lines dereference the underlying error.
        ASSERT_TRUE(error.underlying());
        EXPECT_EQ(error.underlying()->domain, "AISSDKCredentialsDomain");
        EXPECT_EQ(error.underlying()->code, -1);
    }
    // The first two have two and four parts instead of three. The last two do have three parts, so
    // the part count alone does not make a token acceptable.
    for (const char* notJwt : { "a.b", "a.b.c.d", "e30.bm90IGpzb24.c2ln", "WzFd.e30.c2ln" })
        EXPECT_FALSE(JWT::decode(notJwt)) << notJwt;
}

TEST(Credentials, DescriptionHidesTokens)
{
    const auto credentials = credentialsWith({ { "sub", "u" } }, "secret-refresh");
    const QString text = credentials.description();
    // The token type may appear in the description, but neither token may, which keeps both out of
    // logs that print credentials.
    EXPECT_FALSE(text.contains(credentials.accessToken));
    EXPECT_FALSE(text.contains("secret-refresh"));
    EXPECT_TRUE(text.contains("Bearer"));
}

TEST(Credentials, Expiry)
{
    EXPECT_TRUE(JWT::decode(makeJWT({ { "exp", secondsFromNow(-5) } }))->expired());
    EXPECT_FALSE(JWT::decode(makeJWT({ { "exp", secondsFromNow(600) } }))->expired());
    // Here exp is sent as text holding a number, and it must be honoured like a numeric one. If it
    // were ignored, the token would count as having no expiry and the check would fail.
    EXPECT_TRUE(JWT::decode(makeJWT({ { "exp", std::to_string(secondsFromNow(-5)) } }))->expired());
    // A token without exp does not expire.
    EXPECT_FALSE(JWT::decode(makeJWT({ { "sub", "no exp" } }))->expired());
    const auto exact = JWT::decode(makeJWT({ { "exp", 1000 } }));
    // The limit itself counts as expired: with exp 1000, second 1000 is too late and second 999 is
    // still valid. Passing the time in keeps this independent of the clock.
    EXPECT_TRUE(exact->expired(QDateTime::fromSecsSinceEpoch(1000)));
    EXPECT_FALSE(exact->expired(QDateTime::fromSecsSinceEpoch(999)));
}

TEST(UserInfo, ClaimsOfAnyShapeNeverFail)
{
    struct Case {
        Json claims;
        std::optional<QString> organizationId;
        bool hasRoles;
    };
    // The organization is the first array element, and it exists only if its id is text. Roles are
    // judged separately: in the second case the numeric role name loses the roles, but
    // organization o1 stays and o2 is not used.
    const Case cases[] = {
        { Json::parse(R"({"organization":[{"id":"o1","roles":[{"name":"admin"}]}]})"), "o1", true },
        { Json::parse(R"({"organization":[{"id":"o1","roles":[{"name":1}]},{"id":"o2"}]})"), "o1", false },
        { Json::parse(R"({"organization":{"id":"o1","roles":[]}})"), std::nullopt, false }, // an object, not an array
        { Json::parse(R"({"organization":[{"roles":[{"name":"admin"}]}]})"), std::nullopt, false },
        { Json::parse(R"({"organization":[]})"), std::nullopt, false },
        { Json::parse(R"({"organization":[{"id":5}]})"), std::nullopt, false },
    };
    for (const auto& c : cases) {
        const AISSDKUserInfo user(*JWT::decode(makeJWT(c.claims)));
        // Stops the test on a mismatch, since the block below dereferences the expected id
        // whenever an organization was found.
        ASSERT_EQ(user.organization.has_value(), c.organizationId.has_value()) << c.claims.dump();
        if (user.organization) {
            EXPECT_EQ(user.organization->id, *c.organizationId);
            EXPECT_EQ(user.organization->roles.has_value(), c.hasRoles) << c.claims.dump();
        }
    }

    // Missing, null and wrongly typed claims all become empty text, so callers need no separate
    // check for absence.
    const AISSDKUserInfo empty(*JWT::decode(makeJWT({ { "firstName", 3 }, { "email", nullptr } })));
    EXPECT_EQ(empty.id, "");
    EXPECT_EQ(empty.firstName, "");
    EXPECT_EQ(empty.lastName, "");
    EXPECT_EQ(empty.email, "");

    const AISSDKUserInfo ann(*JWT::decode(
        makeJWT({ { "sub", "s" }, { "firstName", "Ann" }, { "lastName", "Lee" }, { "email", "x" }, { "idp", "g" } })));
    // The parts are joined with no separator, and this exact text is expected.
    EXPECT_EQ(ann.description(), "firstName: AnnlastName: Leeemail: x");
    EXPECT_EQ(ann.idp, "g");
}

TEST(CredentialStore, RestoreKeepsOnlyUsableSessions)
{
    const QString service = AISSDKCredentials::keychainService();
    EXPECT_TRUE(service.endsWith(".credentials"));
    struct Case {
        const char* name;
        QByteArray stored;
        bool current;
        bool keptInKeychain;
    };
    // Two rules meet here: whether the stored item becomes the current session, and whether it
    // stays in the keychain. An expired token is removed, while an unreadable entry gives no
    // session yet is left in place. A token without exp is restored like a valid one.
    const Case cases[] = {
        { "valid", encoded(credentialsWith({ { "exp", secondsFromNow(600) } })), true, true },
        { "no exp", encoded(credentialsWith({ { "sub", "u" } })), true, true },
        { "expired", encoded(credentialsWith({ { "exp", secondsFromNow(-600) } })), false, false },
        { "not a jwt", R"({"access_token":"opaque","expires_in":1,"token_type":"Bearer","scope":"s"})", false, true },
    };
    for (const auto& c : cases) {
        auto keychain = std::make_shared<FakeKeychain>();
        // Items are keyed by service and account, so the account passed to restore must match for
        // the stored bytes to be found.
        keychain->items[{ service, "id.example" }] = c.stored;
        auto store = std::make_shared<AISSDKCredentialStore>(keychain);
        runTask(store->restore(QStringLiteral("id.example")));
        EXPECT_EQ(store->current().has_value(), c.current) << c.name;
        EXPECT_EQ(keychain->items.count({ service, "id.example" }), c.keptInKeychain ? 1u : 0u) << c.name;
        // Only the first restore counts.
        runTask(store->restore(QStringLiteral("other")));
        EXPECT_EQ(store->account(), "id.example");
    }

    auto store = std::make_shared<AISSDKCredentialStore>(std::make_shared<FakeKeychain>());
    // With no account given, the store falls back to a fixed default name.
    runTask(store->restore(std::nullopt));
    EXPECT_EQ(store->account(), "orbisk-account");
}

// Without a keychain that takes them, new credentials still make this run's session; the store
// says they were not kept.
TEST(CredentialStore, FailedWriteKeepsTheSessionForThisRunOnly)
{
    auto keychain = std::make_shared<FakeKeychain>();
    auto store = std::make_shared<AISSDKCredentialStore>(keychain);
    const auto first = credentialsWith({ { "sub", "first" } });
    runTask(store->store(first));
    ASSERT_TRUE(store->current());
    EXPECT_TRUE(store->isPersisted());

    // The first write succeeded, so the keychain still has something to fall back on. The second
    // session must nevertheless replace the first in memory, with isPersisted reporting the
    // difference.
    keychain->failWrites = true;
    runTask(store->store(credentialsWith({ { "sub", "second" } })));
    ASSERT_TRUE(store->current());
    EXPECT_EQ(AISSDKUserInfo(store->current()->jwt).id, "second");
    EXPECT_FALSE(store->isPersisted());

    // Clearing the session makes isPersisted true again even though failWrites is still set.
    runTask(store->store(std::nullopt));
    EXPECT_FALSE(store->current());
    EXPECT_TRUE(store->isPersisted());
}

// Against the desktop's Secret Service of the test session.
TEST(SecretServiceKeychain, WritesReadsAndRemovesItems)
{
    SecretServiceKeychain keychain;
    const QString service = QStringLiteral("com.orbisk.tests.credentials");
    const QString account = QStringLiteral("keychain-test.example");
    // Removes what an interrupted earlier run may have left, so that the notFound check below
    // starts from a known state.
    runTask(keychain.remove(service, account));
    EXPECT_EQ(runTask(keychain.read(service, account)).status, KeychainStore::ReadStatus::notFound);

    ASSERT_TRUE(runTask(keychain.write(service, account, R"({"k":"v1"})")));
    // Writing the same service and account again must replace the value, not add a second item:
    // the reads below expect v2.
    ASSERT_TRUE(runTask(keychain.write(service, account, R"({"k":"v2"})")));
    const auto read = runTask(keychain.read(service, account));
    EXPECT_EQ(read.status, KeychainStore::ReadStatus::found);
    EXPECT_EQ(read.data, R"({"k":"v2"})");
    // Reads the item by a second route, so a mistake shared by write and read would still show.
    EXPECT_EQ(kalvo::identity_testing::secretToolLookup(service, account), QByteArray(R"({"k":"v2"})"));

    EXPECT_TRUE(runTask(keychain.remove(service, account)));
    // Removing an item that is already gone also reports success, so callers may repeat a removal.
    EXPECT_TRUE(runTask(keychain.remove(service, account)));
    EXPECT_FALSE(kalvo::identity_testing::secretToolLookup(service, account));
}
