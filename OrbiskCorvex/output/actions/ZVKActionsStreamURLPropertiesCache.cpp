/*
 * Keeps one provider for the whole process in a holder made on first use; a mutex covers reading
 * and replacing, and a reader gets its own shared reference, so a provider replaced meanwhile
 * lives on while in use.
 */
#include "ZVKActionsStreamURLPropertiesCache.h"

#include <mutex>

namespace {
struct SharedProvider {
    std::mutex lock;
    std::shared_ptr<ZVKActionsStreamURLPropertiesCacheProvider> provider;
};
SharedProvider& shared()
{
    static SharedProvider instance;
    return instance;
}
} // namespace

std::shared_ptr<ZVKActionsStreamURLPropertiesCacheProvider> ZVKActionsStreamURLPropertiesCache::sharedCacheProvider()
{
    std::lock_guard guard(shared().lock);
    return shared().provider;
}

void ZVKActionsStreamURLPropertiesCache::setSharedCacheProvider(
    std::shared_ptr<ZVKActionsStreamURLPropertiesCacheProvider> provider)
{
    std::lock_guard guard(shared().lock);
    if (shared().provider != provider)
        shared().provider = std::move(provider);
}
