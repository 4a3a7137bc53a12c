#pragma once

#include "LoginServices.h"

#include <QObject>

namespace kalvo {

// Reachability from QNetworkInformation; unknown counts as reachable.
class NetworkInformationReachability : public QObject, public LoginReachability {
    Q_OBJECT

public:
    NetworkInformationReachability();
    bool isConnectionAvailable() override;
    void observe(std::function<void(bool reachable)> onChange) override;
};

} // namespace kalvo
