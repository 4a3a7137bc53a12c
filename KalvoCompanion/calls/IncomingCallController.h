#pragma once

#include "KalvoCompanion/calls/WebRTCSocketClient.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <optional>

namespace kalvo {

// The incoming-call panel's view controller (loaded from the nib "IncomingCallController").
class IncomingCallController : public QObject {
public:
    enum class Result { accept, decline, timeout, declinedByRemote };
    using ResolveCallHandler = std::function<void(Result result)>;

    using QObject::QObject;
    ~IncomingCallController() override = default;

    virtual QWidget* view() const = 0;
    // Fills the panel's title, subtitle and avatar from userInfo.
    virtual void updateCallerViews() = 0;
    // Places the panel beyond the right edge of the main screen and animates it in.
    virtual void slideInWindow() = 0;

    std::optional<WebRTCSocketClient::User> userInfo;
    ResolveCallHandler resolveCallHandler;
};

} // namespace kalvo
