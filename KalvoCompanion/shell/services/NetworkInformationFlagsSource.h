#pragma once

#include "ReachabilityFlagsSource.h"
#include "platform/core/Logger.h"

#include <QNetworkInformation>
#include <QObject>

#include <atomic>
#include <mutex>

namespace kalvo {

// Reachability flags from QNetworkInformation. Without a usable backend the network counts as
// reachable (logged once). Create on the main thread.
class NetworkInformationFlagsSource : public QObject, public ReachabilityFlagsSource {
    Q_OBJECT

public:
    explicit NetworkInformationFlagsSource(QObject* parent = nullptr);

    std::optional<uint32_t> readFlags(int32_t& errorCode) override;
    int32_t setChangeCallback(ChangeCallback callback) override;

    static uint32_t flagsFor(QNetworkInformation::Reachability reachability);

private:
    void update(QNetworkInformation::Reachability reachability);

    platform::Logger m_logger { "Reachability" };
    std::atomic<uint32_t> m_flags;
    std::mutex m_mutex;
    ChangeCallback m_callback;
};

} // namespace kalvo
