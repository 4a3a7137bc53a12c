/*
 * Keeps memory blocks for reuse in two sets, free and used, and moves them between the two as
 * buffers take and return them. One shared instance sits behind a use count with its own lock,
 * while each pool guards its sets with a second lock. Callers get the pool as a shared pointer, so
 * one in use outlasts its release.
 */
#include "BDAudioBufferBackingMemoryCache.h"

namespace {

// The shared pool and its use count; start and stop may come from any thread.
struct SharedCacheState {
    std::mutex lock;
    std::shared_ptr<BDAudioBufferBackingMemoryCache> cache;
    long useCount = 0;
};

SharedCacheState& sharedState()
{
    // Built on first use, and the language makes that initialisation thread-safe.
    static SharedCacheState state;
    return state;
}

} // namespace

BDAudioBufferBackingMemoryCache::BDAudioBufferBackingMemoryCache()
{
    freeBuffers.reserve(64);
    usedBuffers.reserve(64);
    for (int i = 0; i < kInitialBlocks; ++i)
        freeBuffers.insert(std::make_shared<BDMemoryBlock>());
}

BDAudioBufferBackingMemoryCache::~BDAudioBufferBackingMemoryCache() = default;

void BDAudioBufferBackingMemoryCache::startSharedCacheUsage()
{
    auto& state = sharedState();
    std::lock_guard lock(state.lock);
    if (!state.cache)
        state.cache = std::make_shared<BDAudioBufferBackingMemoryCache>();
    ++state.useCount;
}

void BDAudioBufferBackingMemoryCache::stopSharedCacheUsage()
{
    auto& state = sharedState();
    std::shared_ptr<BDAudioBufferBackingMemoryCache> released;
    {
        std::lock_guard lock(state.lock);
        if (!state.cache)
            return;
        // Only the step from 1 to 0 gives up the pool. It is moved out here and destroyed after
        // the lock is released, so freeing its blocks does not hold up other threads.
        if (state.useCount-- == 1)
            released = std::move(state.cache);
    }
}

// Leaves the use count alone, unlike startSharedCacheUsage.
void BDAudioBufferBackingMemoryCache::createSharedCache()
{
    auto& state = sharedState();
    std::lock_guard lock(state.lock);
    if (!state.cache)
        state.cache = std::make_shared<BDAudioBufferBackingMemoryCache>();
}

void BDAudioBufferBackingMemoryCache::cleanupSharedCache()
{
    auto& state = sharedState();
    // Declared before the lock guard so that it is destroyed after it, with the mutex already
    // released.
    std::shared_ptr<BDAudioBufferBackingMemoryCache> released;
    std::lock_guard lock(state.lock);
    released = std::move(state.cache);
}

std::shared_ptr<BDAudioBufferBackingMemoryCache> BDAudioBufferBackingMemoryCache::sharedCache()
{
    auto& state = sharedState();
    std::lock_guard lock(state.lock);
    return state.cache;
}

std::shared_ptr<BDMemoryBlock> BDAudioBufferBackingMemoryCache::requestMemoryBlock()
{
    std::lock_guard lock(m_lock);
    if (!freeBuffers.empty()) {
        // Moving the node keeps the steady state free of allocations.
        auto node = freeBuffers.extract(freeBuffers.begin());
        std::shared_ptr<BDMemoryBlock> block = node.value();
        usedBuffers.insert(std::move(node));
        return block;
    }
    auto block = std::make_shared<BDMemoryBlock>();
    // The used set is how returnMemoryBlock later recognises the block as its own.
    usedBuffers.insert(block);
    return block;
}

void BDAudioBufferBackingMemoryCache::returnMemoryBlock(const std::shared_ptr<BDMemoryBlock>& block)
{
    std::lock_guard lock(m_lock);
    // An unknown or already returned block yields an empty node, so returning one twice changes
    // nothing.
    auto node = usedBuffers.extract(block);
    if (!node.empty())
        freeBuffers.insert(std::move(node));
}

size_t BDAudioBufferBackingMemoryCache::freeBlocksCount() const
{
    std::lock_guard lock(m_lock);
    return freeBuffers.size();
}

size_t BDAudioBufferBackingMemoryCache::usedBlocksCount() const
{
    std::lock_guard lock(m_lock);
    return usedBuffers.size();
}
