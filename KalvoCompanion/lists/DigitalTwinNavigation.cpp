/*
 * Builds the address of the twin page and carries out deep links: a link is parsed, translated
 * into the backend's type and awaited through the caller's handler, with failures printed and
 * turned into false.
 */
#include "DigitalTwinNavigation.h"

#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/shell/DeeplinkParser.h"

#include <QTextStream>

namespace kalvo {

namespace {

void printFailure(const QString& error)
{
    QTextStream(stdout) << "Failed to parse the deep link: " << error << Qt::endl;
}

} // namespace

QUrl DigitalTwinNavigation::pageURL()
{
    return pageURL(EnvironmentConfiguration::webApplicationRoot());
}

QUrl DigitalTwinNavigation::pageURL(const QString& webApplicationRoot)
{
    // Nothing is inserted between the parts, so the root must end with a slash.
    return QUrl(webApplicationRoot + QStringLiteral("generate-twin?platform=macos"));
}

// Both parameters are taken by value, so the coroutine owns them while suspended.
QCoro::Task<bool> DigitalTwinNavigation::handleDeepLink(QString url, DeepLinkHandler handler)
{
    const auto parsed = DeeplinkParser::parse(url);
    if (!parsed) {
        printFailure(toString(parsed.error()));
        co_return false;
    }
    MentorAPIManaging::DeepLink link;
    // Any action other than start becomes add, which yields false even on success.
    link.action = parsed.value().action == DeeplinkParser::Actions::start ? MentorAPIManaging::DeepLink::Action::start
                                                                          : MentorAPIManaging::DeepLink::Action::add;
    link.query = parsed.value().query;
    try {
        auto handling = handler({ link });
        co_await std::move(handling);
    } catch (const std::exception& error) {
        printFailure(QString::fromUtf8(error.what()));
        co_return false;
    }
    co_return link.action == MentorAPIManaging::DeepLink::Action::start;
}

} // namespace kalvo
