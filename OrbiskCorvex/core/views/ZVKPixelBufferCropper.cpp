/*
 * Draws the chosen part of a source pixel buffer into another pixel buffer with a single textured
 * sprite. The constructor builds the caches and the renderer on the video-processing queue, and
 * each crop runs there too while the caller waits. A crop loads the source as a texture, settles
 * the output size, fills in the matrix, vertices and texture coordinates, then draws and retains
 * the renderer's output. A step that fails before the drawing leaves the result null.
 */
#include "OrbiskCorvex/core/views/ZVKPixelBufferCropper.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <cmath>

ZVKPixelBufferCropper::ZVKPixelBufferCropper()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return;
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        if (ZVKMetalTextureCacheCreate(&m_texturesCache) != kZVKReturnSuccess)
            return;
        m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        m_textureRendererCroppedPreview = ZVKMetalTextureRenderer::create();
        m_textureRendererCroppedPreview->setRenderPipelineState(driver->pipelineStateGenerator()->defaultState());
        // 64 bytes hold the 16 floats of a 4 by 4 matrix. The renderer gets this buffer once, and
        // each crop rewrites its contents in place.
        m_croppedPreviewProjectionMatrix = std::make_shared<ZVKGpuBuffer>(64);
        m_textureRendererCroppedPreview->setProjectionMatrix(m_croppedPreviewProjectionMatrix);
    });
}

ZVKPixelBufferCropper::~ZVKPixelBufferCropper()
{
    ZVKMetalTextureCacheFlush(m_texturesCache, 0);
}

PixelBufferRef ZVKPixelBufferCropper::createCroppedFrameFrom(platform::PixelBuffer* source)
{
    if (!m_texturesCache || !source)
        return nullptr;
    PixelBufferRef result;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
        if (!loader || !loader->loadPixelBuffer(source) || !loader->texture())
            return;
        const ZVKTextureRef texture = loader->texture();
        platform::Size size = m_cropSize;
        // Rounded to whole pixels: a crop width of 0.5 on a 1281 pixel source gives 640.5, so 641.
        // A very thin crop can round to 0 and is refused below.
        if (size.isZero())
            size = { std::round(m_cropRect.size.width * source->width()),
                std::round(m_cropRect.size.height * source->height()) };
        if (size.width <= 0 || size.height <= 0)
            return;
        if (!m_textureRendererCroppedPreview->configureWithOutputImageSize(size,
                ZVKPixelBuffer::defaultAttributesWithWidth(std::uint64_t(size.width), std::uint64_t(size.height)),
                m_texturesCache)
            || !m_textureRendererCroppedPreview->startRendering())
            return;
        auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto coordinates
            = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        const platform::Rect whole(0, 0, size.width, size.height);
        ZVKCoordinatesHelper::projectionMatrixForOutputRect(
            whole, static_cast<float*>(m_croppedPreviewProjectionMatrix->contents()));
        platform::Rect crop = m_cropRect;
        // Turns a bottom-based origin into a top-based one: y 0.1 with height 0.3 becomes 1 - 0.3
        // - 0.1 = 0.6.
        if (m_useBottomOriginForCropRect)
            crop.origin.y = 1 - crop.size.height - crop.origin.y;
        ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(whole, size, whole, ZVKContentModeScaleToFill, crop,
            { double(texture->width()), double(texture->height()) }, 4, false,
            static_cast<float*>(vertices->contents()), static_cast<float*>(coordinates->contents()));
        m_textureRendererCroppedPreview->setInputTexturesCount(1);
        m_textureRendererCroppedPreview->setInputTexture(texture, 0);
        m_textureRendererCroppedPreview->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
            ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates, nullptr, nullptr);
        // The handler has to run before this block ends, since it fills the local result by
        // reference and the source is unloaded right after.
        m_textureRendererCroppedPreview->completeRenderingWithHandler(
            [&] {
                m_metalBuffersCache->returnBuffer(vertices);
                m_metalBuffersCache->returnBuffer(coordinates);
                result = PixelBufferRef::retain(m_textureRendererCroppedPreview->outputPixelBuffer());
            },
            true);
        loader->unloadPixelBuffer();
    });
    return result;
}
