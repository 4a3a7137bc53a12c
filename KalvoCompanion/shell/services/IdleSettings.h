#pragma once

#include "platform/core/Subscription.h"

#include <functional>

namespace kalvo {

// What idle mode reads of the settings: the idle time-out and whether idle mode is on.
// Subscriptions deliver the current value first, then every change, on the main thread after
// the change (as the settings manager's published properties do).
class IdleSettings {
public:
    virtual ~IdleSettings() = default;

    // Seconds.
    virtual double idleTime() const = 0;
    virtual bool idleTimerEnabled() const = 0;
    [[nodiscard]] virtual platform::Subscription subscribeIdleTime(std::function<void(double)> callback) = 0;
    [[nodiscard]] virtual platform::Subscription subscribeIdleTimerEnabled(std::function<void(bool)> callback) = 0;
};

// IdleSettings over any settings object whose `idleTime` and `idleTimerEnabled` members offer
// value() and subscribe(callback) (the settings manager's properties, platform::Published).
template <class Settings> class PublishedIdleSettings final : public IdleSettings {
public:
    explicit PublishedIdleSettings(Settings& settings)
        : m_settings(settings)
    {
    }
    double idleTime() const override { return m_settings.idleTime.value(); }
    bool idleTimerEnabled() const override { return m_settings.idleTimerEnabled.value(); }
    platform::Subscription subscribeIdleTime(std::function<void(double)> callback) override
    {
        return m_settings.idleTime.subscribe([callback = std::move(callback)](const double& v) { callback(v); });
    }
    platform::Subscription subscribeIdleTimerEnabled(std::function<void(bool)> callback) override
    {
        return m_settings.idleTimerEnabled.subscribe([callback = std::move(callback)](const bool& v) { callback(v); });
    }

private:
    Settings& m_settings;
};

} // namespace kalvo
