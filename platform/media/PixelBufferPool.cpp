/*
 * Hands out pixel buffers whose storage returns to a shared free list on release. Making a buffer
 * takes a vector from that list or counts a fresh allocation, then attaches a callback that puts
 * the vector back. The managed pool wraps one such pool and replaces it when the requested
 * geometry changes.
 */
#include "PixelBufferPool.h"

#include "PixelBufferErrors.h"

namespace platform {

PixelBufferPool::PixelBufferPool(PixelBufferAttributes attributes)
    : m_attributes(std::move(attributes))
    , m_shared(std::make_shared<Shared>())
{
}

Result<PixelBufferRef> PixelBufferPool::makePixelBuffer() const
{
    if (!m_attributes.width || !m_attributes.height || !m_attributes.pixelFormat)
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::invalidArgument);
    std::vector<uint8_t> storage;
    {
        // Held only for the list and the counter. The buffer is created after the lock is gone, so
        // the callback, which takes the same non-recursive mutex, cannot deadlock with this block.
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->free.empty()) {
            storage = std::move(m_shared->free.back());
            m_shared->free.pop_back();
        } else {
            ++m_shared->allocations;
        }
    }
    // Weak, so outstanding buffers do not keep the free list alive; once the pool is gone, the
    // callback queues nothing.
    std::weak_ptr<Shared> weak = m_shared;
    auto buffer = PixelBuffer::create(*m_attributes.width, *m_attributes.height, *m_attributes.pixelFormat,
        std::move(storage), [weak](std::vector<uint8_t>&& released) {
            if (auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->free.push_back(std::move(released));
            }
        });
    if (!buffer)
        return makeError(CVBufferFailure::unableToCreatePixelBuffer, CVReturn::invalidArgument);
    return buffer;
}

int PixelBufferPool::allocationCount() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->allocations;
}

ManagedPixelBufferPool::ManagedPixelBufferPool(QVariantMap poolAttributes, PixelBufferAttributes pixelBufferAttributes)
    : m_poolAttributes(std::move(poolAttributes))
    , m_pool(std::make_shared<PixelBufferPool>(std::move(pixelBufferAttributes)))
{
}

Result<PixelBufferRef> ManagedPixelBufferPool::makePixelBuffer(const std::optional<PixelBufferAttributes>& attributes)
{
    const PixelBufferAttributes requested = attributes.value_or(PixelBufferAttributes {});
    if (!m_pool->attributes().sameGeometry(requested)) {
        // Both checks come before the swap, so a refused request leaves the current pool in place.
        if ((requested.width && *requested.width <= 0) || (requested.height && *requested.height <= 0))
            return makeError(CVPixelBufferPoolFailure::unableToCreatePixelBufferPool, CVReturn::invalidSize);
        if (requested.pixelFormat && !isSupportedPixelFormat(*requested.pixelFormat))
            return makeError(CVPixelBufferPoolFailure::unableToCreatePixelBufferPool, CVReturn::invalidPixelFormat);
        m_pool = std::make_shared<PixelBufferPool>(requested);
    }
    return m_pool->makePixelBuffer();
}

} // namespace platform
