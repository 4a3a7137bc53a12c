#pragma once

#include "ReachabilityError.h"
#include "ReachabilityFlagsSource.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SerialQueue.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvo {

class ReachabilityWeakifier;

// Watches whether the machine can reach the network and reports changes through two optional
// callbacks and the notification "reachabilityChanged". Flags are read, and changes received,
// on the monitor's own serial queue; callbacks and notifications run on `notificationQueue`'s
// thread when one is given, else on that queue.
class Reachability {
public:
    enum class Connection { none, unavailable, wifi, cellular };
    using Callback = std::function<void(Reachability&)>;

    static inline const QString changedNotification = QStringLiteral("reachabilityChanged");
    // The address whose reachability is watched.
    static inline const QString watchedAddress = QStringLiteral("0.0.0.0");

    // Without a source the flags come from QNetworkInformation (then construct on the main thread).
    explicit Reachability(
        std::shared_ptr<ReachabilityFlagsSource> source = nullptr, QObject* notificationQueue = nullptr);
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    Callback whenReachable;
    Callback whenUnreachable;
    platform::NotificationCenter* notificationCenter = &platform::NotificationCenter::defaultCenter();

    // Throws ReachabilityError; must not be called from the monitor's queue.
    void startMonitoring();
    void stopMonitoring();
    // Throws ReachabilityError (and stops monitoring) when the flags cannot be read.
    void refreshFlags();

    Connection connection();
    // The flags as text, or "unavailable flags" before the first read.
    QString description() const;
    std::optional<uint32_t> flags() const;
    bool notifierRunning() const { return m_notifierRunning.load(); }
    const platform::SerialQueue& reachabilitySerialQueue() const { return m_queue; }

    static QString description(Connection connection);
    static Connection connectionFromFlags(std::optional<uint32_t> flags);
    static QString flagsDescription(uint32_t flags);

private:
    void readFlagsOnQueue();
    void storeFlags(uint32_t flags);
    void notifyReachabilityChanged();
    void deliverChange();

    std::shared_ptr<ReachabilityFlagsSource> m_source;
    QPointer<QObject> m_notificationQueue;
    bool m_hasNotificationQueue;
    std::atomic<bool> m_notifierRunning { false };
    mutable std::mutex m_flagsMutex;
    std::optional<uint32_t> m_flags;
    std::shared_ptr<ReachabilityWeakifier> m_weakifier;
    platform::SerialQueue m_queue { "com.orbisk.ReachabilityQueue" };
};

} // namespace kalvo
