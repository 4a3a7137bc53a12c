/*
 * Turns the CPU reference's images and quads into pixel buffers, textures and vertex data, and
 * sets up a renderer that draws into a pixel buffer. The renderer is built through onVideo, which
 * blocks until its work on the video processing queue is done; the other helpers run on the
 * caller's thread.
 */
#pragma once

#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "OrbiskCorvex/tests/ZVKCpuReference.h"

#include <cstring>

namespace gputest {

inline ZVKMetalDriver& driver()
{
    return *ZVKMetalDriver::sharedDriver();
}

inline void onVideo(const std::function<void()>& work)
{
    driver().runSynchronouslyOnVideoProcessingQueue(work);
}

inline PixelBufferRef bufferFromImage(const cpuref::Image& image)
{
    auto buffer = platform::PixelBuffer::create(image.width, image.height);
    cpuref::toBuffer(image, *buffer);
    return buffer;
}

inline ZVKMetalTextureRef textureFromImage(const ZVKMetalTextureCacheRef& cache, const cpuref::Image& image)
{
    auto buffer = bufferFromImage(image);
    ZVKMetalTextureRef texture;
    cache->createTextureFromImage(buffer.get(), 80, image.width, image.height, 0, &texture);
    return texture;
}

inline ZVKGpuBufferRef floats(std::initializer_list<float> values)
{
    // Sized in bytes, four per float: the sixteen values of a quad's vertices take 64.
    auto buffer = std::make_shared<ZVKGpuBuffer>(values.size() * 4);
    std::memcpy(buffer->contents(), values.begin(), values.size() * 4);
    return buffer;
}

// Strip order: top-left, top-right, bottom-left, bottom-right.
inline ZVKGpuBufferRef quadVertices(const cpuref::Quad& q)
{
    return floats({ q.x0, q.y0, 0, 1, q.x1, q.y0, 0, 1, q.x0, q.y1, 0, 1, q.x1, q.y1, 0, 1 });
}

// Keeps the corner order of quadVertices, so the two buffers can be drawn together as one strip.
inline ZVKGpuBufferRef quadTexCoords(const cpuref::Quad& q)
{
    return floats({ q.u0, q.v0, q.u1, q.v0, q.u0, q.v1, q.u1, q.v1 });
}

inline std::shared_ptr<ZVKMetalTextureRenderer> pixelBufferRenderer(int width, int height, bool msaa = false)
{
    std::shared_ptr<ZVKMetalTextureRenderer> renderer;
    // The call is synchronous, so the renderer captured by reference is set before it is returned.
    onVideo([&] {
        renderer = ZVKMetalTextureRenderer::create();
        ZVKMetalTextureCacheRef cache;
        ZVKMetalTextureCacheCreate(&cache);
        renderer->configureWithOutputImageSize(
            { double(width), double(height) }, ZVKPixelBuffer::defaultAttributesWithWidth(width, height), cache, msaa);
    });
    return renderer;
}

} // namespace gputest
