#pragma once

#include "platform/core/Error.h"
#include "platform/core/PixelBuffer.h"

#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// What a buffer or a pool is asked for. Only the geometry matters to a pool; `extra` (kept for
// callers that pass compatibility flags) never changes which buffers it makes.
struct PixelBufferAttributes {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<uint32_t> pixelFormat;
    QVariantMap extra;

    bool sameGeometry(const PixelBufferAttributes& other) const
    {
        return width == other.width && height == other.height && pixelFormat == other.pixelFormat;
    }
};

// Recycles the memory of buffers of one geometry: a released buffer's storage goes back to the
// pool and the next buffer reuses it. Thread-safe; the pool may die before its buffers.
class PixelBufferPool {
public:
    explicit PixelBufferPool(PixelBufferAttributes attributes);

    const PixelBufferAttributes& attributes() const { return m_attributes; }
    // CVBuffer.Failure unableToCreatePixelBuffer when the geometry is incomplete or invalid.
    Result<PixelBufferRef> makePixelBuffer() const;
    // Buffers made so far with fresh memory (not recycled); for tests and statistics.
    int allocationCount() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::vector<uint8_t>> free;
        int allocations = 0;
    };
    PixelBufferAttributes m_attributes;
    std::shared_ptr<Shared> m_shared;
};

// A pool that re-creates itself when a request's width, height or pixel format differ from its
// current pool's. No lock: its owner calls it from one thread at a time.
class ManagedPixelBufferPool {
public:
    // The pool attributes are kept for every re-creation.
    ManagedPixelBufferPool(QVariantMap poolAttributes, PixelBufferAttributes pixelBufferAttributes);

    const std::shared_ptr<PixelBufferPool>& pool() const { return m_pool; }
    const QVariantMap& poolAttributes() const { return m_poolAttributes; }
    Result<PixelBufferRef> makePixelBuffer(const std::optional<PixelBufferAttributes>& attributes);

private:
    QVariantMap m_poolAttributes;
    std::shared_ptr<PixelBufferPool> m_pool;
};

} // namespace platform
