/*
 * Sets up a frameless, translucent window, embeds the call panel's view in it and lets the user
 * drag it. Call configureWindow() before showWindow(), because changing window flags hides a
 * visible window. Dragging works through an event filter on both the window and the view.
 */
#include "IncomingCallWindowController.h"

#include <QMouseEvent>
#include <QPalette>
#include <QVBoxLayout>

namespace kalvo {

IncomingCallWindowController::IncomingCallWindowController(QWidget* window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{
}

IncomingCallWindowController::~IncomingCallWindowController()
{
    // Takes the embedded view along; the pointer is null if the window was destroyed earlier.
    delete m_window.data();
}

void IncomingCallWindowController::configureWindow()
{
    if (!m_window)
        return;
    m_window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    m_window->setWindowOpacity(1.0);
    m_window->setWindowTitle(QString());
    QPalette palette = m_window->palette();
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::WindowText, Qt::white);
    m_window->setPalette(palette);
    m_window->installEventFilter(this);
}

void IncomingCallWindowController::setContentViewController(IncomingCallController* controller)
{
    if (!m_window || !controller)
        return;
    QWidget* view = controller->view();
    auto* layout = m_window->layout() ? m_window->layout() : new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the view a child of the window, which from then on deletes it.
    layout->addWidget(view);
    view->installEventFilter(this);
    // The window takes the panel's exact size, with no margin around it.
    m_window->setFixedSize(view->size());
}

void IncomingCallWindowController::showWindow(QObject*)
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
}

bool IncomingCallWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_window || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    // Moving by the background: presses that reach the window or the view itself, not a button.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            dragging = true;
            // Pressing at (1600, 50) with the window at (1544, 25) stores (56, 25); moving to
            // (1500, 60) then puts the window at (1444, 35), keeping the grabbed point under the
            // pointer.
            dragOffset = mouse->globalPosition().toPoint() - m_window->frameGeometry().topLeft();
        }
        break;
    }
    case QEvent::MouseMove:
        if (dragging)
            m_window->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - dragOffset);
        break;
    case QEvent::MouseButtonRelease:
        dragging = false;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kalvo
