/*
 * Loads the application's configuration once and answers questions about it. The constructor does
 * the reading; if the file cannot be opened, read or decoded, the configuration stays empty and no
 * error reaches the caller. The getters therefore test each optional level before going deeper,
 * and answer a gap with nothing, with false or with the maker's home page.
 */
#include "NetworkConfigurationManager.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kalvo {

namespace {

// A URL made of a text as the platform's URL parser would: spaces and other invalid text give none.
std::optional<QUrl> makeURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || text.isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

NetworkConfigurationManager& NetworkConfigurationManager::shared()
{
    // Made once, thread-safely, and never released.
    static NetworkConfigurationManager* manager = new NetworkConfigurationManager(configurationFileURL());
    return *manager;
}

QString NetworkConfigurationManager::configurationFileURL()
{
    // A non-empty variable wins outright: if its file cannot be read there is no second try with
    // the built-in one. The ":/" path below is a Qt resource inside the application.
    const QString overridePath = qEnvironmentVariable("KALVO_CONFIG");
    if (!overridePath.isEmpty())
        return overridePath;
    return QStringLiteral(":/config.rbappcfg");
}

QUrl NetworkConfigurationManager::makerHomePageURL()
{
    return QUrl(QStringLiteral("https://www.orbisk.com/"));
}

NetworkConfigurationManager::NetworkConfigurationManager(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before a failure, so the error state is checked to keep a
    // partial file from being decoded.
    if (file.error() != QFileDevice::NoError)
        return;
    try {
        // Decoding throws before the assignment takes place, so the configuration is set whole or
        // not at all.
        config = platform::json::decode<ConfigurationModel>(bytes);
    } catch (const std::exception&) {
        // Errors are dropped: the application runs without a configuration.
    }
}

std::optional<QString> NetworkConfigurationManager::configurationDisplayName() const
{
    return config ? config->displayName : std::nullopt;
}

bool NetworkConfigurationManager::isEditorModeEnabled() const
{
    return config && config->pitch && config->pitch->editorMode.value_or(false);
}

std::optional<QString> NetworkConfigurationManager::installerID() const
{
    if (!config || !config->pitch || !config->pitch->googleAnalytics)
        return std::nullopt;
    return config->pitch->googleAnalytics->installerID;
}

std::optional<QVariantMap> NetworkConfigurationManager::backendURLs() const
{
    if (!config || !config->backendURLs)
        return std::nullopt;
    return backendURLsDictionary(*config->backendURLs);
}

std::optional<QVariantMap> NetworkConfigurationManager::backendURLsDictionary(const BackendUrlsModel& model)
{
    try {
        // The model is written out as JSON text and parsed again by Qt, which turns the typed
        // fields into a plain QVariantMap. A failure on either side gives nothing.
        const QByteArray bytes = platform::json::dumpBytes(platform::json::Json(model));
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return std::nullopt;
        return document.object().toVariantMap();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QUrl> NetworkConfigurationManager::pitchURL(
    const std::optional<QString> PitchElementsModel::*member) const
{
    // Only a missing value leads to the home page. A value that is present but not a valid URL
    // gives nothing, so callers must handle both.
    if (config && config->pitch && (*config->pitch).*member)
        return makeURL(*((*config->pitch).*member));
    return makerHomePageURL();
}

std::optional<QUrl> NetworkConfigurationManager::vcamURL() const
{
    return pitchURL(&PitchElementsModel::vcamURL);
}

std::optional<QUrl> NetworkConfigurationManager::licensesURL() const
{
    return pitchURL(&PitchElementsModel::licensesURL);
}

std::optional<QUrl> NetworkConfigurationManager::autoupdateURL() const
{
    // Unlike the pages above there is no home page fallback, since that address could not serve
    // updates.
    if (!config || !config->pitch || !config->pitch->autoupdateURL)
        return std::nullopt;
    return makeURL(*config->pitch->autoupdateURL);
}

} // namespace kalvo
