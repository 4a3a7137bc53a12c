#pragma once

#include "ConfigurationModel.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

namespace kalvo {

// Loads the application's configuration file once and offers its values with fixed fallbacks.
// The file is the resource ":/config.rbappcfg", or the file named by the environment variable
// KALVO_CONFIG when set (tests, local servers).
class NetworkConfigurationManager {
public:
    static NetworkConfigurationManager& shared();
    static NetworkConfigurationManager& sharedManager() { return shared(); }

    // Reads and decodes `path` now; a missing, unreadable or undecodable file leaves no config.
    explicit NetworkConfigurationManager(const QString& path);

    static QString configurationFileURL();
    // The maker's web site root, the fallback of the pitch URLs.
    static QUrl makerHomePageURL();

    std::optional<ConfigurationModel> config;

    std::optional<QString> configurationDisplayName() const;
    bool isEditorModeEnabled() const;
    std::optional<QString> installerID() const;
    std::optional<QVariantMap> backendURLs() const;
    std::optional<QUrl> vcamURL() const;
    std::optional<QUrl> licensesURL() const;
    std::optional<QUrl> autoupdateURL() const;

    // The set as a dictionary of its present values; nothing when it cannot be converted.
    static std::optional<QVariantMap> backendURLsDictionary(const BackendUrlsModel& model);

private:
    std::optional<QUrl> pitchURL(const std::optional<QString> PitchElementsModel::*member) const;
};

} // namespace kalvo
