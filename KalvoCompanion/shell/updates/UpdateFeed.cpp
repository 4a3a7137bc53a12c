#include "UpdateFeed.h"

#include "platform/core/Json.h"

namespace kalvo {

namespace {

platform::Error malformed(const QString& message)
{
    return platform::Error { QString::fromLatin1(UpdateFeed::errorDomain), 1, message };
}

// Only a whole https address with a host goes to the browser.
std::optional<QUrl> browsablePage(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

platform::Result<UpdateFeed> UpdateFeed::decode(const QByteArray& body)
{
    if (body.size() > maximumBytes)
        return malformed(QStringLiteral("it is larger than %1 KB").arg(maximumBytes / 1024));
    const platform::json::Json document = platform::json::parseOrDiscarded(body);
    if (document.is_discarded())
        return malformed(QStringLiteral("it is not JSON"));
    if (!document.is_object())
        return malformed(QStringLiteral("it is not a JSON object"));
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string())
        return malformed(QStringLiteral("it names no version"));
    const QString versionText = QString::fromStdString(version->get<std::string>());
    const auto parsed = SoftwareVersion::parse(versionText);
    if (!parsed)
        return malformed(QStringLiteral("\"%1\" is not a version number").arg(versionText.left(40)));

    UpdateFeed feed { *parsed, std::nullopt, false };
    const auto url = document.find("url");
    if (url != document.end() && !url->is_null()) {
        if (url->is_string())
            feed.pageURL = browsablePage(QString::fromStdString(url->get<std::string>()));
        feed.pageRefused = !feed.pageURL;
    }
    return feed;
}

} // namespace kalvo
