/*
 * Carries the data of one login attempt and renders it as text with the verifier masked; the
 * fields are const, so a new attempt needs a new object.
 */
#include "AISSDKCallbackEndpoint.h"

namespace kalvo {

AISSDKCallbackEndpoint::AISSDKCallbackEndpoint(QString endpointString, std::optional<QUrl> callback,
    std::optional<QString> codeVerifier, std::optional<QString> state)
    : endpointString(std::move(endpointString))
    , callback(std::move(callback))
    , codeVerifier(std::move(codeVerifier))
    , state(std::move(state))
{
}

QString AISSDKCallbackEndpoint::description() const
{
    // Absent values print as "nil" and present ones as "Optional(...)", so a log shows whether a
    // verifier existed.
    const QString callbackText
        = callback ? QStringLiteral("Optional(%1)").arg(callback->toString()) : QStringLiteral("nil");
    // The verifier is a secret of this attempt: never written out.
    const QString verifierText = codeVerifier ? QStringLiteral("Optional(<redacted>)") : QStringLiteral("nil");
    return QStringLiteral("endpointString: ") + endpointString + QLatin1Char('\n') + QStringLiteral("callback: ")
        + callbackText + QLatin1Char('\n') + QStringLiteral("codeVerifier: ") + verifierText;
}

} // namespace kalvo
