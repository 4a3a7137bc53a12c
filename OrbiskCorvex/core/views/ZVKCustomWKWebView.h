#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <QPointer>
#include <QWebEngineView>

class QWebEngineProfile;

ZVK_EXPORT extern const char ZVKCustomWKWebViewScrollWheelNotificationKey[];
ZVK_EXPORT extern const char ZVKCustomWKWebViewMouseMovedNotificationKey[];

// A web view on an off-the-record profile that can refuse context menus and keyboard focus,
// and announces wheel and mouse-move events (the page's own widget gets them: they are seen
// through a filter on its focus proxy).
class ZVK_EXPORT ZVKCustomWKWebView : public QWebEngineView {
public:
    explicit ZVKCustomWKWebView(QWidget* parent = nullptr);
    ~ZVKCustomWKWebView() override;

    bool contextMenuEnabled() const { return m_contextMenuEnabled; }
    void setContextMenuEnabled(bool enabled) { m_contextMenuEnabled = enabled; }
    bool shouldAcceptFirstResponder() const { return m_shouldAcceptFirstResponder; }
    void setShouldAcceptFirstResponder(bool accept);
    // Context menus that were about to open and were refused.
    int refusedContextMenusCount() const { return m_refusedContextMenus; }

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void watchFocusProxy();
    // Hands an event the filter holds to the page's widget (through its other filters) at once.
    void deliverToPage(QObject* proxy, QEvent* event);

    QWebEngineProfile* m_profile = nullptr;
    QPointer<QWidget> m_watchedProxy;
    bool m_contextMenuEnabled = false;
    bool m_shouldAcceptFirstResponder = false;
    int m_refusedContextMenus = 0;
    QEvent* m_delivering = nullptr;
};
