#pragma once

#include "KalvoCompanion/calls/IncomingCallController.h"

#include <QObject>
#include <QWidget>

namespace kalvo {

// Hosts the incoming-call panel in a window it is given (and then owns).
class IncomingCallWindowController : public QObject {
public:
    using QObject::QObject;
    ~IncomingCallWindowController() override = default;

    virtual QWidget* window() const = 0;
    // Styles the window: status level, clear background, borderless, dark, with a shadow.
    virtual void configureWindow() = 0;
    // The controller's view becomes the window's content; the controller stays the caller's.
    virtual void setContentViewController(IncomingCallController* controller) = 0;
    virtual void showWindow(QObject* sender = nullptr) = 0;
};

} // namespace kalvo
