/*
 * Delivers named notices to observers inside the process. The centre owns a registry of shared
 * observations, and each token ends its own when it is destroyed. post() picks the matching
 * observations under the registry lock and runs or queues them after releasing it. A lock in each
 * observation makes ending it and delivering to it exclude each other.
 */
#include "ZVKNotificationCenter.h"

namespace zvk_detail {

struct NotificationObservation {
    std::string name;
    const void* sender = nullptr;
    const platform::Executor* executor = nullptr;
    ZVKNotificationCenter::Callback callback;
    // Held while a delivery runs; recursive so that a callback may end its own observation.
    std::recursive_mutex deliveryLock;
    bool active = true;

    // Reads only fields that stay fixed once addObserver() has registered the observation, so it
    // needs no deliveryLock.
    bool matches(const ZVKNotification& notification) const
    {
        return (name.empty() || name == notification.name) && (!sender || sender == notification.sender);
    }

    // `active` is checked under the lock because a call may have been queued or picked before the
    // observation ended; such a late call does nothing.
    void run(const ZVKNotification& notification)
    {
        std::lock_guard lock(deliveryLock);
        if (active)
            callback(notification);
    }
};

struct NotificationRegistry {
    std::mutex lock;
    std::vector<std::shared_ptr<NotificationObservation>> observations;
};

} // namespace zvk_detail

ZVKNotificationToken::ZVKNotificationToken(std::shared_ptr<zvk_detail::NotificationObservation> observation,
    std::weak_ptr<zvk_detail::NotificationRegistry> registry)
    : m_observation(std::move(observation))
    , m_registry(std::move(registry))
{
}

// Ends the observation held so far before taking over the other one. The self check keeps a
// self-assignment from ending it.
ZVKNotificationToken& ZVKNotificationToken::operator=(ZVKNotificationToken&& other) noexcept
{
    if (this != &other) {
        invalidate();
        m_observation = std::move(other.m_observation);
        m_registry = std::move(other.m_registry);
    }
    return *this;
}

ZVKNotificationToken::~ZVKNotificationToken()
{
    invalidate();
}

// Taking deliveryLock waits for a delivery on another thread, so the caller must not hold a lock
// which that callback needs. The registry lock is taken only after deliveryLock is released, so
// the two are not nested here. Calling it again does nothing.
void ZVKNotificationToken::invalidate()
{
    if (!m_observation)
        return;
    {
        std::lock_guard lock(m_observation->deliveryLock);
        m_observation->active = false;
    }
    // The registry is held weakly, so a token may outlive its centre.
    if (auto registry = m_registry.lock()) {
        std::lock_guard lock(registry->lock);
        std::erase(registry->observations, m_observation);
    }
    // When called from inside the callback, the delivery's own reference keeps the observation and
    // its locked mutex alive until run() returns.
    m_observation.reset();
    m_registry.reset();
}

ZVKNotificationCenter::ZVKNotificationCenter()
    : m_registry(std::make_shared<zvk_detail::NotificationRegistry>())
{
}

ZVKNotificationCenter::~ZVKNotificationCenter() = default;

ZVKNotificationCenter& ZVKNotificationCenter::defaultCenter()
{
    // Never destroyed: observers in static objects may end their observations during exit.
    static auto* center = new ZVKNotificationCenter;
    return *center;
}

// The observation lasts only as long as the returned token. The executor is kept as a bare
// pointer, so it must outlive the observation.
ZVKNotificationToken ZVKNotificationCenter::addObserver(
    std::string name, const void* sender, const platform::Executor* executor, Callback callback)
{
    auto observation = std::make_shared<zvk_detail::NotificationObservation>();
    observation->name = std::move(name);
    observation->sender = sender;
    observation->executor = executor;
    observation->callback = std::move(callback);
    {
        std::lock_guard lock(m_registry->lock);
        m_registry->observations.push_back(observation);
    }
    return ZVKNotificationToken(observation, m_registry);
}

void ZVKNotificationCenter::post(std::string name, const void* sender, ZVKDictionary userInfo)
{
    auto notification
        = std::make_shared<const ZVKNotification>(ZVKNotification { std::move(name), sender, std::move(userInfo) });
    // Working from a copy lets callbacks add or end observations and post again without deadlock.
    // An observer added during a post does not hear that notice.
    std::vector<std::shared_ptr<zvk_detail::NotificationObservation>> targets;
    {
        std::lock_guard lock(m_registry->lock);
        for (const auto& observation : m_registry->observations) {
            if (observation->matches(*notification))
                targets.push_back(observation);
        }
    }
    for (const auto& observation : targets) {
        // The queued call shares ownership of the observation and the notice, since it may run
        // after post() has returned.
        if (observation->executor)
            observation->executor->post([observation, notification] { observation->run(*notification); });
        else
            observation->run(*notification);
    }
}
