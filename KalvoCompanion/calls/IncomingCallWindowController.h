#pragma once

#include "KalvoCompanion/calls/IncomingCallController.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace kalvo {

// Owns the incoming-call panel's window: borderless, above other windows, dark, with a clear
// background around the panel's rounded view, and movable by dragging anywhere on it.
class IncomingCallWindowController : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `window`.
    explicit IncomingCallWindowController(QWidget* window = nullptr, QObject* parent = nullptr);
    ~IncomingCallWindowController() override;

    virtual QWidget* window() const { return m_window; }
    virtual void configureWindow();
    // The controller's view becomes the window's content; the controller stays the caller's.
    virtual void setContentViewController(IncomingCallController* controller);
    virtual void showWindow(QObject* sender = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
    QPoint dragOffset;
    bool dragging = false;
};

} // namespace kalvo
