#include "NetworkInformationFlagsSource.h"

namespace kalvo {

namespace {

QNetworkInformation* loadBackend(const platform::Logger& logger)
{
    static const bool loaded = [&] {
        // The default on Linux is NetworkManager only; GLib's monitor serves where it is missing.
        if (QNetworkInformation::instance() || QNetworkInformation::loadDefaultBackend()
            || QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            return true;
        logger.logInfo(QStringLiteral("no network information backend available: the network counts as reachable"));
        return false;
    }();
    return loaded ? QNetworkInformation::instance() : nullptr;
}

} // namespace

NetworkInformationFlagsSource::NetworkInformationFlagsSource(QObject* parent)
    : QObject(parent)
    , m_flags(ReachabilityFlag::reachable)
{
    if (auto* information = loadBackend(m_logger)) {
        m_flags = flagsFor(information->reachability());
        connect(information, &QNetworkInformation::reachabilityChanged, this, &NetworkInformationFlagsSource::update);
    }
}

uint32_t NetworkInformationFlagsSource::flagsFor(QNetworkInformation::Reachability reachability)
{
    using R = QNetworkInformation::Reachability;
    switch (reachability) {
    case R::Disconnected:
        return 0;
    case R::Local:
        // Link up but no route out: a connection would first have to be made.
        return ReachabilityFlag::connectionRequired;
    case R::Site:
    case R::Online:
        return ReachabilityFlag::reachable;
    case R::Unknown:
        break;
    }
    // A backend that cannot tell must not lock the user out.
    return ReachabilityFlag::reachable;
}

std::optional<uint32_t> NetworkInformationFlagsSource::readFlags(int32_t& errorCode)
{
    errorCode = 0;
    return m_flags.load();
}

int32_t NetworkInformationFlagsSource::setChangeCallback(ChangeCallback callback)
{
    std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
    return 0;
}

void NetworkInformationFlagsSource::update(QNetworkInformation::Reachability reachability)
{
    const uint32_t flags = flagsFor(reachability);
    m_flags = flags;
    ChangeCallback callback;
    {
        std::lock_guard lock(m_mutex);
        callback = m_callback;
    }
    if (callback)
        callback(flags);
}

} // namespace kalvo
