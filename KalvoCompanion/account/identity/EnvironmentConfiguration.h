#pragma once

#include <QString>
#include <QUrl>

namespace kalvo {

// URLs of pages of the product's web application.
class EnvironmentConfiguration {
public:
    // "https://app.kalvo.ai/" (ends in "/").
    static QString webApplicationRoot();
    // The root followed directly by `path`.
    static QUrl makeWebPageURL(const QString& path);
    static const QUrl& accountPageURL();
};

} // namespace kalvo
