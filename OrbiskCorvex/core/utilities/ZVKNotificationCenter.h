#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"
#include "platform/core/Executor.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ZVKNotification {
    std::string name;
    // Who posted it; compared, never dereferenced by the centre.
    const void* sender = nullptr;
    ZVKDictionary userInfo;
};

namespace zvk_detail {
struct NotificationObservation;
struct NotificationRegistry;
} // namespace zvk_detail

// Keeps an observation alive; destroying it ends the observation. A delivery running on another
// thread is waited for (unless the token is destroyed from inside that delivery), so no callback
// reaches a dead observer.
class ZVK_EXPORT ZVKNotificationToken {
public:
    ZVKNotificationToken() = default;
    ZVKNotificationToken(std::shared_ptr<zvk_detail::NotificationObservation> observation,
        std::weak_ptr<zvk_detail::NotificationRegistry> registry);
    ZVKNotificationToken(ZVKNotificationToken&&) noexcept = default;
    ZVKNotificationToken& operator=(ZVKNotificationToken&& other) noexcept;
    ~ZVKNotificationToken();
    void invalidate();
    bool isValid() const { return m_observation != nullptr; }

private:
    std::shared_ptr<zvk_detail::NotificationObservation> m_observation;
    std::weak_ptr<zvk_detail::NotificationRegistry> m_registry;
};

// Named notices inside the process. Delivery is synchronous on the posting thread, in the order
// observers were added, unless an observer gave an executor: then its call is queued there.
class ZVK_EXPORT ZVKNotificationCenter {
public:
    using Callback = std::function<void(const ZVKNotification&)>;

    ZVKNotificationCenter();
    ~ZVKNotificationCenter();
    ZVKNotificationCenter(const ZVKNotificationCenter&) = delete;
    ZVKNotificationCenter& operator=(const ZVKNotificationCenter&) = delete;

    static ZVKNotificationCenter& defaultCenter();

    // An empty name hears every notice; a null sender hears every sender.
    [[nodiscard]] ZVKNotificationToken addObserver(
        std::string name, const void* sender, const platform::Executor* executor, Callback callback);
    void post(std::string name, const void* sender = nullptr, ZVKDictionary userInfo = {});

private:
    std::shared_ptr<zvk_detail::NotificationRegistry> m_registry;
};
