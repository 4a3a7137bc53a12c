/*
 * Passes the account page to the caller's opener only when its address qualifies as a browser
 * page, and otherwise logs an error and shows a warning box. An empty opener ends the call before
 * the address is looked at, so then nothing is logged or shown either.
 */
#include "AccountPage.h"

#include "platform/core/Logger.h"

#include <QHostAddress>
#include <QMessageBox>

namespace kalvo {

namespace {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

bool isBrowserPage(const QUrl& page)
{
    if (!page.isValid() || page.host().isEmpty() || !page.userInfo().isEmpty())
        return false;
    const QString scheme = page.scheme();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(page.host()));
}

void openAccountPage(const QUrl& page, const std::function<void(const QUrl&)>& open)
{
    if (!open)
        return;
    if (isBrowserPage(page)) {
        open(page);
        return;
    }
    static const platform::Logger logger("AccountPage");
    logger.logError(QStringLiteral("Not opening an account page that is not a secure web address"));
    // Told without holding up the menu that asked.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QString(), QStringLiteral("The account page cannot be opened."), QMessageBox::Ok);
    box->setInformativeText(QStringLiteral("Its address is not a secure web address (https): %1")
                                .arg(page.toDisplayString(QUrl::RemoveUserInfo)));
    // The box has no parent to delete it, so closing it must.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

} // namespace kalvo
