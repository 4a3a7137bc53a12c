/*
 * Keeps a value in a shared state and passes each new one to two groups of subscribers, one before
 * the value is stored and one after. The setter copies the group under the state's mutex and calls
 * it after unlocking, so a callback may read, set or subscribe again without a deadlock. A
 * Subscription holds the state only weakly and may outlive the Published. Cancelling it clears a
 * flag that is checked right before each callback, which also silences calls still waiting in an
 * event loop.
 */
#pragma once

#include "Async.h"
#include "Subscription.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

enum class Delivery { queued, immediate };
enum class Dedupe { no, yes };

// A value that announces its changes: a subscriber receives the current value first, then
// every change. Queued delivery (the default) runs the callback on the subscribing thread's
// event loop; immediate delivery runs it on the thread that sets the value. With Dedupe::yes,
// a value equal to the last one delivered is skipped.
template <class T> class Published {
    struct Subscriber {
        std::function<void(const T&)> callback;
        Delivery delivery;
        Dedupe dedupe;
        // Empty until the first delivery, so the first value always passes. Guarded by
        // dedupeMutex, not by the state's mutex.
        std::optional<T> lastDelivered;
        // Becomes null when the object is destroyed; queued deliveries are then dropped.
        QPointer<QObject> context;
        // Shared on its own, so that a Subscription can clear it without keeping the callback and
        // its captures alive.
        std::shared_ptr<std::atomic<bool>> alive;
    };
    struct State {
        std::mutex mutex;
        T value;
        uint64_t nextId = 1;
        // Ordered by id, so subscribers are served in the order they subscribed.
        std::map<uint64_t, std::shared_ptr<Subscriber>> subscribers;
        std::map<uint64_t, std::shared_ptr<Subscriber>> willChangeSubscribers;
    };

public:
    explicit Published(T initial = T())
        : m_state(std::make_shared<State>())
    {
        m_state->value = std::move(initial);
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    T value() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // Alias so that callers can read it like a field.
    T operator()() const { return value(); }

    void set(T value)
    {
        std::vector<std::shared_ptr<Subscriber>> willChange;
        {
            std::lock_guard lock(m_state->mutex);
            for (auto& [id, subscriber] : m_state->willChangeSubscribers)
                willChange.push_back(subscriber);
        }
        for (auto& subscriber : willChange)
            deliver(subscriber, value);

        std::vector<std::shared_ptr<Subscriber>> subscribers;
        {
            std::lock_guard lock(m_state->mutex);
            // Storing and listing happen under one lock, as do registering and reading in
            // subscribe. A new subscriber therefore either is in this list or reads the new value
            // as its current one, and misses no change.
            m_state->value = value;
            for (auto& [id, subscriber] : m_state->subscribers)
                subscribers.push_back(subscriber);
        }
        for (auto& subscriber : subscribers)
            deliver(subscriber, value);
    }
    Published& operator=(T value)
    {
        set(std::move(value));
        return *this;
    }

    [[nodiscard]] Subscription subscribe(
        std::function<void(const T&)> callback, Delivery delivery = Delivery::queued, Dedupe dedupe = Dedupe::no)
    {
        auto subscriber = makeSubscriber(std::move(callback), delivery, dedupe);
        T current;
        uint64_t id;
        {
            std::lock_guard lock(m_state->mutex);
            id = m_state->nextId++;
            m_state->subscribers.emplace(id, subscriber);
            current = m_state->value;
        }
        // With immediate delivery the callback runs here, before the caller holds its
        // Subscription.
        deliver(subscriber, current);
        return unsubscriber(id, subscriber, false);
    }

    // Called with the new value before it is stored (value() still reads the old one when
    // delivery is immediate). No current value is delivered on subscribing.
    [[nodiscard]] Subscription subscribeWillChange(
        std::function<void(const T&)> callback, Delivery delivery = Delivery::immediate)
    {
        auto subscriber = makeSubscriber(std::move(callback), delivery, Dedupe::no);
        uint64_t id;
        {
            std::lock_guard lock(m_state->mutex);
            id = m_state->nextId++;
            m_state->willChangeSubscribers.emplace(id, subscriber);
        }
        return unsubscriber(id, subscriber, true);
    }

private:
    std::shared_ptr<Subscriber> makeSubscriber(std::function<void(const T&)> callback, Delivery delivery, Dedupe dedupe)
    {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->callback = std::move(callback);
        subscriber->delivery = delivery;
        subscriber->dedupe = dedupe;
        // Taken now, on the subscribing thread, because a later set may come from another one.
        subscriber->context = detail::threadContext();
        subscriber->alive = std::make_shared<std::atomic<bool>>(true);
        return subscriber;
    }

    Subscription unsubscriber(uint64_t id, std::shared_ptr<Subscriber> subscriber, bool willChange)
    {
        std::weak_ptr<State> weakState = m_state;
        return Subscription([weakState, id, alive = subscriber->alive, willChange] {
            // Cleared before the entry is erased, so a setter that has already copied the list
            // skips this subscriber. A callback that is already running is not waited for.
            alive->store(false);
            if (auto state = weakState.lock()) {
                std::lock_guard lock(state->mutex);
                (willChange ? state->willChangeSubscribers : state->subscribers).erase(id);
            }
        });
    }

    static void deliver(const std::shared_ptr<Subscriber>& subscriber, const T& value)
    {
        // For a type without equality Dedupe::yes has no effect, and every value is delivered.
        if constexpr (std::equality_comparable<T>) {
            if (subscriber->dedupe == Dedupe::yes) {
                std::lock_guard lock(dedupeMutex());
                if (subscriber->lastDelivered && *subscriber->lastDelivered == value)
                    return;
                // Recorded when the value is sent, not when a queued callback runs. Setting 1, 1,
                // 2, 1 delivers 1, 2, 1, since only the last value counts.
                subscriber->lastDelivered = value;
            }
        }
        if (subscriber->delivery == Delivery::immediate) {
            if (subscriber->alive->load())
                subscriber->callback(value);
            return;
        }
        if (!subscriber->context)
            return;
        // The call carries its own copy of the value, so several quick changes arrive one by one.
        // It is deferred even when the setter is on the subscriber's thread.
        QMetaObject::invokeMethod(
            subscriber->context.data(),
            [subscriber, value] {
                if (subscriber->alive->load())
                    subscriber->callback(value);
            },
            Qt::QueuedConnection);
    }

    static std::mutex& dedupeMutex()
    {
        // One mutex for each T, shared by all Published objects of that type; it is held only for
        // the comparison and the copy, never during a callback.
        static std::mutex mutex;
        return mutex;
    }

    std::shared_ptr<State> m_state;
};

} // namespace platform
