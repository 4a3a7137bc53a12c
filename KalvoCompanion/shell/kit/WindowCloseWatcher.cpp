/*
 * Filters a window's close events: it asks a closure first and, if the close may go on, posts the
 * will-close notification before the window itself handles the event. The watcher is a child of
 * the window, so the window's deletion ends it.
 */
#include "WindowCloseWatcher.h"

#include "platform/core/NotificationCenter.h"

#include <QCloseEvent>
#include <QVariant>

namespace kalvo {

WindowCloseWatcher::WindowCloseWatcher(QWidget* window, ShouldClose shouldClose)
    : QObject(window)
    , m_window(window)
    , m_shouldClose(std::move(shouldClose))
{
    window->installEventFilter(this);
}

WindowCloseWatcher* WindowCloseWatcher::install(QWidget* window, ShouldClose shouldClose)
{
    if (!window)
        return nullptr;
    return new WindowCloseWatcher(window, std::move(shouldClose));
}

QWidget* WindowCloseWatcher::windowOf(const QVariantMap& userInfo)
{
    // The window travels as a QObject pointer, the type eventFilter stores; a missing entry gives
    // null.
    return qobject_cast<QWidget*>(userInfo.value(windowKey).value<QObject*>());
}

bool WindowCloseWatcher::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window || event->type() != QEvent::Close)
        return false;
    // The closure may delete the window and this watcher with it, so the code after it relies on a
    // guarded local copy and not on members.
    QPointer<QWidget> window = m_window;
    if (m_shouldClose && !m_shouldClose(window)) {
        // The ignored event tells Qt to keep the window open, and returning true keeps the window
        // from handling it.
        event->ignore();
        return true;
    }
    if (!window)
        return false;
    platform::NotificationCenter::defaultCenter().post(
        windowWillCloseNotification, { { windowKey, QVariant::fromValue<QObject*>(window.data()) } });
    return false;
}

} // namespace kalvo
