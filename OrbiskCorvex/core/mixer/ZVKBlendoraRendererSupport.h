#pragma once

// Helpers shared by the mixer's off-screen renderers (not exported).
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <cstring>

namespace zvkmixer {

inline ZVKGpuBufferRef opacitiesBuffer()
{
    auto buffer = std::make_shared<ZVKGpuBuffer>(4 * sizeof(float));
    const float ones[4] = { 1, 1, 1, 1 };
    std::memcpy(buffer->contents(), ones, sizeof ones);
    return buffer;
}

inline ZVKRenderPipelineStateRef stateFor(const char* vertex, const char* fragment)
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    return driver->pipelineStateGenerator()->generateCachedState(
        driver->newFunctionWithName(vertex), driver->newFunctionWithName(fragment));
}

// An off-screen renderer of BGRA pixel buffers of this size.
inline std::shared_ptr<ZVKMetalTextureRenderer> offscreenRenderer(
    int width, int height, const ZVKMetalTextureCacheRef& cache)
{
    auto renderer = ZVKMetalTextureRenderer::create();
    ZVKPixelBufferAttributes attributes;
    attributes.ioSurfaceProperties = true;
    attributes.setPixelBufferWidth(std::uint64_t(width), std::uint64_t(height));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    if (!renderer || !renderer->configureWithOutputImageSize({ double(width), double(height) }, attributes, cache))
        return nullptr;
    return renderer;
}

// A bitmap of `bitmapSize` placed into the whole (w, h) target with a content mode.
inline void placeSprite(const ZVKGpuBufferRef& vertices, const ZVKGpuBufferRef& texCoords, int w, int h,
    ZVKContentMode mode, platform::Size bitmapSize)
{
    const platform::Size size { double(w), double(h) };
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput({ 0, 0, size.width, size.height }, size,
        { 0, 0, size.width, size.height }, mode, { 0, 0, 1, 1 }, bitmapSize, 4, false, false,
        static_cast<float*>(vertices->contents()), static_cast<float*>(texCoords->contents()));
}

} // namespace zvkmixer
