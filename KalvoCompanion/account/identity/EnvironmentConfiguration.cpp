#include "EnvironmentConfiguration.h"

#include "NetworkConfigurationManager.h"
#include "platform/core/Logger.h"

#include <QtGlobal>

namespace kalvo {

QString EnvironmentConfiguration::defaultWebApplicationRoot()
{
    return QStringLiteral("https://app.kalvo.ai/");
}

QString EnvironmentConfiguration::webApplicationRoot()
{
    // The configuration is read once per run: the root cannot change under an open page.
    static const QString root = webApplicationRoot(NetworkConfigurationManager::shared());
    return root;
}

QString EnvironmentConfiguration::webApplicationRoot(const NetworkConfigurationManager& configuration)
{
    const auto& file = configuration.config;
    if (!file || !file->backendURLs || !file->backendURLs->webApplicationURL
        || file->backendURLs->webApplicationURL->isEmpty())
        return defaultWebApplicationRoot();
    const QUrl url(*file->backendURLs->webApplicationURL, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Page paths are appended to it: a query, fragment or credentials would change what they name.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        platform::Logger("EnvironmentConfiguration")
            .logError(QStringLiteral("Ignoring the configured web application URL"));
        return defaultWebApplicationRoot();
    }
    QString root = url.toString(QUrl::FullyEncoded);
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root;
}

QUrl EnvironmentConfiguration::makeWebPageURL(const QString& path)
{
    const QUrl url(webApplicationRoot() + path, QUrl::StrictMode);
    // Fixed texts only: failing here is a programming error.
    Q_ASSERT(url.isValid());
    return url;
}

QUrl EnvironmentConfiguration::accountPageURL()
{
    return makeWebPageURL(QStringLiteral("account"));
}

} // namespace kalvo
