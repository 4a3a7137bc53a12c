/*
 * Ties an open descriptor to a single owner that closes it on every way out, and gives long copy
 * loops one way to report progress and ask for a stop.
 */
#pragma once

#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"

#include <cstdint>
#include <utility>

#include <unistd.h>

// What packing and unpacking share: an owned file descriptor, the progress fraction and the
// cancel query.
class _ZVKFileDescriptor {
public:
    explicit _ZVKFileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~_ZVKFileDescriptor() { reset(); }
    _ZVKFileDescriptor(const _ZVKFileDescriptor&) = delete;
    _ZVKFileDescriptor& operator=(const _ZVKFileDescriptor&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // The caller becomes the owner and must close it.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The divisor must not be zero.
inline float _ZVKZipFraction(std::uint64_t written, std::uint64_t divisor)
{
    return static_cast<float>(double(written) / double(divisor));
}

// An empty handler means the work is never canceled.
inline bool _ZVKZipAsksToCancel(const ZVKZipUtility::ShouldCancelHandler& shouldCancel)
{
    return shouldCancel && shouldCancel();
}
