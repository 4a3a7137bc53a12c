#pragma once

#include <QString>
#include <QUrl>

namespace kalvo {

class NetworkConfigurationManager;

// URLs of pages of the product's web application.
class EnvironmentConfiguration {
public:
    // The root of the configuration file's web application (its backend URLs' "webApplicationURL",
    // a whole http(s) URL), else the product's "https://app.kalvo.ai/"; it ends in "/".
    static QString webApplicationRoot();
    static QString webApplicationRoot(const NetworkConfigurationManager& configuration);
    // The product's web application.
    static QString defaultWebApplicationRoot();
    // The root followed directly by `path`.
    static QUrl makeWebPageURL(const QString& path);
    static QUrl accountPageURL();
};

} // namespace kalvo
