#pragma once

#include <QWebEnginePage>

#include <functional>

namespace kalvo {

// The login page: hands every navigation and new-window request to a decision function, and
// offers only image files to upload.
class AISSDKLoginWebPage : public QWebEnginePage {
    Q_OBJECT

public:
    using NavigationHandler = std::function<bool(const QUrl& url, bool opensNewWindow)>;

    AISSDKLoginWebPage(QWebEngineProfile* profile, NavigationHandler handler, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    QStringList chooseFiles(
        FileSelectionMode mode, const QStringList& oldFiles, const QStringList& acceptedMimeTypes) override;

private:
    NavigationHandler m_handler;
    bool m_opensNewWindow = false;
};

} // namespace kalvo
