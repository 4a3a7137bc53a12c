/*
 * Keeps a list of observers by key and tells them before and after a value changes. addObserver
 * enters an observation in the registry and returns the token that ends it. deliver copies the
 * matching observations under the registry lock and runs them after releasing it, so a callback
 * may itself add or end observations. Each run checks the active flag under the delivery lock,
 * which stops notices that were copied or queued before the end.
 */
#include "KeyValueObservable.h"

namespace platform {

namespace detail {

struct KeyValueObservation {
    std::string key;
    KeyValueObservingOptions options;
    KeyValueObservable::Callback callback;
    // Not owned; it has to stay alive for as long as notices may be posted to it.
    Executor* executor = nullptr;
    // Held while a delivery runs; recursive so that a callback may end its own observation.
    std::recursive_mutex deliveryLock;
    bool active = true;

    void run(const KeyValueChange& change)
    {
        std::lock_guard lock(deliveryLock);
        if (active)
            callback(change);
    }
};

struct KeyValueRegistry {
    std::mutex lock;
    std::vector<std::shared_ptr<KeyValueObservation>> observations;
};

} // namespace detail

ObservationToken::ObservationToken(
    std::shared_ptr<detail::KeyValueObservation> observation, std::weak_ptr<detail::KeyValueRegistry> registry)
    : m_observation(std::move(observation))
    , m_registry(std::move(registry))
{
}

ObservationToken& ObservationToken::operator=(ObservationToken&& other) noexcept
{
    // Moving a token onto itself must not end its observation; moving another one in ends the old
    // observation first.
    if (this != &other) {
        invalidate();
        m_observation = std::move(other.m_observation);
        m_registry = std::move(other.m_registry);
    }
    return *this;
}

ObservationToken::~ObservationToken()
{
    invalidate();
}

void ObservationToken::invalidate()
{
    // Empty after a move or an earlier call, so ending twice does nothing.
    if (!m_observation)
        return;
    {
        // Released before the registry lock is taken below. Where both are held, inside a
        // callback, the delivery lock comes first, and no code here takes them the other way
        // round.
        std::lock_guard lock(m_observation->deliveryLock);
        m_observation->active = false;
    }
    if (auto registry = m_registry.lock()) {
        std::lock_guard lock(registry->lock);
        std::erase(registry->observations, m_observation);
    }
    // When a callback ends its own observation, the reference held by the delivery keeps the lock
    // and the callback alive until run returns.
    m_observation.reset();
    m_registry.reset();
}

KeyValueObservable::KeyValueObservable()
    : m_registry(std::make_shared<detail::KeyValueRegistry>())
{
}

KeyValueObservable::~KeyValueObservable() = default;

ObservationToken KeyValueObservable::addObserver(
    std::string key, KeyValueObservingOptions options, Callback callback, Executor* executor) const
{
    auto observation = std::make_shared<detail::KeyValueObservation>();
    observation->key = std::move(key);
    observation->options = options;
    observation->callback = std::move(callback);
    observation->executor = executor;
    {
        std::lock_guard lock(m_registry->lock);
        m_registry->observations.push_back(observation);
    }
    // Comes after registration, so a change made meanwhile on another thread is not missed, though
    // its notice may arrive before this one.
    if (options.initial) {
        KeyValueChange change { observation->key, false, true };
        if (executor)
            executor->post([observation, change] { observation->run(change); });
        else
            observation->run(change);
    }
    return ObservationToken(observation, m_registry);
}

void KeyValueObservable::willChangeValueForKey(std::string_view key) const
{
    deliver(key, true);
}

void KeyValueObservable::didChangeValueForKey(std::string_view key) const
{
    deliver(key, false);
}

void KeyValueObservable::deliver(std::string_view key, bool prior) const
{
    std::vector<std::shared_ptr<detail::KeyValueObservation>> targets;
    {
        std::lock_guard lock(m_registry->lock);
        for (const auto& observation : m_registry->observations) {
            // Notices before a change go only to observers that asked for them; those after it go
            // to all observers of the key.
            if (observation->key == key && (!prior || observation->options.prior))
                targets.push_back(observation);
        }
    }
    if (targets.empty())
        return;
    const KeyValueChange change { std::string(key), prior, false };
    for (const auto& observation : targets) {
        if (observation->executor)
            observation->executor->post([observation, change] { observation->run(change); });
        else
            observation->run(change);
    }
}

} // namespace platform
