/*
 * Reads network reachability from Qt's process-wide QNetworkInformation, loading a backend on
 * construction when there is none yet. Both methods look the instance up again on each call.
 */
#include "NetworkInformationReachability.h"

#include <QNetworkInformation>

namespace kalvo {

NetworkInformationReachability::NetworkInformationReachability()
{
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
}

bool NetworkInformationReachability::isConnectionAvailable()
{
    auto* information = QNetworkInformation::instance();
    if (!information)
        return true;
    return information->reachability() != QNetworkInformation::Reachability::Disconnected;
}

void NetworkInformationReachability::observe(std::function<void(bool reachable)> onChange)
{
    auto* information = QNetworkInformation::instance();
    if (!information || !onChange)
        return;
    // With `this` as context the subscription ends with this object; it reports later changes, not
    // the current state.
    connect(information, &QNetworkInformation::reachabilityChanged, this,
        [onChange](QNetworkInformation::Reachability reachability) {
            onChange(reachability != QNetworkInformation::Reachability::Disconnected);
        });
}

} // namespace kalvo
