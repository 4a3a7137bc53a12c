/*
 * Passes the presence the user picks on to the session socket environment and publishes the
 * companion's activity, which callers can read at once or follow through a subscription.
 */
#include "MentorMenuDataProvider.h"

#include "KalvoCompanion/calls/UserStatusHandler.h"

namespace kalvo {

MentorMenuDataProvider::MentorMenuDataProvider(std::shared_ptr<SessionSocketEnvironment> presence, Activity initial)
    : m_presence(std::move(presence))
{
    // Replaces the idle default before anyone can subscribe, so the first subscriber already finds
    // the initial activity.
    publishedActivity = initial;
}

void MentorMenuDataProvider::updateStatus(PresenceStatus status)
{
    m_presence->setOwnStatus(status);
}

UserStatusHandler& MentorMenuDataProvider::userStatusHandler()
{
    return UserStatusHandler::shared();
}

platform::Subscription MentorMenuDataProvider::subscribeActivity(std::function<void(Activity)> callback)
{
    return publishedActivity.subscribe([callback = std::move(callback)](const Activity& value) { callback(value); });
}

MentorMenuDataProvider::Activity MentorMenuDataProvider::activity() const
{
    return publishedActivity.value();
}

} // namespace kalvo
