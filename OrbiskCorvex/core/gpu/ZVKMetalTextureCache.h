#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "platform/core/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Texture cache: turns BGRA pixel buffers into textures (by upload, or the producer's own texture
// for a texture-backed buffer). Uploads are cached by (buffer, generation): a buffer whose pixels
// did not change since its last upload gets the same texture again. Returns 0 on success like
// the Core Video calls it stands for.
class ZVKMetalTextureCache;
class ZVKMetalTexture;
using ZVKMetalTextureCacheRef = std::shared_ptr<ZVKMetalTextureCache>;
using ZVKMetalTextureRef = std::shared_ptr<ZVKMetalTexture>;

inline constexpr std::int32_t kZVKReturnSuccess = 0;
inline constexpr std::int32_t kZVKReturnInvalidArgument = -6661;
inline constexpr std::int32_t kZVKReturnAllocationFailed = -6662;
inline constexpr std::int32_t kZVKReturnUnsupported = -6663;
inline constexpr std::int32_t kZVKReturnInvalidPixelFormat = -6680;

// The cache's handle on one texture and the pixel buffer it shows; an uploaded texture goes back
// to its cache when the handle goes.
class ZVK_EXPORT ZVKMetalTexture {
public:
    ~ZVKMetalTexture();
    const ZVKTextureRef& texture() const { return m_texture; }
    platform::PixelBuffer* pixelBuffer() const { return m_buffer.get(); }

private:
    friend class ZVKMetalTextureCache;
    ZVKMetalTexture() = default;
    ZVKTextureRef m_texture;
    platform::Ref<platform::PixelBuffer> m_buffer;
    std::weak_ptr<ZVKMetalTextureCache> m_cache;
    bool m_recycle = false;
};

class ZVK_EXPORT ZVKMetalTextureCache : public std::enable_shared_from_this<ZVKMetalTextureCache> {
public:
    static ZVKMetalTextureCacheRef create();
    std::int32_t createTextureFromImage(platform::PixelBuffer* image, std::uint64_t pixelFormat, std::size_t width,
        std::size_t height, std::size_t planeIndex, ZVKMetalTextureRef* textureOut);
    // Frees idle textures and forgets every cached upload.
    void flush();
    std::size_t idleTexturesCount();
    // Uploads made so far (cache misses).
    std::uint64_t uploadsCount();

    // Cached uploads kept at most; the least recently used goes first.
    static constexpr std::size_t kMaximumCachedUploads = 16;

private:
    friend class ZVKMetalTexture;
    ZVKMetalTextureCache() = default;
    void recycle(ZVKTextureRef texture);
    void recycleLocked(ZVKTextureRef texture);
    struct CachedUpload {
        const platform::PixelBuffer* buffer = nullptr;
        std::uint64_t generation = 0;
        ZVKTextureRef texture;
    };
    std::mutex m_lock;
    std::multimap<std::pair<int, int>, ZVKTextureRef> m_idle;
    std::vector<CachedUpload> m_uploads; // most recently used last
    std::uint64_t m_uploadsCount = 0;
};

ZVK_EXPORT ZVKTextureRef ZVKMetalTextureGetTexture(const ZVKMetalTextureRef& texture);
ZVK_EXPORT void ZVKMetalTextureCacheFlush(const ZVKMetalTextureCacheRef& cache, std::uint64_t options);
ZVK_EXPORT std::int32_t ZVKMetalTextureCacheCreate(ZVKMetalTextureCacheRef* cacheOut);
ZVK_EXPORT std::int32_t ZVKMetalTextureCacheCreateTextureFromImage(const ZVKMetalTextureCacheRef& cache,
    platform::PixelBuffer* sourceImage, std::uint64_t pixelFormat, std::size_t width, std::size_t height,
    std::size_t planeIndex, ZVKMetalTextureRef* textureOut);
