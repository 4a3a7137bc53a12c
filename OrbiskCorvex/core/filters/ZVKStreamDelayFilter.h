#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Passes objects (frames, audio buffers) straight to a transmit callback, or collects them while
// delaying and hands them all over when delaying is switched off. T is a nullable handle; a
// null object is never collected. The callback runs on the caller's thread with the lock held
// and must not call back into the filter.
template <class T> class ZVKStreamDelayFilter {
public:
    using TransmitBlock = std::function<void(const std::vector<T>&)>;

    static std::shared_ptr<ZVKStreamDelayFilter> newWithTransmitBlock(TransmitBlock block)
    {
        return std::make_shared<ZVKStreamDelayFilter>(std::move(block));
    }
    explicit ZVKStreamDelayFilter(TransmitBlock block)
        : m_transmitBlock(std::move(block))
    {
    }

    bool delaying() const
    {
        std::lock_guard lock(m_lock);
        return m_delaying;
    }
    void setDelaying(bool delaying)
    {
        std::lock_guard lock(m_lock);
        if (m_delaying == delaying)
            return;
        m_delaying = delaying;
        if (!delaying)
            transmitLocked();
    }
    void addObject(T object)
    {
        std::lock_guard lock(m_lock);
        if (object)
            m_internalStorage.push_back(std::move(object));
        if (!m_delaying)
            transmitLocked();
    }
    std::vector<T> allObjects() const
    {
        std::lock_guard lock(m_lock);
        return m_internalStorage;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_internalStorage.clear();
    }
    // Waits for a transmission in progress to end.
    void storageLockUnlock() { std::lock_guard lock(m_lock); }
    void transmitObjects()
    {
        std::lock_guard lock(m_lock);
        transmitLocked();
    }
    void addObjectAndTransmitObjects(T object)
    {
        std::lock_guard lock(m_lock);
        if (object)
            m_internalStorage.push_back(std::move(object));
        transmitLocked();
    }

private:
    void transmitLocked()
    {
        if (!m_transmitBlock)
            return;
        m_transmitBlock(m_internalStorage);
        m_internalStorage.clear();
    }

    mutable std::mutex m_lock;
    std::vector<T> m_internalStorage;
    bool m_delaying = false;
    TransmitBlock m_transmitBlock;
};
