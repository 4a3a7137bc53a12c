#pragma once

#include "BDExport.h"
#include "BDMemoryBlock.h"

#include <memory>
#include <mutex>
#include <unordered_set>

// Process-wide pool of 32 KiB blocks behind pooled audio buffers. It starts with 16 free blocks,
// grows to the most blocks out at one time and keeps them until the pool is released.
class BD_EXPORT BDAudioBufferBackingMemoryCache {
public:
    static constexpr int kInitialBlocks = 16;

    BDAudioBufferBackingMemoryCache();
    ~BDAudioBufferBackingMemoryCache();
    BDAudioBufferBackingMemoryCache(const BDAudioBufferBackingMemoryCache&) = delete;
    BDAudioBufferBackingMemoryCache& operator=(const BDAudioBufferBackingMemoryCache&) = delete;

    // Users bracket their life with start and stop; the pool lives while the use count is positive.
    static void startSharedCacheUsage();
    static void stopSharedCacheUsage();
    static void createSharedCache();
    static void cleanupSharedCache();
    static std::shared_ptr<BDAudioBufferBackingMemoryCache> sharedCache();

    // Never fails for lack of free blocks: a new one is made.
    std::shared_ptr<BDMemoryBlock> requestMemoryBlock();
    // Takes back a block this pool handed out; any other block is left alone.
    void returnMemoryBlock(const std::shared_ptr<BDMemoryBlock>& block);

    size_t freeBlocksCount() const;
    size_t usedBlocksCount() const;

private:
    mutable std::mutex m_lock;
    std::unordered_set<std::shared_ptr<BDMemoryBlock>> freeBuffers;
    std::unordered_set<std::shared_ptr<BDMemoryBlock>> usedBuffers;
};
