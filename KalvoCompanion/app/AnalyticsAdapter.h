#pragma once

#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/account/identity/LoginServices.h"

namespace kalvo {

class AnalyticsManager;

// The analytics manager as the backend clients and the login see it.
class AnalyticsAdapter : public AnalyticsTracking, public LoginAnalytics {
public:
    explicit AnalyticsAdapter(AnalyticsManager& manager);

    void track(const QString& event, const QVariantMap& properties) override;
    void setUserProperty(const QString& name, const QVariant& value) override;

    void recordSignedInUser(const std::optional<AISSDKUserInfo>& user) override;
    void resetIdentity() override;

private:
    AnalyticsManager& m_manager;
};

} // namespace kalvo
