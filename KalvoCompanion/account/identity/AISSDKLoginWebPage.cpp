#include "AISSDKLoginWebPage.h"

#include <QFileDialog>
#include <QTimer>
#include <QWebEngineView>

namespace kalvo {

AISSDKLoginWebPage::AISSDKLoginWebPage(QWebEngineProfile* profile, NavigationHandler handler, QObject* parent)
    : QWebEnginePage(profile, parent)
    , m_handler(std::move(handler))
{
}

bool AISSDKLoginWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    if (!m_handler)
        return true;
    // Sub-frames never end the login.
    if (!isMainFrame && !m_opensNewWindow)
        return true;
    return m_handler(url, m_opensNewWindow);
}

QWebEnginePage* AISSDKLoginWebPage::createWindow(WebWindowType)
{
    // A throw-away page that learns the new window's URL from its first navigation, hands it to
    // the handler (which opens it in the browser) and goes away.
    auto* popup = new AISSDKLoginWebPage(profile(), m_handler, this);
    popup->m_opensNewWindow = true;
    popup->m_handler = [handler = m_handler, popup](const QUrl& url, bool) {
        if (handler)
            handler(url, true);
        QTimer::singleShot(0, popup, &QObject::deleteLater);
        return false;
    };
    return popup;
}

QStringList AISSDKLoginWebPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&)
{
    const QString filter = tr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic *.tif *.tiff)");
    // The chooser belongs to the page's window, which it opens over.
    QWidget* owner = QWebEngineView::forPage(this);
    owner = owner ? owner->window() : nullptr;
    if (mode == FileSelectOpenMultiple)
        return QFileDialog::getOpenFileNames(owner, QStringLiteral("Choose Images"), QString(), filter);
    const QString file = QFileDialog::getOpenFileName(owner, QStringLiteral("Choose an Image"), QString(), filter);
    return file.isEmpty() ? QStringList() : QStringList { file };
}

} // namespace kalvo
