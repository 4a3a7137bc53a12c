/*
 * Owns one window, centres it on a screen when it is shown, and tells a close made through close()
 * from one that comes from elsewhere. setWindow installs a close filter whose closure leads back
 * to windowShouldClose, unless m_closingByProgram is set. showWindow and show both go through
 * placeOnPreferredScreen before they make the window visible.
 */
#include "RBWindowController.h"

#include "WindowCloseWatcher.h"
#include "WindowPlacement.h"

#include <QScreen>

namespace kalvo {

RBWindowController::RBWindowController(QWidget* window, QObject* parent)
    : QObject(parent)
{
    setWindow(window);
}

RBWindowController::~RBWindowController()
{
    delete m_window.data();
}

void RBWindowController::setWindow(QWidget* window)
{
    // Setting the current window again has to stop here, since the delete below would destroy it.
    if (m_window == window)
        return;
    delete m_window.data();
    m_window = window;
    if (!window)
        return;
    // The guarded pointer reads null once the controller is gone, and the closure then lets the
    // close go ahead.
    QPointer<RBWindowController> self = this;
    WindowCloseWatcher::install(window, [self](QWidget* closing) {
        // Only the user's close is asked about; the program closing the window always closes it.
        return !self || self->m_closingByProgram || self->windowShouldClose(closing);
    });
}

void RBWindowController::centerWindow(QScreen* screen)
{
    if (!m_window)
        return;
    if (!screen)
        screen = m_window->screen();
    if (!screen)
        screen = mainScreen();
    if (!screen)
        return;
    // The frame geometry includes the title bar, as move() does for a window, so the whole frame
    // is centred.
    const QRect frame = m_window->frameGeometry();
    m_window->move(centeredOrigin(screen->availableGeometry(), frame.size()));
}

bool RBWindowController::windowShouldClose(QWidget*)
{
    if (!onShouldClose)
        return true;
    // Copy: the handler may replace itself while it runs.
    auto handler = onShouldClose;
    return handler(*this);
}

void RBWindowController::placeOnPreferredScreen()
{
    if (!m_window)
        return;
    if (QScreen* target = placementTarget(prefersCurrentScreen(), m_window->screen(), mainScreen()))
        centerWindow(target);
}

void RBWindowController::showWindow(QObject*)
{
    placeOnPreferredScreen();
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void RBWindowController::show(QObject*)
{
    placeOnPreferredScreen();
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
}

void RBWindowController::hide(QObject*)
{
    if (m_window)
        m_window->hide();
}

void RBWindowController::close()
{
    if (!m_window)
        return;
    // Handlers run by the close may delete this controller, so the flag is reset only if it still
    // exists.
    QPointer<RBWindowController> self = this;
    m_closingByProgram = true;
    m_window->close();
    if (self)
        m_closingByProgram = false;
}

} // namespace kalvo
