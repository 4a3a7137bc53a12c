/*
 * Turns the parsed configuration file into the values the shared services start with. Loading sets
 * the built-in product API for both backends first, then goes through the file's sections, all of
 * them optional, so a missing section leaves the defaults as they are. Service URLs and the call
 * server host go through small checking helpers, which log a rejected value without printing it
 * and let loading carry on.
 */
#include "ProgramConfiguration.h"

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/sessions/CloudKitWebServicesSource.h"
#include "KalvoCompanion/sessions/ConfigurationSecretSource.h"
#include "platform/core/Logger.h"
#include "platform/net/HttpClient.h"

#include <QRegularExpression>

namespace kalvo {

namespace {

// Only a whole http(s) URL may point a service somewhere else; anything else keeps the default.
std::optional<QUrl> serviceURL(const std::optional<QString>& text, const char* what = "API URL")
{
    // Absent or empty text means the setting was not given, so it is passed over without a log
    // entry; the error below is kept for text that was given and refused.
    if (!text || text->isEmpty())
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        platform::Logger("ProgramConfiguration")
            .logError(QStringLiteral("Ignoring the configured %1").arg(QLatin1String(what)));
        return std::nullopt;
    }
    return url;
}

// A host name or IPv4 address only: anything else would change what the server URLs say.
bool isPlainHost(const QString& host)
{
    // One character is enough, and the longest match is 1 + 251 + 1 = 253 characters. A colon,
    // slash or @ does not match, so a host with a port, a path or an IPv6 address is refused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$"));
    return pattern.match(host).hasMatch();
}

std::vector<WebRTCClient::IceServer> iceServersFrom(const CallServersModel& servers)
{
    const QString host = servers.host.value_or(QString());
    if (host.isEmpty())
        return {};
    if (!isPlainHost(host)) {
        platform::Logger("ProgramConfiguration").logError(QStringLiteral("Ignoring the configured call server host"));
        return {};
    }
    auto list = WebRTCClient::iceServers(host, servers.turnCredential.value_or(QString()));
    // TURN without a credential cannot authenticate: STUN alone then.
    if (servers.turnCredential.value_or(QString()).isEmpty()) {
        platform::Logger("ProgramConfiguration").logError(QStringLiteral("No TURN credential configured: STUN only"));
        // This keeps the first entry alone, so it depends on WebRTCClient::iceServers putting the
        // STUN server at the front of its list.
        list.resize(1);
    }
    return list;
}

} // namespace

ProgramConfiguration ProgramConfiguration::load(const NetworkConfigurationManager& manager)
{
    ProgramConfiguration configuration;
    configuration.productAPIBaseURL = MentorAPIManager::productAPIBaseURL();
    configuration.companionAPIBaseURL = configuration.productAPIBaseURL;
    if (!manager.config)
        return configuration;
    const ConfigurationModel& file = *manager.config;
    if (file.backendURLs) {
        // A refused URL leaves the product API assigned above in place, so the companion backend
        // has an address in either case.
        if (auto url = serviceURL(file.backendURLs->apiURL))
            configuration.companionAPIBaseURL = *url;
    }
    if (file.analytics) {
        configuration.analytics.apiKey = file.analytics->apiKey.value_or(QString());
        if (auto url = serviceURL(file.analytics->endpoint))
            configuration.analytics.endpoint = *url;
    }
    if (file.callServers)
        configuration.callIceServers = iceServersFrom(*file.callServers);
    // Assigned directly, unlike the service URLs: there is no default feed to fall back on, so a
    // refused URL leaves none.
    if (file.pitch)
        configuration.updateFeedURL = serviceURL(file.pitch->autoupdateURL, "update feed URL");
    if (file.sealedSettings) {
        const SealedSettingsModel& sealed = *file.sealedSettings;
        configuration.sealingKey = sealed.key.value_or(QString());
        // Listed records win over the cloud database as soon as the list is present, even if it is
        // empty. With neither records nor a complete container and token pair the source stays
        // null, though the key is still set.
        if (sealed.records) {
            std::vector<SecretValue> records;
            for (const auto& record : *sealed.records)
                records.push_back({ record.key, record.value });
            configuration.sealedSettingsSource = std::make_shared<ConfigurationSecretSource>(std::move(records));
        } else if (sealed.cloudKit && sealed.cloudKit->container && !sealed.cloudKit->container->isEmpty()
            && sealed.cloudKit->apiToken && !sealed.cloudKit->apiToken->isEmpty()) {
            CloudKitWebServicesSource::Settings settings;
            settings.container = *sealed.cloudKit->container;
            settings.apiToken = *sealed.cloudKit->apiToken;
            // Environment and base URL are overridden only by usable values; otherwise the
            // defaults of Settings remain.
            if (sealed.cloudKit->environment && !sealed.cloudKit->environment->isEmpty())
                settings.environment = *sealed.cloudKit->environment;
            if (auto url = serviceURL(sealed.cloudKit->baseURL))
                settings.baseURL = *url;
            configuration.sealedSettingsSource
                = std::make_shared<CloudKitWebServicesSource>(settings, platform::HttpClient::shared());
        }
    }
    return configuration;
}

} // namespace kalvo
