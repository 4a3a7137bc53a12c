#pragma once

#include <functional>

// How a long combine learns that the build it serves was cancelled: every step of its work counts,
// and every so many steps the caller's question is asked. A yes throws Cancelled, which the
// combine catches where it began, so that every step stops within a few thousand items.
class CombineCancellation {
public:
    struct Cancelled { };

    explicit CombineCancellation(std::function<bool()> isCancelled = {})
        : m_isCancelled(std::move(isCancelled))
    {
    }

    void step()
    {
        if (m_isCancelled && ++m_steps % kStride == 0 && m_isCancelled())
            throw Cancelled {};
    }

private:
    static constexpr unsigned kStride = 1024;
    std::function<bool()> m_isCancelled;
    unsigned m_steps = 0;
};
