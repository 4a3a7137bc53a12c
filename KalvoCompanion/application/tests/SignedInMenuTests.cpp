// The menu and the backend clients driven by the identity client's own credentials: signing in
// (credentials stored through the identity client) changes the account items and authorises
// the companion requests; signing out takes both back.
#include "KalvoCompanion/account/backend/AISSDKCredentialsProvider.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/backend/tests/BackendPeerFixture.h"
#include "KalvoCompanion/account/backend/tests/StoreFixture.h"
#include "KalvoCompanion/account/identity/AISSDKAPIClient.h"
#include "KalvoCompanion/account/identity/AISSDKCredentialStore.h"
#include "KalvoCompanion/account/identity/AISSDKUserInfo.h"
#include "KalvoCompanion/account/identity/KeychainStore.h"
#include "KalvoCompanion/application/StatusBarMenu.h"

#include <QAction>
#include <QMenu>

#include <map>

namespace kalvo::backend_test {
namespace {

using testing_support::runTask;

// Holds the keychain items in a map that lives as long as the object, so signing in during a test
// leaves nothing in the real keychain. The coroutines finish without suspending.
class MemoryKeychain : public KeychainStore {
public:
    QCoro::Task<ReadResult> read(QString service, QString account) override
    {
        auto it = m_items.find({ service, account });
        // A missing item is told apart by its status, not by empty data, because an empty value
        // may also have been stored.
        co_return it == m_items.end() ? ReadResult { ReadStatus::notFound, {} }
                                      : ReadResult { ReadStatus::found, it->second };
    }
    QCoro::Task<bool> write(QString service, QString account, QByteArray data) override
    {
        m_items[{ service, account }] = data;
        co_return true;
    }
    QCoro::Task<bool> remove(QString service, QString account) override
    {
        // Erasing a key that is not there does nothing, so removing a missing item also counts as
        // success.
        m_items.erase({ service, account });
        co_return true;
    }

private:
    std::map<std::pair<QString, QString>, QByteArray> m_items;
};

// The login as the menu sees it, read from the identity client.
class IdentityLogin : public StatusMenuLogin {
public:
    explicit IdentityLogin(const AISSDKAPIClient& client)
        : m_client(client)
    {
    }
    // Asked anew on each call and never cached, so the next opening of the menu sees a sign-in or
    // sign-out.
    bool isSignedIn() const override { return m_client.credentials().has_value(); }
    std::optional<QString> userFullName() const override
    {
        const auto user = m_client.currentUser();
        if (!user)
            return std::nullopt;
        // Trimming covers a user with only one of the two names: "Ada" and an empty last name give
        // "Ada" without a trailing space.
        return (user->firstName + QLatin1Char(' ') + user->lastName).trimmed();
    }
    // No window is shown and the completion is never called; these tests sign in through the
    // credential store instead.
    void showLoginWindow(bool, std::function<void(bool)>) override { }

private:
    const AISSDKAPIClient& m_client;
};

// Builds a token in the three-part JWT form, with header and claims as unpadded base64url. The
// last part is a fixed text and no signature is computed, so it serves only where the claims are
// read without checking one.
QString unsignedJWT(const nlohmann::json& claims)
{
    auto part = [](const nlohmann::json& j) {
        return QString::fromLatin1(QByteArray::fromStdString(j.dump()).toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return part({ { "alg", "none" }, { "typ", "JWT" } }) + '.' + part(claims) + QStringLiteral(".c2ln");
}

class SignedInMenuTest : public StoreTest, public PeerControl {
protected:
    // The order follows the dependencies: the identity client comes first, the credentials
    // provider and the login read from it, the manager takes the provider, and the menu takes the
    // login and the manager.
    void SetUp() override
    {
        StoreTest::SetUp();
        resetPeer();
        defaults->set("plistVersion", 1);
        AISSDKAPIClient::Dependencies dependencies;
        dependencies.keychain = std::make_shared<MemoryKeychain>();
        dependencies.userDefaults = defaults.get();
        identity = std::make_unique<AISSDKAPIClient>(dependencies);
        credentials = std::make_unique<AISSDKCredentialsProvider>(*identity);
        login = std::make_unique<IdentityLogin>(*identity);

        auto env = environment();
        env.baseURL = baseURL();
        env.credentials = credentials.get();
        manager = std::make_unique<MentorAPIManager>(env);
        StatusBarMenu::Services services;
        services.login = login.get();
        services.mentorManager = manager.get();
        services.defaults = defaults.get();
        menu = std::make_unique<StatusBarMenu>(services);
        menu->buildMenu();
    }
    // Stores credentials directly, as a finished login would. The user's id, name and organization
    // are present only as claims inside the access token, and the token is kept so that a test can
    // compare it with the request header.
    void signIn()
    {
        accessToken = unsignedJWT({ { "sub", "user-1" }, { "firstName", "Ada" }, { "lastName", "Lovelace" },
            { "organization", { { { "id", "org-7" } } } }, { "exp", 4102444800 } });
        const auto stored
            = platform::json::decode<AISSDKCredentials>(nlohmann::json { { "access_token", accessToken.toStdString() },
                { "refresh_token", "r" }, { "expires_in", 3600 }, { "token_type", "Bearer" }, { "scope", "openid" } });
        runTask(identity->credentialStore().store(stored));
    }
    // Popping the menu up brings its items up to date, so a test must call this after a change and
    // before it looks at them. popup() returns at once, unlike exec(), so the menu can be hidden
    // again from here.
    void open()
    {
        menu->menu()->popup(QPoint(10, 10));
        testing_support::waitUntil([&] { return menu->menu()->isVisible(); }, std::chrono::seconds(2));
        menu->menu()->hide();
    }

    QString accessToken;
    // Members are destroyed in reverse order, so the menu goes first and the identity client last;
    // each object may use those declared above it until its own end.
    std::unique_ptr<AISSDKAPIClient> identity;
    std::unique_ptr<AISSDKCredentialsProvider> credentials;
    std::unique_ptr<IdentityLogin> login;
    std::unique_ptr<MentorAPIManager> manager;
    std::unique_ptr<StatusBarMenu> menu;
};

TEST_F(SignedInMenuTest, SignInShowsTheUserAndAuthorisesCompanionRequests)
{
    QAction* signInItem = StatusBarMenu::item(menu->menu(), StatusBarMenu::signIn);
    QAction* userItem = StatusBarMenu::item(menu->menu(), StatusBarMenu::user);
    open();
    EXPECT_TRUE(signInItem->isVisible());
    EXPECT_FALSE(credentials->credentials());

    signIn();
    // The provider takes both ids from the token's claims: "sub" gives the user and "organization"
    // the organization.
    const auto held = credentials->credentials();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->organizationId, QString("org-7"));
    EXPECT_EQ(held->userId, QString("user-1"));

    // Following the link sends a request to the peer, whose recorded header proves that the
    // manager uses the token stored after it was built.
    runTask(manager->handleDeepLinks(
        { MentorAPIManager::DeepLink { MentorAPIManager::DeepLink::Action::start, QStringList { "mentor-1" } } }));
    EXPECT_EQ(header(lastRequest(), "authorization"), "Bearer " + accessToken);
    // The companion fetched for the link is only pending at first; it is stored in the cache and
    // then activated, after which the menu lists it.
    manager->storeCachedMentor(manager->externalMentors->front());
    manager->activatePendingExternalMentor();
    open();
    EXPECT_FALSE(signInItem->isVisible());
    EXPECT_TRUE(userItem->isVisible());
    EXPECT_EQ(userItem->text(), "Ada Lovelace");
    QMenu* companions = StatusBarMenu::item(menu->menu(), StatusBarMenu::companions)->menu();
    ASSERT_EQ(companions->actions().size(), 1);
    EXPECT_EQ(companions->actions().at(0)->text(), "Maya Stone");

    // Storing no credentials is the sign-out. The menu and the manager are not told directly; they
    // find out when they next ask.
    runTask(identity->credentialStore().store(std::nullopt));
    open();
    EXPECT_TRUE(signInItem->isVisible());
    EXPECT_FALSE(userItem->isVisible());
    EXPECT_THROW(runTask(manager->fetchUserInfo()), MentorAPIManager::FailureError);
}

} // namespace
} // namespace kalvo::backend_test
