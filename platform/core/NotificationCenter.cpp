/*
 * Delivers named notifications to observers on the main thread. The observers live in a shared
 * state that queued deliveries keep alive and subscriptions refer to weakly, so both may outlast
 * the center. Observers are matched at delivery, not at post().
 */
#include "NotificationCenter.h"

#include "MainThread.h"

#include <vector>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

Subscription NotificationCenter::addObserver(const QString& name, Observer observer)
{
    auto entry
        = std::make_shared<Entry>(Entry { name, std::move(observer), std::make_shared<std::atomic<bool>>(true) });
    uint64_t id;
    {
        std::lock_guard lock(m_state->mutex);
        id = m_state->nextId++;
        m_state->entries.emplace(id, entry);
    }
    std::weak_ptr<State> weak = m_state;
    return Subscription([weak, id, alive = entry->alive] {
        // Cleared before the entry is erased, so a delivery that has already copied the entry
        // skips this observer.
        alive->store(false);
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->entries.erase(id);
        }
    });
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    Notification notification { name, userInfo };
    runOnMainThread([state = m_state, notification] { deliver(state, notification); });
}

void NotificationCenter::deliver(const std::shared_ptr<State>& state, const Notification& notification)
{
    // Copied out so that observers run without the mutex held and may subscribe, unsubscribe or
    // post themselves.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& [id, entry] : state->entries) {
            if (entry->name == notification.name)
                matching.push_back(entry);
        }
    }
    for (const auto& entry : matching) {
        if (entry->alive->load())
            entry->observer(notification);
    }
}

} // namespace platform
