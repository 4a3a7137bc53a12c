#pragma once

#include "platform/core/Executor.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct KeyValueObservingOptions {
    bool initial = false; // deliver once at registration
    bool prior = false; // also deliver before each change
};

struct KeyValueChange {
    std::string key;
    bool isPrior = false;
    bool isInitial = false;
};

namespace detail {
struct KeyValueObservation;
struct KeyValueRegistry;
} // namespace detail

// Keeps an observation alive; destroying it ends the observation. A delivery running on another
// thread is waited for (unless destroyed from inside that delivery), so no callback reaches a
// dead observer.
class ObservationToken {
public:
    ObservationToken() = default;
    ObservationToken(
        std::shared_ptr<detail::KeyValueObservation> observation, std::weak_ptr<detail::KeyValueRegistry> registry);
    ObservationToken(ObservationToken&&) noexcept = default;
    ObservationToken& operator=(ObservationToken&& other) noexcept;
    ~ObservationToken();
    void invalidate();

private:
    std::shared_ptr<detail::KeyValueObservation> m_observation;
    std::weak_ptr<detail::KeyValueRegistry> m_registry;
};

// Key-value observing as a mixin: notices are delivered synchronously on the thread that makes
// the change, or queued on the observer's executor when one is given.
class KeyValueObservable {
public:
    using Callback = std::function<void(const KeyValueChange&)>;

    ObservationToken addObserver(
        std::string key, KeyValueObservingOptions options, Callback callback, Executor* executor = nullptr) const;

    void willChangeValueForKey(std::string_view key) const;
    void didChangeValueForKey(std::string_view key) const;

    // Stores `value` with notices around it; silent when the value is equal.
    template <class T> void setAndNotify(std::string_view key, T& field, const T& value)
    {
        if (field == value)
            return;
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }

protected:
    KeyValueObservable();
    ~KeyValueObservable();
    KeyValueObservable(const KeyValueObservable&) = delete;
    KeyValueObservable& operator=(const KeyValueObservable&) = delete;

private:
    void deliver(std::string_view key, bool prior) const;
    std::shared_ptr<detail::KeyValueRegistry> m_registry;
};

} // namespace platform
