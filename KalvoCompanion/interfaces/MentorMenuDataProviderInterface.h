#pragma once

#include "MentorViewController.h"
#include "platform/core/Subscription.h"

#include <functional>

namespace kalvo {

// The companion window's menu model (`MentorViewController.MentorMenuDataProvider`) as the
// application delegate follows it.
class MentorMenuDataProviderInterface {
public:
    using Activity = MentorViewController::Activity;

    virtual ~MentorMenuDataProviderInterface() = default;
    // Delivers the current activity, then each change, on the main thread.
    [[nodiscard]] virtual platform::Subscription subscribeActivity(std::function<void(Activity)> callback) = 0;
    virtual Activity activity() const = 0;
};

} // namespace kalvo
