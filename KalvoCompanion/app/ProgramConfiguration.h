#pragma once

#include "KalvoCompanion/calls/WebRTCClient.h"
#include "KalvoCompanion/shell/services/AnalyticsManager.h"

#include <QUrl>

#include <memory>
#include <optional>

namespace kalvo {

class NetworkConfigurationManager;
class SecretRecordSource;

// The values the program's shared services take from the configuration file at start.
struct ProgramConfiguration {
    // The companion backend: the file's "apiURL", else the built-in product API.
    QUrl companionAPIBaseURL;
    // The product API (live sessions, favourites): the built-in one.
    QUrl productAPIBaseURL;
    // The file's "analytics" key and endpoint (an http(s) URL); empty when absent.
    AnalyticsManager::ServiceSettings analytics;
    // The file's "sealedSettings": the records it lists, else its cloud database when that has a
    // container and a token; none otherwise. The key opens the sealed value.
    std::shared_ptr<SecretRecordSource> sealedSettingsSource;
    QString sealingKey;
    // The STUN and TURN servers of calls from the file's "callServers" (the TURN credential is a
    // deployment secret, never built in); empty without a usable host: direct candidates only.
    std::vector<WebRTCClient::IceServer> callIceServers;
    // The software updater's feed: the file's "pitch" "autoupdateURL" when it is an http(s) URL;
    // none otherwise (the built-in file names none).
    std::optional<QUrl> updateFeedURL;

    static ProgramConfiguration load(const NetworkConfigurationManager& manager);
};

} // namespace kalvo
