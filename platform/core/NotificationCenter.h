#pragma once

#include "Subscription.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

struct Notification {
    QString name;
    QVariantMap userInfo;
};

// In-process named notifications. Observers run on the main thread: at once when posted there,
// otherwise from the main event loop in posting order.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Dropping the subscription removes the observer.
    [[nodiscard]] Subscription addObserver(const QString& name, Observer observer);
    void post(const QString& name, const QVariantMap& userInfo = {});

private:
    struct Entry {
        QString name;
        Observer observer;
        std::shared_ptr<std::atomic<bool>> alive;
    };
    struct State {
        std::mutex mutex;
        uint64_t nextId = 1;
        std::map<uint64_t, std::shared_ptr<Entry>> entries;
    };
    static void deliver(const std::shared_ptr<State>& state, const Notification& notification);

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace platform
