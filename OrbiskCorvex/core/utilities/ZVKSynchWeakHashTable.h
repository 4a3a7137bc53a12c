#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A thread-safe set of weakly held objects (listeners): an object that goes away leaves the set.
// Objects are told apart by identity.
template <class T> class ZVKSynchWeakHashTable {
public:
    void addObject(const std::shared_ptr<T>& object)
    {
        if (!object)
            return;
        std::lock_guard lock(storageLock);
        purge();
        if (find(object.get()) == storage.end())
            storage.push_back(object);
    }

    void removeObject(const std::shared_ptr<T>& object)
    {
        std::lock_guard lock(storageLock);
        purge();
        if (auto it = find(object.get()); it != storage.end())
            storage.erase(it);
    }

    bool containsObject(const std::shared_ptr<T>& object) const
    {
        std::lock_guard lock(storageLock);
        return object && find(object.get()) != storage.end();
    }

    void removeAllObjects()
    {
        std::lock_guard lock(storageLock);
        storage.clear();
    }

    // The objects still alive, held strongly for the caller.
    std::vector<std::shared_ptr<T>> allObjects() const
    {
        std::lock_guard lock(storageLock);
        std::vector<std::shared_ptr<T>> alive;
        alive.reserve(storage.size());
        for (const auto& entry : storage) {
            if (auto object = entry.lock())
                alive.push_back(std::move(object));
        }
        return alive;
    }

    std::uint64_t count() const
    {
        std::lock_guard lock(storageLock);
        std::uint64_t alive = 0;
        for (const auto& entry : storage)
            alive += entry.expired() ? 0 : 1;
        return alive;
    }

private:
    using Storage = std::vector<std::weak_ptr<T>>;

    // Compares live entries only: a dead entry's address may already belong to a new object.
    typename Storage::const_iterator find(const T* object) const
    {
        for (auto it = storage.begin(); it != storage.end(); ++it) {
            if (auto alive = it->lock(); alive && alive.get() == object)
                return it;
        }
        return storage.end();
    }

    void purge()
    {
        std::erase_if(storage, [](const std::weak_ptr<T>& entry) { return entry.expired(); });
    }

    mutable std::mutex storageLock;
    Storage storage;
};
