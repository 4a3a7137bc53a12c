#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform {

// A fixed-size lock-free ring of samples between one producer thread and one consumer thread.
// A write that does not fit drops what does not fit and counts it.
template <class T> class SpscRing {
public:
    explicit SpscRing(size_t capacity)
        : m_buffer(capacity + 1)
    {
    }

    size_t capacity() const { return m_buffer.size() - 1; }
    size_t available() const
    {
        const size_t head = m_head.load(std::memory_order_acquire);
        const size_t tail = m_tail.load(std::memory_order_acquire);
        return head >= tail ? head - tail : head + m_buffer.size() - tail;
    }
    size_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

    // Producer side; `data` null writes zeros.
    size_t write(const T* data, size_t count)
    {
        const size_t head = m_head.load(std::memory_order_relaxed);
        const size_t tail = m_tail.load(std::memory_order_acquire);
        const size_t free = (tail + m_buffer.size() - head - 1) % m_buffer.size();
        const size_t accepted = std::min(free, count);
        for (size_t i = 0, at = head; i < accepted; ++i, at = at + 1 == m_buffer.size() ? 0 : at + 1)
            m_buffer[at] = data ? data[i] : T {};
        m_head.store((head + accepted) % m_buffer.size(), std::memory_order_release);
        if (accepted < count)
            m_dropped.fetch_add(count - accepted, std::memory_order_relaxed);
        return accepted;
    }

    // Consumer side.
    size_t read(T* out, size_t count)
    {
        const size_t tail = m_tail.load(std::memory_order_relaxed);
        const size_t taken = std::min(available(), count);
        for (size_t i = 0, at = tail; i < taken; ++i, at = at + 1 == m_buffer.size() ? 0 : at + 1)
            out[i] = m_buffer[at];
        m_tail.store((tail + taken) % m_buffer.size(), std::memory_order_release);
        return taken;
    }
    // Consumer side: forgets everything buffered.
    void clear() { m_tail.store(m_head.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::vector<T> m_buffer;
    std::atomic<size_t> m_head { 0 };
    std::atomic<size_t> m_tail { 0 };
    std::atomic<size_t> m_dropped { 0 };
};

} // namespace platform
