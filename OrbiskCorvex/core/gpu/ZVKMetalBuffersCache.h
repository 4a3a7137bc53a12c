#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

// Lends buffers of an exact length and takes them back for reuse; nothing is freed while it lives.
class ZVK_EXPORT ZVKMetalBuffersCache {
public:
    ZVKGpuBufferRef requestBufferOfLength(std::uint64_t length);
    void returnBuffer(const ZVKGpuBufferRef& buffer);

private:
    std::mutex m_lock;
    std::map<std::uint64_t, std::set<ZVKGpuBufferRef>> m_nonUsedBuffers;
    std::map<std::uint64_t, std::set<ZVKGpuBufferRef>> m_usedBuffers;
};
