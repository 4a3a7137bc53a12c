/*
 * Ties each published setting to its saved value in both directions. Construction reads the saved
 * values, with a default for an absent one, and passes them through set(), which announces the
 * change, publishes the value and then saves it. The two idle settings go straight to the store
 * under the keys below, while the view settings go through UserDefaultsHandler.
 */
#include "SettingsManager.h"

namespace kalvo {

namespace {
const QString kIdleTimeoutKey = QStringLiteral("idleTimeout");
const QString kIdleTimerEnabledKey = QStringLiteral("idleTimerEnabled");
} // namespace

SettingsManager& SettingsManager::shared()
{
    // Allocated once and not deleted, so code that runs during static destruction can still use
    // it.
    static SettingsManager* instance
        = new SettingsManager(UserDefaultsHandler::shared(), platform::UserDefaults::standard());
    return *instance;
}

// The callbacks capture this but first run in the constructor body. By then m_userDefaults,
// declared last and so initialised last, is bound.
SettingsManager::SettingsManager(UserDefaultsHandler& handler, platform::UserDefaults& userDefaults)
    : userDefaultsHandler(handler)
    , idleTime(
          60.0, [this] { emit objectWillChange(); },
          [this](const double& value) { m_userDefaults.set(kIdleTimeoutKey, value); })
    , idleTimerEnabled(
          true, [this] { emit objectWillChange(); },
          [this](const bool& value) { m_userDefaults.set(kIdleTimerEnabledKey, value); })
    , isViewMode3DEnabled(
          true, [this] { emit objectWillChange(); },
          [this](const bool& value) { userDefaultsHandler.viewMode3DEnabled.setWrappedValue(value); })
    , depthEffectLevel(
          4.0, [this] { emit objectWillChange(); },
          [this](const double& value) { userDefaultsHandler.depthEffectLevel.setWrappedValue(value); })
    , viewingDistance(
          2.0, [this] { emit objectWillChange(); },
          [this](const double& value) { userDefaultsHandler.viewingDistance.setWrappedValue(value); })
    , m_userDefaults(userDefaults)
{
    // A value of the wrong type reads as absent and is replaced by the default here.
    idleTime.set(m_userDefaults.doubleValue(kIdleTimeoutKey).value_or(60.0));
    idleTimerEnabled.set(m_userDefaults.boolValue(kIdleTimerEnabledKey).value_or(true));
    isViewMode3DEnabled.set(userDefaultsHandler.viewMode3DEnabled.wrappedValue().value_or(true));
    depthEffectLevel.set(userDefaultsHandler.depthEffectLevel.wrappedValue().value_or(4.0));
    viewingDistance.set(userDefaultsHandler.viewingDistance.wrappedValue().value_or(2.0));
}

} // namespace kalvo
