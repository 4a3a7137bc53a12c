#pragma once

#include "AISSDKCallbackEndpoint.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace kalvo {

// What the login web view does with a navigation.
struct LoginNavigationDecision {
    enum class Action {
        allow,
        exchangeCode, // the redirect with a code: cancel and exchange it
        rejectRedirect, // the redirect with a code but a wrong or missing state: cancel, fail
        failRedirect, // the redirect with an "error" (consent refused...): cancel, fail with it
        openExternally, // a link asking for a new window: the default browser (http/https only)
        cancel, // a new-window link of another scheme: dropped
    };
    Action action = Action::allow;
    QString code;
    // For failRedirect: the service's error code when it is a plain token, else "unknown".
    QString error = {};

    bool operator==(const LoginNavigationDecision&) const = default;
};

// The redirect is recognised by scheme, host, port (an explicit default port is the same) and
// path equal to the endpoint's callback (not by a text prefix); the first "code" item is used,
// and the endpoint's state must come back. A redirect with an "error" and no code ends the login.
LoginNavigationDecision decideLoginNavigation(
    const QUrl& url, const AISSDKCallbackEndpoint& endpoint, bool opensNewWindow);

// True when `url` is the callback itself (query and fragment aside).
bool isLoginRedirect(const QUrl& url, const QUrl& callback);

// What a failed page load does.
enum class LoginLoadFailureAction { ignore, reload, showFailure };
enum class LoginLoadErrorDomain { none, internal, connection, certificate, http, ftp, dns };

// Aborted loads (ours, by the policy) are ignored; a TLS failure is retried by one reload at
// most and never accepted; HTTP errors show the server's page; the rest show the failure text.
LoginLoadFailureAction decideLoginLoadFailure(
    LoginLoadErrorDomain domain, int code, bool showErrorMessageOnCancel, int tlsReloadsSoFar);

// The authorization request text made loadable: characters a URL cannot carry are encoded,
// existing escapes kept. Nothing for an empty or unusable text.
std::optional<QUrl> loginPageURL(const QString& endpointString);

} // namespace kalvo
