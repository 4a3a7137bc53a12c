/*
 * Decides what a login web view does with a navigation or a failed page load, from its arguments
 * alone: nothing here keeps state or touches a view. A navigation is matched against the callback
 * first, and its query is then read as an error, a code or neither; a request for a new window
 * matters only when the callback did not match. The caller carries out the returned action and
 * keeps the count of TLS reloads between calls.
 */
#include "LoginNavigationPolicy.h"

#include <QUrlQuery>

namespace kalvo {

namespace {

// Chromium's net error codes.
constexpr int errAborted = -3;
constexpr int errBlockedByClient = -20;
constexpr int errBlockedByResponse = -27;

std::optional<QString> firstQueryValue(const QUrlQuery& query, const QString& name)
{
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// Gives both sides of a comparison an explicit port: an https URL without one and an https URL
// with :443 both yield 443. A custom scheme without a port yields -1, which still equals another
// -1.
int portOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int fallback = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return url.port(fallback);
}

// Only a plain token from outside goes into a message.
QString plainToken(const std::optional<QString>& text)
{
    if (!text || text->isEmpty() || text->size() > 64)
        return QStringLiteral("unknown");
    for (const QChar c : *text) {
        // The bound of 128 is needed because isLetterOrNumber() accepts letters of other scripts
        // too. "access_denied" passes unchanged, while "access denied" becomes "unknown" because
        // of its space.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-')
            && c != QLatin1Char('.'))
            return QStringLiteral("unknown");
    }
    return *text;
}

} // namespace

bool isLoginRedirect(const QUrl& url, const QUrl& callback)
{
    return url.scheme().compare(callback.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(callback.host(), Qt::CaseInsensitive) == 0 && portOf(url) == portOf(callback)
        && url.path(QUrl::FullyEncoded) == callback.path(QUrl::FullyEncoded) && url.userInfo().isEmpty();
}

LoginNavigationDecision decideLoginNavigation(
    const QUrl& url, const AISSDKCallbackEndpoint& endpoint, bool opensNewWindow)
{
    using Action = LoginNavigationDecision::Action;
    if (url.isEmpty() || !url.isValid())
        return {};
    if (endpoint.callback && isLoginRedirect(url, *endpoint.callback)) {
        const QUrlQuery query(url);
        const auto code = firstQueryValue(query, QStringLiteral("code"));
        const auto error = firstQueryValue(query, QStringLiteral("error"));
        if ((!code || code->isEmpty()) && error) {
            // The state is compared before the error is reported, so an answer to some other
            // request is not taken for this login's failure. A missing state differs as well,
            // since an empty optional does not equal a filled one.
            if (endpoint.state && firstQueryValue(query, QStringLiteral("state")) != endpoint.state)
                return { Action::rejectRedirect, {} };
            return { Action::failRedirect, {}, plainToken(error) };
        }
        if (!code || code->isEmpty() || !endpoint.codeVerifier)
            return {};
        if (endpoint.state && firstQueryValue(query, QStringLiteral("state")) != endpoint.state)
            return { Action::rejectRedirect, {} };
        return { Action::exchangeCode, *code };
    }
    if (!opensNewWindow)
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        return { Action::openExternally, {} };
    return { Action::cancel, {} };
}

LoginLoadFailureAction decideLoginLoadFailure(
    LoginLoadErrorDomain domain, int code, bool showErrorMessageOnCancel, int tlsReloadsSoFar)
{
    if (domain == LoginLoadErrorDomain::connection || domain == LoginLoadErrorDomain::internal) {
        // With showErrorMessageOnCancel set, an aborted load passes the remaining tests and ends
        // as showFailure.
        if (code == errAborted && !showErrorMessageOnCancel)
            return LoginLoadFailureAction::ignore;
        if (code == errBlockedByClient || code == errBlockedByResponse)
            return LoginLoadFailureAction::ignore;
    }
    if (domain == LoginLoadErrorDomain::none || domain == LoginLoadErrorDomain::http)
        return LoginLoadFailureAction::ignore;
    // A count of 0 gives reload, 1 or more gives showFailure, so the caller has to raise the count
    // with each reload.
    if (domain == LoginLoadErrorDomain::certificate)
        return tlsReloadsSoFar < 1 ? LoginLoadFailureAction::reload : LoginLoadFailureAction::showFailure;
    return LoginLoadFailureAction::showFailure;
}

std::optional<QUrl> loginPageURL(const QString& endpointString)
{
    if (endpointString.trimmed().isEmpty())
        return std::nullopt;
    // Tolerant parsing turns a raw space into %20. The trimming above serves the blank test only;
    // the text is parsed as given.
    const QUrl url(endpointString, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace kalvo
