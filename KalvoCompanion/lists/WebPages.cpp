/*
 * Turns page keys and website paths into URLs, from a fixed table and by joining to the home page.
 */
#include "WebPages.h"

#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"

#include <map>

namespace kalvo {

namespace {

// Deployment hosts of the product's website and help desk.
constexpr const char* homePage = "https://kalvo.ai";
constexpr const char* helpCentre = "https://help.kalvo.ai/hc/en-us";

} // namespace

QUrl webPageURL(const QString& key)
{
    // Filled on the first call and then kept, so a later change in what EnvironmentConfiguration
    // returns does not show here.
    static const std::map<QString, QUrl> table = [] {
        std::map<QString, QUrl> pages;
        pages.emplace(QStringLiteral("portal"), QUrl(EnvironmentConfiguration::webApplicationRoot()));
        pages.emplace(QStringLiteral("myProfile"), EnvironmentConfiguration::accountPageURL());
        pages.emplace(QStringLiteral("help"), QUrl(QString::fromLatin1(helpCentre)));
        return pages;
    }();
    if (auto it = table.find(key); it != table.end())
        return it->second;
    return QUrl(QString::fromLatin1(homePage));
}

QUrl websitePageURL(const QString& path)
{
    // Plain joining: the path needs its leading slash, or it would run into the host name.
    return QUrl(QString::fromLatin1(homePage) + path);
}

} // namespace kalvo
