/*
 * Moves buffers between idle and lent sets keyed by exact byte length, under one lock. A reused
 * buffer still holds its last user's bytes; returning a null, unknown or already returned buffer
 * changes nothing.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalBuffersCache.h"

ZVKGpuBufferRef ZVKMetalBuffersCache::requestBufferOfLength(std::uint64_t length)
{
    std::lock_guard lock(m_lock);
    ZVKGpuBufferRef buffer;
    auto& idle = m_nonUsedBuffers[length];
    if (!idle.empty()) {
        buffer = *idle.begin();
        idle.erase(idle.begin());
    } else {
        buffer = std::make_shared<ZVKGpuBuffer>(length);
    }
    m_usedBuffers[length].insert(buffer);
    return buffer;
}

void ZVKMetalBuffersCache::returnBuffer(const ZVKGpuBufferRef& buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(m_lock);
    auto used = m_usedBuffers.find(buffer->length());
    if (used == m_usedBuffers.end() || !used->second.erase(buffer))
        return;
    m_nonUsedBuffers[buffer->length()].insert(buffer);
}
