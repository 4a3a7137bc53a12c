#include "CompanionWindow.h"

#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/UserDefaultsHandler.h"
#include "KalvoCompanion/window/views/WindowGeometry.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace kalvo {

CompanionWindow::CompanionWindow(QWidget* parent)
    : MentorWindow(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
}

CompanionWindow::~CompanionWindow()
{
    setIgnoresEvents(false);
    // Where the user left the window is where it opens next time.
    storeLastPosition(QPointF(pos()));
}

namespace {

std::optional<windowgeometry::MainScreen> mainScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return windowgeometry::MainScreen { QRectF(screen->geometry()), QRectF(screen->availableGeometry()) };
}

} // namespace

std::optional<QPointF> CompanionWindow::lastPosition()
{
    return windowgeometry::lastPositionFromStored(
        UserDefaultsHandler::shared().circularWindowLastPosition.wrappedValue());
}

void CompanionWindow::storeLastPosition(const QPointF& origin)
{
    UserDefaultsHandler::shared().circularWindowLastPosition.setWrappedValue(
        windowgeometry::storedLastPosition(origin));
}

void CompanionWindow::placeAtStart()
{
    const QSizeF size(compactSide, compactSide);
    // Screen rectangles here are Qt's (y down); centring and clamping read the same either way.
    const QPointF origin = windowgeometry::placementOrigin(lastPosition(), size, mainScreen());
    setGeometry(QRect(origin.toPoint(), size.toSize()));
}

QWidget* CompanionWindow::alertWindow()
{
    if (!m_alertWindow) {
        // Invisible itself: it only anchors the sheet to the companion window.
        auto* host = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint);
        host->setAttribute(Qt::WA_TranslucentBackground);
        host->setAttribute(Qt::WA_TransparentForMouseEvents);
        host->setWindowOpacity(0.0);
        m_alertWindow = host;
    }
    m_alertWindow->setGeometry(geometry());
    return m_alertWindow;
}

void CompanionWindow::setIgnoresEvents(bool ignoresEvents)
{
    if (ignoresEvents == m_ignoresEvents)
        return;
    m_ignoresEvents = ignoresEvents;
    if (ignoresEvents)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool CompanionWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == this)
            return true;
        break;
    }
    default:
        break;
    }
    return MentorWindow::eventFilter(watched, event);
}

void CompanionWindow::installAlertHosting()
{
    Alert::setSheetHostResolver([](QWidget* window) -> Alert::SheetHost {
        auto* companion = dynamic_cast<MentorWindow*>(window);
        if (!companion)
            return { window, {} };
        QPointer<MentorWindow> guarded = companion;
        companion->setIgnoresEvents(true);
        return { companion->alertWindow(), [guarded] {
                    if (guarded)
                        guarded->setIgnoresEvents(false);
                } };
    });
}

} // namespace kalvo
