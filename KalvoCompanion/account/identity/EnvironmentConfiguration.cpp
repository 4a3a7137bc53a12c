#include "EnvironmentConfiguration.h"

#include <QtGlobal>

namespace kalvo {

QString EnvironmentConfiguration::webApplicationRoot()
{
    return QStringLiteral("https://app.kalvo.ai/");
}

QUrl EnvironmentConfiguration::makeWebPageURL(const QString& path)
{
    const QUrl url(webApplicationRoot() + path, QUrl::StrictMode);
    // Fixed texts only: failing here is a programming error.
    Q_ASSERT(url.isValid());
    return url;
}

const QUrl& EnvironmentConfiguration::accountPageURL()
{
    static const QUrl url = makeWebPageURL(QStringLiteral("account"));
    return url;
}

} // namespace kalvo
