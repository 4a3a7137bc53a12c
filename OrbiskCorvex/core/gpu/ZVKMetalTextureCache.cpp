/*
 * Turns BGRA pixel buffers into textures, uploading only when it has to. A request first looks for
 * a texture already backing the buffer, then for an earlier upload of the same buffer, generation
 * and size, and last fills an idle or new texture. Displaced uploads become idle textures when
 * nobody else holds them. One lock guards the upload list, the idle pool and the counter, but is
 * released while waiting for the video thread. The free functions at the end wrap this in status
 * codes.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

#include <algorithm>

ZVKMetalTexture::~ZVKMetalTexture()
{
    if (m_recycle)
        if (auto cache = m_cache.lock())
            cache->recycle(std::move(m_texture));
}

ZVKMetalTextureCacheRef ZVKMetalTextureCache::create()
{
    if (!ZVKMetalDriver::sharedDriver())
        return nullptr;
    return ZVKMetalTextureCacheRef(new ZVKMetalTextureCache());
}

void ZVKMetalTextureCache::recycle(ZVKTextureRef texture)
{
    std::lock_guard lock(m_lock);
    recycleLocked(std::move(texture));
}

void ZVKMetalTextureCache::recycleLocked(ZVKTextureRef texture)
{
    // A texture someone still samples is not rewritten: it goes with its last holder.
    if (!texture || texture.use_count() > 1)
        return;
    // A few idle textures per size are enough for the frames in flight.
    if (m_idle.count({ texture->width(), texture->height() }) < 8)
        m_idle.emplace(std::pair { texture->width(), texture->height() }, std::move(texture));
}

std::int32_t ZVKMetalTextureCache::createTextureFromImage(platform::PixelBuffer* image, std::uint64_t pixelFormat,
    std::size_t width, std::size_t height, std::size_t planeIndex, ZVKMetalTextureRef* textureOut)
{
    if (!textureOut)
        return kZVKReturnInvalidArgument;
    *textureOut = nullptr;
    if (!image || planeIndex != 0 || width == 0 || height == 0)
        return kZVKReturnInvalidArgument;
    if (pixelFormat != ZVKPixelFormatBGRA8Unorm || image->pixelFormat() != platform::kPixelFormat32BGRA)
        return kZVKReturnInvalidPixelFormat;
    if (width > std::size_t(image->width()) || height > std::size_t(image->height()))
        return kZVKReturnInvalidArgument;
    // Not checked for null: create() makes no cache without a driver, and the driver is kept for
    // the process.
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    ZVKMetalTextureRef wrapper(new ZVKMetalTexture());
    wrapper->m_buffer = platform::Ref<platform::PixelBuffer>::retain(image);
    if (auto backing = driver->textureBackingPixelBuffer(image);
        backing && std::size_t(backing->width()) == width && std::size_t(backing->height()) == height) {
        wrapper->m_texture = backing;
        *textureOut = wrapper;
        return kZVKReturnSuccess;
    }
    // Read before the upload: if the generation changes meanwhile, the entry keeps the older
    // number and the next request uploads again.
    const std::uint64_t generation = image->generation();
    ZVKTextureRef texture;
    {
        std::lock_guard lock(m_lock);
        auto cached = std::find_if(
            m_uploads.begin(), m_uploads.end(), [&](const CachedUpload& upload) { return upload.buffer == image; });
        if (cached != m_uploads.end()) {
            // A hit is taken out and pushed back at the end, which keeps the list ordered from
            // least to most recently used.
            CachedUpload hit = std::move(*cached);
            m_uploads.erase(cached);
            if (hit.generation == generation && hit.texture->width() == int(width)
                && hit.texture->height() == int(height)) {
                wrapper->m_texture = hit.texture;
                m_uploads.push_back(std::move(hit));
                *textureOut = wrapper;
                return kZVKReturnSuccess;
            }
            // A stale or differently sized upload gives up its texture. If nobody else holds it
            // and the size fits, the search just below can pick it up again.
            recycleLocked(std::move(hit.texture));
        }
        auto it = m_idle.find({ int(width), int(height) });
        if (it != m_idle.end()) {
            texture = std::move(it->second);
            m_idle.erase(it);
        }
        // Counts upload attempts, including one whose texture allocation then fails.
        ++m_uploadsCount;
    }
    if (!texture)
        texture = ZVKTexture::create(int(width), int(height));
    if (!texture)
        return kZVKReturnAllocationFailed;
    // The lock is free during this wait, so work on the video thread can use or recycle into the
    // cache without blocking on this caller.
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { driver->writeTexture(*texture, image->baseAddress(), image->bytesPerRow()); });
    {
        std::lock_guard lock(m_lock);
        m_uploads.push_back({ image, generation, texture });
        if (m_uploads.size() > kMaximumCachedUploads) {
            // The oldest entry sits at the front. Its texture is moved out before the erase so the
            // cache holds one reference; if a wrapper still uses it, recycleLocked() leaves it to
            // that holder.
            ZVKTextureRef evicted = std::move(m_uploads.front().texture);
            m_uploads.erase(m_uploads.begin());
            recycleLocked(std::move(evicted));
        }
    }
    wrapper->m_texture = std::move(texture);
    *textureOut = wrapper;
    return kZVKReturnSuccess;
}

void ZVKMetalTextureCache::flush()
{
    std::lock_guard lock(m_lock);
    // Textures held by wrappers survive a flush, and the upload count is not reset.
    m_idle.clear();
    m_uploads.clear();
}

std::uint64_t ZVKMetalTextureCache::uploadsCount()
{
    std::lock_guard lock(m_lock);
    return m_uploadsCount;
}

std::size_t ZVKMetalTextureCache::idleTexturesCount()
{
    std::lock_guard lock(m_lock);
    return m_idle.size();
}

ZVKTextureRef ZVKMetalTextureGetTexture(const ZVKMetalTextureRef& texture)
{
    return texture ? texture->texture() : nullptr;
}

void ZVKMetalTextureCacheFlush(const ZVKMetalTextureCacheRef& cache, std::uint64_t)
{
    if (cache)
        cache->flush();
}

std::int32_t ZVKMetalTextureCacheCreate(ZVKMetalTextureCacheRef* cacheOut)
{
    if (!cacheOut)
        return kZVKReturnInvalidArgument;
    *cacheOut = ZVKMetalTextureCache::create();
    return *cacheOut ? kZVKReturnSuccess : kZVKReturnUnsupported;
}

std::int32_t ZVKMetalTextureCacheCreateTextureFromImage(const ZVKMetalTextureCacheRef& cache,
    platform::PixelBuffer* sourceImage, std::uint64_t pixelFormat, std::size_t width, std::size_t height,
    std::size_t planeIndex, ZVKMetalTextureRef* textureOut)
{
    if (!cache) {
        // The output is cleared here too, so a failed call does not leave the caller with an
        // earlier texture.
        if (textureOut)
            *textureOut = nullptr;
        return kZVKReturnInvalidArgument;
    }
    return cache->createTextureFromImage(sourceImage, pixelFormat, width, height, planeIndex, textureOut);
}
