#pragma once

#include "KalvoCompanion/interfaces/MentorViewController.h"
#include "KalvoCompanion/lists/CompanionMenuDataProvider.h"
#include "SessionSocketEnvironment.h"
#include "platform/core/Published.h"
#include "platform/core/Subscription.h"

#include <functional>
#include <memory>

namespace kalvo {

// The companion window's menu model, through which the status-bar menu, the title bar and the
// panel follow the activity and set the user's presence. Shared with them: it may outlive the
// window's controller. Main thread.
class MentorMenuDataProvider : public CompanionMenuDataProvider {
public:
    using Activity = MentorViewController::Activity;

    MentorMenuDataProvider(std::shared_ptr<SessionSocketEnvironment> presence, Activity activity);
    platform::Published<Activity> publishedActivity { Activity::idle };
    // The user picked a presence in the status menu.
    void updateStatus(PresenceStatus status) override;
    UserStatusHandler& userStatusHandler() override;

    platform::Subscription subscribeActivity(std::function<void(Activity)> callback) override;
    Activity activity() const override;

private:
    std::shared_ptr<SessionSocketEnvironment> m_presence;
};

} // namespace kalvo
