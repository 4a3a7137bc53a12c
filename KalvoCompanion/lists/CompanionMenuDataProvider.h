#pragma once

#include "KalvoCompanion/calls/SignallingMessages.h"
#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "platform/core/Subscription.h"

#include <functional>

namespace kalvo {

class UserStatusHandler;

// The companion window's menu model (`MentorViewController.MentorMenuDataProvider`) as the
// status-bar menu, the companion menu and the application delegate follow it.
class CompanionMenuDataProvider {
public:
    using Activity = MentorViewController::Activity;

    virtual ~CompanionMenuDataProvider() = default;
    // Delivers the current activity, then each change, on the main thread.
    [[nodiscard]] virtual platform::Subscription subscribeActivity(std::function<void(Activity)> callback) = 0;
    virtual Activity activity() const = 0;
    // The presence handler of the moment.
    virtual UserStatusHandler& userStatusHandler() = 0;
    // Assigns the status to the handler, which publishes it.
    virtual void updateStatus(signalling::UserStatus status) = 0;
};

} // namespace kalvo
