/*
 * Tables of inputs and expected answers for the decisions the login window takes: what to do with
 * a navigation, what to do with a load that failed, and which text is accepted as a login page
 * address. The functions are called with plain values, so nothing is loaded here. A failing row
 * prints its URL or error code, which is the way to find it in its table.
 */
#include "KalvoCompanion/account/identity/LoginNavigationPolicy.h"

#include <gtest/gtest.h>

using namespace kalvo;
using Action = LoginNavigationDecision::Action;

TEST(LoginNavigationPolicy, RecognisesOnlyTheRedirect)
{
    // The attempt the table is judged against. Each look-alike row below changes one part of this
    // callback, such as the scheme, the host, the port or the path.
    const AISSDKCallbackEndpoint endpoint("https://id.example/authorize", QUrl("https://app.example/auth/callback"),
        QStringLiteral("verifier"), QStringLiteral("st8"));
    struct Case {
        const char* url;
        bool newWindow;
        LoginNavigationDecision decision;
    };
    // Host case and an explicit default port 443 make no difference to the match. The code comes
    // back percent-decoded, so a%2Bb gives a+b, and of two codes the first wins. A wrong state is
    // rejected even when the URL carries an error, while an empty code with the right state counts
    // as an ordinary page. An error value holding markup is reported as unknown, so page text does
    // not reach the message.
    const Case cases[] = {
        { "https://app.example/auth/callback?code=abc&state=st8", false, { Action::exchangeCode, "abc" } },
        { "https://APP.example/auth/callback?state=st8&code=first&code=second", false,
            { Action::exchangeCode, "first" } },
        { "https://app.example/auth/callback?code=a%2Bb&state=st8", false, { Action::exchangeCode, "a+b" } },
        { "https://app.example/auth/callback?code=abc&state=other", false, { Action::rejectRedirect, {} } },
        { "https://app.example/auth/callback?code=abc", false, { Action::rejectRedirect, {} } },
        { "https://app.example:443/auth/callback?code=abc&state=st8", false, { Action::exchangeCode, "abc" } },
        // A refused consent ends the login with the service's error code.
        { "https://app.example/auth/callback?error=access_denied&state=st8", false,
            { Action::failRedirect, {}, "access_denied" } },
        { "https://app.example:443/auth/callback?error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E&state=st8",
            false, { Action::failRedirect, {}, "access_denied" } },
        { "https://app.example/auth/callback?error=%3Cimg%20src%3Dx%3E&state=st8", false,
            { Action::failRedirect, {}, "unknown" } },
        { "https://app.example/auth/callback?error=access_denied&state=other", false, { Action::rejectRedirect, {} } },
        { "https://app.example/auth/callback?code=&state=st8", false, { Action::allow, {} } },
        // Look-alikes are not the redirect.
        { "https://app.example/auth/callbackX?code=abc&state=st8", false, { Action::allow, {} } },
        { "https://app.example/auth/callback/more?code=abc&state=st8", false, { Action::allow, {} } },
        { "https://app.example.evil.test/auth/callback?code=abc&state=st8", false, { Action::allow, {} } },
        { "http://app.example/auth/callback?code=abc&state=st8", false, { Action::allow, {} } },
        { "https://app.example:8443/auth/callback?code=abc&state=st8", false, { Action::allow, {} } },
        { "https://id.example/login", false, { Action::allow, {} } },
        { "https://help.example/page", true, { Action::openExternally, {} } },
        { "file:///etc/passwd", true, { Action::cancel, {} } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideLoginNavigation(QUrl(c.url), endpoint, c.newWindow), c.decision) << c.url;

    // A code cannot be exchanged without a verifier, nor a redirect recognised without a callback,
    // so in both cases the URL with the code is an ordinary page.
    const AISSDKCallbackEndpoint noVerifier("https://id.example", QUrl("https://app.example/cb"), std::nullopt);
    EXPECT_EQ(decideLoginNavigation(QUrl("https://app.example/cb?code=x"), noVerifier, false).action, Action::allow);
    const AISSDKCallbackEndpoint noCallback("https://id.example", std::nullopt, QStringLiteral("v"));
    EXPECT_EQ(decideLoginNavigation(QUrl("https://app.example/cb?code=x"), noCallback, false).action, Action::allow);
}

TEST(LoginNavigationPolicy, LoadFailures)
{
    using Domain = LoginLoadErrorDomain;
    using Failure = LoginLoadFailureAction;
    // The field tlsReloads is the number of reloads already spent, and showOnCancel turns an
    // aborted load from ignored into shown.
    struct Case {
        Domain domain;
        int code;
        bool showOnCancel;
        int tlsReloads;
        Failure action;
    };
    const Case cases[] = {
        { Domain::connection, -3, false, 0, Failure::ignore }, // aborted by us
        { Domain::connection, -3, true, 0, Failure::showFailure },
        { Domain::connection, -20, false, 0, Failure::ignore }, // blocked by the policy
        { Domain::connection, -102, false, 0, Failure::showFailure }, // refused
        { Domain::dns, -105, false, 0, Failure::showFailure },
        { Domain::certificate, -202, false, 0, Failure::reload },
        { Domain::certificate, -202, false, 1, Failure::showFailure }, // one reload at most
        { Domain::http, 500, false, 0, Failure::ignore },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideLoginLoadFailure(c.domain, c.code, c.showOnCancel, c.tlsReloads), c.action) << c.code;
}

TEST(LoginNavigationPolicy, LoginPageUrl)
{
    // Empty, blank and malformed text give no URL, so a caller has to test the result before
    // loading it.
    EXPECT_FALSE(loginPageURL(""));
    EXPECT_FALSE(loginPageURL("   "));
    EXPECT_FALSE(loginPageURL("no url at all"));
    // The bare space in x=a b becomes %20, while the %20 already in the scope stays as it is and
    // does not turn into %2520.
    const auto url = loginPageURL("https://id.example/connect/authorize/callback?scope=openid%20profile&x=a b");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(QUrl::FullyEncoded),
        "https://id.example/connect/authorize/callback?scope=openid%20profile&x=a%20b");
}
