#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <memory>
#include <string>

// What the host remembers of earlier probes. The engine has none of its own.
class ZVK_EXPORT ZVKActionsStreamURLPropertiesCacheProvider {
public:
    virtual ~ZVKActionsStreamURLPropertiesCacheProvider() = default;
    // 0: nothing known.
    virtual unsigned cachedPropertiesForURL(const std::string& url) = 0;
    virtual void saveToCacheProperties(unsigned properties, const std::string& url) = 0;
};

// The process-wide provider, installed by the host before probes run.
class ZVK_EXPORT ZVKActionsStreamURLPropertiesCache {
public:
    static std::shared_ptr<ZVKActionsStreamURLPropertiesCacheProvider> sharedCacheProvider();
    static void setSharedCacheProvider(std::shared_ptr<ZVKActionsStreamURLPropertiesCacheProvider> provider);
};
