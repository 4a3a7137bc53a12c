#include "DigitalTwinWebWindowController.h"

#include "CompanionMenuView.h"
#include "DigitalTwinNavigation.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kalvo {

namespace {

QPointer<DigitalTwinWebWindowController>& instance()
{
    static QPointer<DigitalTwinWebWindowController> controller;
    return controller;
}

void detach(QCoro::Task<> task)
{
    [[maybe_unused]] auto detached = std::move(task);
}

QCoro::Task<> runDeepLink(QString url)
{
    auto handling = DigitalTwinNavigation::handleDeepLink(url, [](std::vector<MentorAPIManaging::DeepLink> links) {
        return MentorAPIManager::shared().handleDeepLinks(std::move(links));
    });
    const bool close = co_await std::move(handling);
    if (close) {
        if (auto* controller = DigitalTwinWebWindowController::shared(); controller && controller->window())
            controller->window()->close();
    }
}

class DigitalTwinPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        (void)isMainFrame;
        switch (DigitalTwinNavigation::decide(url, true)) {
        case DigitalTwinNavigation::Decision::allow:
            return true;
        case DigitalTwinNavigation::Decision::handleDeepLink:
            detach(runDeepLink(url.toString(QUrl::FullyEncoded)));
            return false;
        case DigitalTwinNavigation::Decision::openExternally:
            QDesktopServices::openUrl(url);
            return false;
        case DigitalTwinNavigation::Decision::cancel:
            return false;
        }
        return false;
    }

    // A link asking for a new window: its first navigation goes to the browser instead.
    QWebEnginePage* createWindow(WebWindowType) override
    {
        auto* page = new QWebEnginePage(profile(), this);
        connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
            if (DigitalTwinNavigation::decide(url, false) == DigitalTwinNavigation::Decision::openExternally)
                QDesktopServices::openUrl(url);
            page->deleteLater();
        });
        return page;
    }

    QStringList chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) override
    {
        const QString filter = QStringLiteral("Images (*.png *.jpg *.jpeg)");
        if (mode == FileSelectionMode::FileSelectOpenMultiple)
            return QFileDialog::getOpenFileNames(nullptr, QString(), QString(), filter);
        const QString file = QFileDialog::getOpenFileName(nullptr, QString(), QString(), filter);
        return file.isEmpty() ? QStringList() : QStringList { file };
    }
};

// Drops the shared controller when its window closes.
class CloseWatcher : public QObject {
public:
    using QObject::QObject;

protected:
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

DigitalTwinWebWindowController::DigitalTwinWebWindowController()
{
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Manage Your Digital Twin"));
    window->setFixedSize(1100, 800);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    m_webView = new QWebEngineView(window);
    // An off-the-record profile: nothing of the page is kept on disk.
    auto* profile = new QWebEngineProfile(m_webView);
    m_webView->setPage(new DigitalTwinPage(profile, m_webView));
    layout->addWidget(m_webView);
    window->installEventFilter(new CloseWatcher(window));
    m_window = window;
    m_webView->load(DigitalTwinNavigation::pageURL());
}

DigitalTwinWebWindowController::~DigitalTwinWebWindowController() = default;

DigitalTwinWebWindowController* DigitalTwinWebWindowController::shared()
{
    return instance().data();
}

void DigitalTwinWebWindowController::show()
{
    if (auto* controller = instance().data(); controller && controller->m_window) {
        controller->m_window->show();
        controller->m_window->raise();
        controller->m_window->activateWindow();
        return;
    }
    auto* controller = new DigitalTwinWebWindowController;
    instance() = controller;
    controller->m_window->show();
    controller->m_window->raise();
    controller->m_window->activateWindow();
}

void DigitalTwinWebWindowController::registerWithMenu()
{
    CompanionMenuActions::digitalTwinWindow() = [] { show(); };
}

} // namespace kalvo
