/*
 * Shows web pages and filters the input meant for the page's inner widget. That widget, the view's
 * focus proxy, receives the events, so watchFocusProxy() puts this view's filter on it and event()
 * looks again when children arrive. The filter swallows menu and focus events that are turned off.
 * It hands wheel and move events to the page itself, through deliverToPage(), before posting their
 * notifications.
 */
#include "OrbiskCorvex/core/views/ZVKCustomWKWebView.h"

#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>

// Both notifications are posted with the view as their object; the mouse-move one also carries a
// "location" string.
const char ZVKCustomWKWebViewScrollWheelNotificationKey[] = "ZVKCustomWKWebViewScrollWheelNotificationKey";
const char ZVKCustomWKWebViewMouseMovedNotificationKey[] = "ZVKCustomWKWebViewMouseMovedNotificationKey";

ZVKCustomWKWebView::ZVKCustomWKWebView(QWidget* parent)
    : QWebEngineView(parent)
{
    // No storage name: an off-the-record profile, nothing written to disk.
    m_profile = new QWebEngineProfile(this);
    setPage(new QWebEnginePage(m_profile, this));
    setMouseTracking(true);
    setShouldAcceptFirstResponder(false);
    watchFocusProxy();
}

ZVKCustomWKWebView::~ZVKCustomWKWebView()
{
    // The page goes before its profile.
    delete page();
}

void ZVKCustomWKWebView::setShouldAcceptFirstResponder(bool accept)
{
    m_shouldAcceptFirstResponder = accept;
    setFocusPolicy(accept ? Qt::StrongFocus : Qt::NoFocus);
    // The proxy is a widget with a focus policy of its own, so the view's setting has to be
    // repeated on it.
    if (QWidget* proxy = focusProxy())
        proxy->setFocusPolicy(accept ? Qt::StrongFocus : Qt::NoFocus);
}

void ZVKCustomWKWebView::watchFocusProxy()
{
    QWidget* proxy = focusProxy();
    if (!proxy || proxy == m_watchedProxy)
        return;
    // Remembered so the filter is installed once per proxy. A new proxy doesn't inherit mouse
    // tracking or the focus policy, so both are applied to it here.
    m_watchedProxy = proxy;
    proxy->installEventFilter(this);
    proxy->setMouseTracking(true);
    proxy->setFocusPolicy(m_shouldAcceptFirstResponder ? Qt::StrongFocus : Qt::NoFocus);
}

bool ZVKCustomWKWebView::event(QEvent* event)
{
    // The engine can add its widget after the constructor has run, so each new child is a reason
    // to look for a proxy again.
    if (event->type() == QEvent::ChildPolished || event->type() == QEvent::ChildAdded)
        watchFocusProxy();
    return QWebEngineView::event(event);
}

void ZVKCustomWKWebView::contextMenuEvent(QContextMenuEvent* event)
{
    // Catches menu events that reach the view itself; those stopped at the proxy are counted in
    // the filter.
    if (!m_contextMenuEnabled) {
        ++m_refusedContextMenus;
        event->accept();
        return;
    }
    QWebEngineView::contextMenuEvent(event);
}

void ZVKCustomWKWebView::deliverToPage(QObject* proxy, QEvent* event)
{
    // Sending runs the proxy's filters again, this one included. Without the mark the filter would
    // deliver the same event over and over.
    m_delivering = event;
    QCoreApplication::sendEvent(proxy, event);
    m_delivering = nullptr;
    // Delivered (and passed to the parents) already: the outer delivery stops here.
    event->accept();
}

bool ZVKCustomWKWebView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watchedProxy && event != m_delivering) {
        switch (event->type()) {
        case QEvent::ContextMenu:
            if (!m_contextMenuEnabled) {
                ++m_refusedContextMenus;
                return true;
            }
            break;
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Right clicks and control-clicks open no menu while menus are off.
            if (!m_contextMenuEnabled
                && (mouse->button() == Qt::RightButton || mouse->modifiers().testFlag(Qt::ControlModifier)))
                return true;
            break;
        }
        case QEvent::FocusIn:
            if (!m_shouldAcceptFirstResponder) {
                // The NoFocus policy keeps clicks and the Tab key from giving focus, but not a
                // setFocus() call, so focus gained that way is dropped here.
                m_watchedProxy->clearFocus();
                return true;
            }
            break;
        // The page handles wheel turns and moves first; observers hear of them after.
        case QEvent::Wheel:
            deliverToPage(watched, event);
            ZVKNotificationCenter::defaultCenter().post(ZVKCustomWKWebViewScrollWheelNotificationKey, this);
            return true;
        case QEvent::MouseMove: {
            // Read before the page handles the event, and in the proxy's coordinates, not the
            // screen's.
            const QPointF location = static_cast<QMouseEvent*>(event)->position();
            deliverToPage(watched, event);
            ZVKDictionary info;
            info.set("location", ZVKStringFromPoint({ location.x(), location.y() }));
            ZVKNotificationCenter::defaultCenter().post(ZVKCustomWKWebViewMouseMovedNotificationKey, this, info);
            return true;
        }
        default:
            break;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}
