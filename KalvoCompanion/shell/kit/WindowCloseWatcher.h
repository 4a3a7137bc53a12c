#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace kalvo {

// Watches one top-level window for closing. A close may be vetoed by shouldClose; every close
// that goes ahead is announced first on the default notification centre as
// windowWillCloseNotification with the window under userInfo "window".
class WindowCloseWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr const char* windowWillCloseNotification = "NSWindowWillCloseNotification";
    static constexpr const char* windowKey = "window";

    using ShouldClose = std::function<bool(QWidget* window)>;

    // Parented to the window, so it lives exactly as long as the window.
    static WindowCloseWatcher* install(QWidget* window, ShouldClose shouldClose = {});
    // The window a will-close notification is about (null when it is gone).
    static QWidget* windowOf(const QVariantMap& userInfo);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowCloseWatcher(QWidget* window, ShouldClose shouldClose);

    QPointer<QWidget> m_window;
    ShouldClose m_shouldClose;
};

} // namespace kalvo
