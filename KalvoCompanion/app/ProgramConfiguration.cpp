#include "ProgramConfiguration.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"

#include "platform/core/Logger.h"

namespace kalvo {

namespace {

// Only a whole http(s) URL may point the backend somewhere else; anything else keeps the default.
std::optional<QUrl> serviceURL(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        platform::Logger("ProgramConfiguration").logError(QStringLiteral("Ignoring the configured API URL"));
        return std::nullopt;
    }
    return url;
}

} // namespace

ProgramConfiguration ProgramConfiguration::load(const NetworkConfigurationManager& manager)
{
    ProgramConfiguration configuration;
    configuration.productAPIBaseURL = MentorAPIManager::productAPIBaseURL();
    configuration.companionAPIBaseURL = configuration.productAPIBaseURL;
    if (manager.config && manager.config->backendURLs) {
        if (auto url = serviceURL(manager.config->backendURLs->apiURL))
            configuration.companionAPIBaseURL = *url;
    }
    return configuration;
}

} // namespace kalvo
