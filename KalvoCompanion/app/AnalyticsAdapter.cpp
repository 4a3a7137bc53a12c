/*
 * Passes events, user properties and sign-in changes from the backend clients and the login on to
 * the analytics manager, turning Qt variants into the value types its client takes. It keeps no
 * state beyond a reference to the manager, which must outlive it.
 */
#include "AnalyticsAdapter.h"

#include "KalvoCompanion/shell/services/AnalyticsManager.h"

namespace kalvo {

namespace {

// Texts, whole numbers and booleans go out as they are; anything else as its text.
AnalyticsManager::PropertyValue propertyValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return qint64(value.toLongLong());
    default:
        return value.toString();
    }
}

} // namespace

AnalyticsAdapter::AnalyticsAdapter(AnalyticsManager& manager)
    : m_manager(manager)
{
}

void AnalyticsAdapter::track(const QString& event, const QVariantMap& properties)
{
    // An event without properties is sent with no list at all, not with an empty one.
    std::optional<AnalyticsManager::Properties> values;
    if (!properties.isEmpty()) {
        values.emplace();
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            values->emplace_back(it.key(), propertyValue(it.value()));
    }
    m_manager.analyticsClient().track(event, values);
}

void AnalyticsAdapter::setUserProperty(const QString& name, const QVariant& value)
{
    // An invalid or null value goes out as nullopt; propertyValue would turn it into an empty text
    // or a zero.
    if (!value.isValid() || value.isNull())
        m_manager.analyticsClient().identify(name, std::nullopt);
    else
        m_manager.analyticsClient().identify(name, propertyValue(value));
}

void AnalyticsAdapter::recordSignedInUser(const std::optional<AISSDKUserInfo>& user)
{
    if (!user) {
        m_manager.handleSignInCompleted(std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    m_manager.handleSignInCompleted(user->id, user->idp, user->email);
}

void AnalyticsAdapter::resetIdentity()
{
    m_manager.handleSignOut();
}

} // namespace kalvo
