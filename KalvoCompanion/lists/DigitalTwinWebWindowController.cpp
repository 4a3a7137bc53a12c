/*
 * Builds and runs the in-process web window: a fixed-size widget holding a web view whose page
 * sorts each navigation through the policy into loading, deep-link handling, the browser or
 * nothing. One shared pointer tracks the current controller. It is cleared by the event filter
 * when the window receives a close event, or by close(), which drops the page's data and deletes
 * the window directly. The provider wraps these static calls for whoever loads the window.
 */
#include "DigitalTwinWebWindowController.h"

#include "DigitalTwinNavigationPolicy.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kalvo {

namespace {

// A QPointer, so it reads as null once the controller is deleted, even if nobody cleared it.
QPointer<DigitalTwinWebWindowController>& instance()
{
    static QPointer<DigitalTwinWebWindowController> controller;
    return controller;
}

// The window closes after a deep link that asks for it (a started companion).
void runDeepLink(const DigitalTwinWebHost& host, const QString& url)
{
    if (!host.handleDeepLink)
        return;
    // The answer may come after the window has gone, so the callback looks the controller up again
    // instead of holding a pointer to it. Closing through the widget sends the close event that
    // CloseWatcher reacts to.
    host.handleDeepLink(url, [](bool close) {
        if (!close)
            return;
        if (auto* controller = DigitalTwinWebWindowController::shared(); controller && controller->window())
            controller->window()->close();
    });
}

class DigitalTwinPage : public QWebEnginePage {
public:
    DigitalTwinPage(DigitalTwinWebHost host, QWebEngineProfile* profile, QObject* parent)
        : QWebEnginePage(profile, parent)
        , m_host(std::move(host))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        (void)isMainFrame;
        // The policy is asked with true for subframes as well as the main frame. Returning false
        // stops the page from loading the address, so a deep link or an external link leaves the
        // current page as it was.
        switch (DigitalTwinNavigationPolicy::decide(url, true)) {
        case DigitalTwinNavigationPolicy::Decision::allow:
            return true;
        case DigitalTwinNavigationPolicy::Decision::handleDeepLink:
            runDeepLink(m_host, url.toString(QUrl::FullyEncoded));
            return false;
        case DigitalTwinNavigationPolicy::Decision::openExternally:
            QDesktopServices::openUrl(url);
            return false;
        case DigitalTwinNavigationPolicy::Decision::cancel:
            return false;
        }
        return false;
    }

    // A link asking for a new window: its first navigation goes to the browser instead.
    QWebEnginePage* createWindow(WebWindowType) override
    {
        // This temporary page is never put in a view; it exists to learn the address the link
        // leads to. It shares the profile of the opening page, is its child, and deletes itself
        // after the first address change whether or not the browser was opened.
        auto* page = new QWebEnginePage(profile(), this);
        connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
            if (DigitalTwinNavigationPolicy::decide(url, false)
                == DigitalTwinNavigationPolicy::Decision::openExternally)
                QDesktopServices::openUrl(url);
            page->deleteLater();
        });
        return page;
    }

    QStringList chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) override
    {
        const QString filter = QStringLiteral("Images (*.png *.jpg *.jpeg)");
        // The chooser belongs to the page's window, which it opens over.
        QWidget* owner = QWebEngineView::forPage(this);
        owner = owner ? owner->window() : nullptr;
        if (mode == FileSelectionMode::FileSelectOpenMultiple)
            return QFileDialog::getOpenFileNames(owner, QStringLiteral("Choose Images"), QString(), filter);
        const QString file = QFileDialog::getOpenFileName(owner, QStringLiteral("Choose an Image"), QString(), filter);
        // A cancelled dialog returns an empty string, which must become an empty list; a list
        // holding an empty name would count as one chosen file.
        return file.isEmpty() ? QStringList() : QStringList { file };
    }

private:
    DigitalTwinWebHost m_host;
};

// Drops the shared controller when its window closes.
class CloseWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    // The shared pointer is cleared before the window is destroyed, so a show() that follows at
    // once builds a new window instead of raising the dying one. The event is passed on, so the
    // close itself still goes ahead.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close) {
            if (auto* controller = instance().data()) {
                instance() = nullptr;
                controller->deleteLater();
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

DigitalTwinWebWindowController::DigitalTwinWebWindowController(const DigitalTwinWebHost& host)
{
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Manage Your Digital Twin"));
    window->setFixedSize(1100, 800);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    m_webView = new QWebEngineView(window);
    // An off-the-record profile: nothing of the page is kept on disk. A child of the window made
    // after the view, it goes after the view and its page when the window closes.
    auto* profile = new QWebEngineProfile(window);
    m_profile = profile;
    m_webView->setPage(new DigitalTwinPage(host, profile, m_webView));
    layout->addWidget(m_webView);
    // The watcher is a child of the window it watches and is deleted with it.
    window->installEventFilter(new CloseWatcher(window));
    m_window = window;
    m_webView->load(host.pageURL);
}

DigitalTwinWebWindowController::~DigitalTwinWebWindowController() = default;

DigitalTwinWebWindowController* DigitalTwinWebWindowController::shared()
{
    return instance().data();
}

void DigitalTwinWebWindowController::show(const DigitalTwinWebHost& host)
{
    // The window is checked as well as the controller, because m_window turns null when the widget
    // is destroyed.
    if (auto* controller = instance().data(); controller && controller->m_window) {
        controller->m_window->show();
        controller->m_window->raise();
        controller->m_window->activateWindow();
        return;
    }
    auto* controller = new DigitalTwinWebWindowController(host);
    instance() = controller;
    QWidget* window = controller->m_window;
    // Moves the frame's centre to that of the usable screen area: on a 1920x1080 area starting at
    // 0,0, a 1100x800 frame lands at 410,140. Without a primary screen the placement is left to
    // the window system.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void DigitalTwinWebWindowController::close()
{
    auto* controller = instance().data();
    if (!controller)
        return;
    // Cleared first, so nothing run during the teardown can find this controller through shared().
    instance() = nullptr;
    // Off the record, the page keeps nothing on disk; what it holds in memory goes now.
    if (controller->m_profile) {
        controller->m_profile->cookieStore()->deleteAllCookies();
        controller->m_profile->clearHttpCache();
    }
    // The page goes before its profile (the view, made first, is deleted first).
    delete controller->m_window.data();
    // Deleting a widget sends no close event, so CloseWatcher does not run on this path and the
    // controller has to be released here.
    controller->deleteLater();
}

DigitalTwinWebWindowProvider DigitalTwinWebWindowController::provider()
{
    DigitalTwinWebWindowProvider provider;
    // Showing in this process has no failure result, hence the constant true.
    provider.show = [](const DigitalTwinWebHost& host) {
        show(host);
        return true;
    };
    provider.window = []() -> QWidget* {
        auto* controller = shared();
        return controller ? controller->window() : nullptr;
    };
    provider.isOpen = [] { return shared() && shared()->window(); };
    provider.close = [] { close(); };
    return provider;
}

} // namespace kalvo
