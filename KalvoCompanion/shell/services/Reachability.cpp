/*
 * Tracks network reachability from a flags source and tells listeners when the flags change.
 * startMonitoring() installs a callback on the source and then reads the flags once on the serial
 * queue; later changes are posted to that queue as well. Both paths end in storeFlags(), which
 * drops repeats and hands a real change to the delivery step, run in place or posted to the
 * notification object. Pending work holds the weakifier instead of the monitor, and the destructor
 * clears it on the queue.
 */
#include "Reachability.h"

#include "NetworkInformationFlagsSource.h"
#include "ReachabilityWeakifier.h"

#include <QMetaObject>

namespace kalvo {

namespace {

// Runs `work` on the monitor's queue and hands back what it threw there.
template <class Work> void runOnQueue(const platform::SerialQueue& queue, Work&& work)
{
    // The error travels back as a value so that it can be thrown again on the calling thread,
    // where the caller can catch it.
    std::optional<ReachabilityError> failure = queue.runSync([&]() -> std::optional<ReachabilityError> {
        try {
            work();
        } catch (const ReachabilityError& error) {
            return error;
        }
        return std::nullopt;
    });
    if (failure)
        throw *failure;
}

} // namespace

Reachability::Reachability(std::shared_ptr<ReachabilityFlagsSource> source, QObject* notificationQueue)
    : m_source(std::move(source))
    , m_notificationQueue(notificationQueue)
    , m_hasNotificationQueue(notificationQueue != nullptr)
    , m_weakifier(std::make_shared<ReachabilityWeakifier>(this))
{
    if (!m_source)
        m_source = std::make_shared<NetworkInformationFlagsSource>();
}

Reachability::~Reachability()
{
    stopMonitoring();
    // Waits for a delivery running on the queue; later ones find the monitor gone.
    m_queue.runSync([weakifier = m_weakifier] { weakifier->clear(); });
}

QString Reachability::description(Connection connection)
{
    switch (connection) {
    case Connection::none:
        return QStringLiteral("unavailable");
    case Connection::unavailable:
        return QStringLiteral("No Connection");
    case Connection::wifi:
        return QStringLiteral("WiFi");
    case Connection::cellular:
        return QStringLiteral("Cellular");
    }
    return {};
}

Reachability::Connection Reachability::connectionFromFlags(std::optional<uint32_t> flags)
{
    using namespace ReachabilityFlag;
    // Flags that were never read count as unavailable, and without the reachable bit the other
    // bits do not matter.
    if (!flags || !(*flags & reachable))
        return Connection::unavailable;
    // Must come before the connectionRequired test. Reachable with connectionRequired (0x6) is
    // unavailable; connectionOnDemand added (0x26) makes it wifi, and interventionRequired on top
    // (0x36) makes it unavailable again.
    if ((*flags & (connectionOnTraffic | connectionOnDemand)) && !(*flags & interventionRequired))
        return Connection::wifi;
    if (*flags & connectionRequired)
        return Connection::unavailable;
    return Connection::wifi;
}

QString Reachability::flagsDescription(uint32_t flags)
{
    using namespace ReachabilityFlag;
    // Each flag has a fixed column, with '-' where it is not set: 0x2 gives "-R -------" and 0x6
    // gives "-R c------".
    auto letter = [flags](uint32_t flag, char c) { return QChar::fromLatin1((flags & flag) ? c : '-'); };
    QString text;
    text += QLatin1Char('-');
    text += letter(reachable, 'R');
    text += QLatin1Char(' ');
    text += letter(connectionRequired, 'c');
    text += letter(transientConnection, 't');
    text += letter(interventionRequired, 'i');
    text += letter(connectionOnTraffic, 'C');
    text += letter(connectionOnDemand, 'D');
    text += letter(isLocalAddress, 'l');
    text += letter(isDirect, 'd');
    return text;
}

std::optional<uint32_t> Reachability::flags() const
{
    std::lock_guard lock(m_flagsMutex);
    return m_flags;
}

QString Reachability::description() const
{
    const auto current = flags();
    return current ? flagsDescription(*current) : QStringLiteral("unavailable flags");
}

Reachability::Connection Reachability::connection()
{
    // A failed read is swallowed, leaving the flags empty and the answer unavailable.
    // deliverChange() may call this on the queue itself, where a refresh would wait for its own
    // queue; flags are already stored by then, so this branch is not entered.
    if (!flags()) {
        try {
            refreshFlags();
        } catch (const ReachabilityError&) {
        }
    }
    return connectionFromFlags(flags());
}

void Reachability::startMonitoring()
{
    if (m_notifierRunning)
        return;
    std::weak_ptr<ReachabilityWeakifier> weak = m_weakifier;
    const platform::SerialQueue* queue = &m_queue;
    const int32_t code = m_source->setChangeCallback([weak, queue](uint32_t flags) {
        auto weakifier = weak.lock();
        if (!weakifier)
            return;
        queue->post([weakifier, flags] {
            // Tested on the queue, so a change posted before stopMonitoring() but run after it is
            // dropped.
            if (auto* self = weakifier->reachability(); self && self->notifierRunning())
                self->storeFlags(flags);
        });
    });
    if (code != 0) {
        stopMonitoring();
        throw ReachabilityError(ReachabilityError::Kind::unableToSetCallback, code);
    }
    // A failed read removes the callback before it throws, so the running flag below is set only
    // after a success.
    runOnQueue(m_queue, [this] { readFlagsOnQueue(); });
    m_notifierRunning = true;
}

void Reachability::stopMonitoring()
{
    m_source->setChangeCallback(nullptr);
    m_notifierRunning = false;
}

void Reachability::refreshFlags()
{
    runOnQueue(m_queue, [this] { readFlagsOnQueue(); });
}

void Reachability::readFlagsOnQueue()
{
    int32_t code = 0;
    const auto read = m_source->readFlags(code);
    if (!read) {
        stopMonitoring();
        throw ReachabilityError(ReachabilityError::Kind::unableToGetFlags, code);
    }
    storeFlags(*read);
}

void Reachability::storeFlags(uint32_t flags)
{
    {
        std::lock_guard lock(m_flagsMutex);
        // The first read differs from the empty optional and therefore notifies even for 0. Later
        // the raw bits decide, so a change from 0x2 to 0x20002 notifies although both mean wifi.
        if (m_flags == flags)
            return;
        m_flags = flags;
    }
    // Called with the lock released, because the delivery may run right here and flags() takes the
    // same mutex.
    notifyReachabilityChanged();
}

void Reachability::notifyReachabilityChanged()
{
    std::weak_ptr<ReachabilityWeakifier> weak = m_weakifier;
    auto step = [weak] {
        if (auto weakifier = weak.lock()) {
            if (auto* self = weakifier->reachability())
                self->deliverChange();
        }
    };
    // The bool remembers that an object was given. The QPointer turns null once that object is
    // destroyed, and the change is then dropped instead of being delivered on the queue.
    if (!m_hasNotificationQueue) {
        step();
        return;
    }
    if (m_notificationQueue)
        QMetaObject::invokeMethod(m_notificationQueue, step, Qt::QueuedConnection);
}

void Reachability::deliverChange()
{
    // Uses the flags as they stand now, so a delayed delivery reports the latest state and not the
    // one that caused it.
    if (connection() != Connection::unavailable) {
        if (whenReachable)
            whenReachable(*this);
    } else if (whenUnreachable) {
        whenUnreachable(*this);
    }
    if (notificationCenter)
        notificationCenter->post(changedNotification);
}

} // namespace kalvo
