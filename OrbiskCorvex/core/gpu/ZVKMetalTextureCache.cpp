#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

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
    if (!texture)
        return;
    std::lock_guard lock(m_lock);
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
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    ZVKMetalTextureRef wrapper(new ZVKMetalTexture());
    wrapper->m_buffer = platform::Ref<platform::PixelBuffer>::retain(image);
    if (auto backing = driver->textureBackingPixelBuffer(image);
        backing && std::size_t(backing->width()) == width && std::size_t(backing->height()) == height) {
        wrapper->m_texture = backing;
        *textureOut = wrapper;
        return kZVKReturnSuccess;
    }
    ZVKTextureRef texture;
    {
        std::lock_guard lock(m_lock);
        auto it = m_idle.find({ int(width), int(height) });
        if (it != m_idle.end()) {
            texture = std::move(it->second);
            m_idle.erase(it);
        }
    }
    if (!texture)
        texture = ZVKTexture::create(int(width), int(height));
    if (!texture)
        return kZVKReturnAllocationFailed;
    driver->runSynchronouslyOnVideoProcessingQueue(
        [&] { driver->writeTexture(*texture, image->baseAddress(), image->bytesPerRow()); });
    wrapper->m_texture = std::move(texture);
    wrapper->m_cache = weak_from_this();
    wrapper->m_recycle = true;
    *textureOut = wrapper;
    return kZVKReturnSuccess;
}

void ZVKMetalTextureCache::flush()
{
    std::lock_guard lock(m_lock);
    m_idle.clear();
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
        if (textureOut)
            *textureOut = nullptr;
        return kZVKReturnInvalidArgument;
    }
    return cache->createTextureFromImage(sourceImage, pixelFormat, width, height, planeIndex, textureOut);
}
