#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace platform {

// Intrusive atomic reference count: buffers cross threads by handing one reference over, and a
// raw pointer can be turned back into an owning handle (media callbacks carry only a void*).
template <class T> class RefCounted {
public:
    void retain() const { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() const
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete static_cast<const T*>(this);
    }
    long referenceCount() const { return m_refs.load(std::memory_order_acquire); }

protected:
    RefCounted() = default;
    ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

private:
    mutable std::atomic<long> m_refs { 1 };
};

// Owning handle to a RefCounted object; null stands for "none".
template <class T> class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) { }
    Ref(const Ref& other)
        : m_ptr(other.m_ptr)
    {
        if (m_ptr)
            m_ptr->retain();
    }
    Ref(Ref&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    ~Ref()
    {
        if (m_ptr)
            m_ptr->release();
    }
    Ref& operator=(Ref other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }

    // Takes over the one reference the caller holds on `ptr`.
    static Ref adopt(T* ptr)
    {
        Ref ref;
        ref.m_ptr = ptr;
        return ref;
    }
    // Adds a reference of its own.
    static Ref retain(T* ptr)
    {
        if (ptr)
            ptr->retain();
        return adopt(ptr);
    }
    void reset() { *this = nullptr; }
    // Gives up the reference without releasing it.
    T* leak() { return std::exchange(m_ptr, nullptr); }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const Ref& a, std::nullptr_t) { return a.m_ptr == nullptr; }

private:
    T* m_ptr = nullptr;
};

} // namespace platform
