#pragma once

#include "UserDefaultsHandler.h"
#include "platform/core/Published.h"

#include <QObject>

#include <functional>

namespace kalvo {

// A published setting whose every change is written to its store right after it is published,
// so the store and the value never differ once a change returns.
template <class T> class SettingsProperty {
public:
    SettingsProperty(T initial, std::function<void()> willChange, std::function<void(const T&)> persist)
        : m_value(std::move(initial))
        , m_willChange(std::move(willChange))
        , m_persist(std::move(persist))
    {
    }

    T value() const { return m_value.value(); }
    T operator()() const { return m_value.value(); }
    void set(const T& value)
    {
        m_willChange();
        m_value.set(value);
        m_persist(m_value.value());
    }
    [[nodiscard]] platform::Subscription subscribe(std::function<void(const T&)> callback,
        platform::Delivery delivery = platform::Delivery::queued, platform::Dedupe dedupe = platform::Dedupe::no)
    {
        return m_value.subscribe(std::move(callback), delivery, dedupe);
    }

private:
    platform::Published<T> m_value;
    std::function<void()> m_willChange;
    std::function<void(const T&)> m_persist;
};

// The observable settings the settings window edits and idle mode, the companion window and the
// 3D pipeline follow. Main thread.
class SettingsManager : public QObject {
    Q_OBJECT
public:
    static SettingsManager& shared();

    // Loads every setting from `userDefaults` and writes it back, so each key holds a value after.
    SettingsManager(UserDefaultsHandler& userDefaultsHandler, platform::UserDefaults& userDefaults);

    UserDefaultsHandler& userDefaultsHandler;
    SettingsProperty<double> idleTime;
    SettingsProperty<bool> idleTimerEnabled;
    SettingsProperty<bool> isViewMode3DEnabled;
    SettingsProperty<double> depthEffectLevel;
    SettingsProperty<double> viewingDistance;

signals:
    // Before any setting changes.
    void objectWillChange();

private:
    platform::UserDefaults& m_userDefaults;
};

} // namespace kalvo
