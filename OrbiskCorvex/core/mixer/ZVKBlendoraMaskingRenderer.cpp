/*
 * Cuts a texture out along a mask, over a flat colour or a background image. Both public calls
 * wait for the video-processing queue and end in render(), which finds renderers of the texture's
 * size, draws the image in a pass of its own if one is set, and then draws one sprite that samples
 * texture, mask and image. The background settings are shared with calling threads and guarded by
 * m_lock; a generation number tells the queue side when its uploaded copy of the image is stale.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendoraMaskingRenderer.h"

#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraRendererSupport.h"

using namespace zvkmixer;

std::shared_ptr<ZVKBlendoraMaskingRenderer> ZVKBlendoraMaskingRenderer::create()
{
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    std::shared_ptr<ZVKBlendoraMaskingRenderer> renderer(new ZVKBlendoraMaskingRenderer());
    // Set before the object is handed out, so backgroundColor() has a colour to return from the
    // start.
    renderer->m_backgroundColor = ZVKColor::clearColor();
    // The lambda captures locals by reference, which holds only because the call waits; on return
    // the states and the opacities are ready for render().
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        renderer->m_renderDefaultState = driver->pipelineStateGenerator()->defaultState();
        renderer->m_renderAlphaMaskedState = stateFor("vertexShaderWithPerVertexOpacity", "alphaMaskingFragmentShader");
        renderer->m_renderImageMaskedState = stateFor("vertexShaderWithPerVertexOpacity", "imageMaskingFragmentShader");
        renderer->m_opacitiesBuffer = opacitiesBuffer();
    });
    return renderer;
}

ZVKBlendoraMaskingRenderer::~ZVKBlendoraMaskingRenderer()
{
    // The textures and renderers move into the closure, so their references go away with it and
    // not with this object's members.
    ZVKMetalDriver::sharedDriver()->performCleanup(
        [a = std::move(m_textureRenderer), b = std::move(m_backgroundRenderer), c = std::move(m_texturesCache),
            d = std::move(m_imageTexture)] {});
}

QImage ZVKBlendoraMaskingRenderer::backgroundImage() const
{
    std::lock_guard lock(m_lock);
    return m_backgroundImage;
}

void ZVKBlendoraMaskingRenderer::setBackgroundImage(const QImage& image)
{
    std::lock_guard lock(m_lock);
    // QImage compares pixels here, so setting an equal image again keeps the generation and costs
    // no new upload.
    if (image == m_backgroundImage)
        return;
    m_backgroundImage = image;
    ++m_backgroundGeneration;
}

std::shared_ptr<ZVKColor> ZVKBlendoraMaskingRenderer::backgroundColor() const
{
    std::lock_guard lock(m_lock);
    return m_backgroundColor;
}

void ZVKBlendoraMaskingRenderer::setBackgroundColor(std::shared_ptr<ZVKColor> color)
{
    std::lock_guard lock(m_lock);
    // A null colour means clear, which keeps m_backgroundColor non-null for render().
    m_backgroundColor = color ? std::move(color) : ZVKColor::clearColor();
}

std::shared_ptr<ZVKMetalTextureRenderer> ZVKBlendoraMaskingRenderer::rendererForSize(int width, int height)
{
    // Both renderers are made together at one size, so checking the main one is enough.
    if (m_textureRenderer && m_textureRenderer->outputSize() == platform::Size { double(width), double(height) })
        return m_textureRenderer;
    if (m_texturesCache)
        m_texturesCache->flush();
    m_texturesCache = ZVKMetalTextureCache::create();
    m_textureRenderer = offscreenRenderer(width, height, m_texturesCache);
    m_backgroundRenderer = offscreenRenderer(width, height, m_texturesCache);
    if (!m_textureRenderer || !m_backgroundRenderer) {
        // Forgetting the main renderer makes the next call try again; otherwise it would pass the
        // size check above with no background renderer behind it.
        m_textureRenderer = nullptr;
        return nullptr;
    }
    // The background is only sampled by the main pass, so its pixels are not needed in CPU memory.
    m_backgroundRenderer->setReadsBackOutput(false);
    return m_textureRenderer;
}

// The background image placed into (w, h) by the content mode, drawn in a pass of its own.
ZVKTextureRef ZVKBlendoraMaskingRenderer::backgroundTexture(int w, int h)
{
    QImage image;
    std::uint64_t generation;
    {
        // Image and generation are copied together so they match, and the upload below runs
        // without holding up the setters.
        std::lock_guard lock(m_lock);
        image = m_backgroundImage;
        generation = m_backgroundGeneration;
    }
    if (image.isNull())
        return nullptr;
    // With generation 1 uploaded, later frames skip this until a new image makes it 2. A failed
    // upload leaves the texture null and is tried again on the next frame.
    if (!m_imageTexture || m_imageTextureGeneration != generation) {
        m_imageTexture = ZVKTextureLoader::textureFromImage(image);
        m_imageTextureGeneration = generation;
    }
    // The pass is started last in this condition, so a missing image texture does not leave a
    // started pass uncompleted.
    if (!m_imageTexture || !m_backgroundRenderer->startRendering())
        return nullptr;
    auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto texCoords = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    placeSprite(vertices, texCoords, w, h, contentMode(),
        { double(m_imageTexture->width()), double(m_imageTexture->height()) });
    m_backgroundRenderer->setInputTexturesCount(1);
    m_backgroundRenderer->setInputTexture(m_imageTexture, 0);
    m_backgroundRenderer->setRenderPipelineState(m_renderDefaultState);
    m_backgroundRenderer->renderSpriteWithPrimitivesOfType(ZVKPrimitiveTypeTriangleStrip, 0,
        ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords, nullptr, nullptr);
    m_backgroundRenderer->completeRenderingWithHandler(nullptr, true);
    m_metalBuffersCache.returnBuffer(vertices);
    m_metalBuffersCache.returnBuffer(texCoords);
    return m_backgroundRenderer->outputTexture();
}

bool ZVKBlendoraMaskingRenderer::render(const ZVKTextureRef& texture, const ZVKTextureRef& mask, bool readBack)
{
    if (!texture || !mask)
        return false;
    const int w = texture->width(), h = texture->height();
    auto renderer = rendererForSize(w, h);
    if (!renderer)
        return false;
    // This pass has to finish before the main one samples it. Null means no image or a failed
    // pass, and the colour is used instead.
    ZVKTextureRef background = backgroundTexture(w, h);
    auto vertices = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto texCoords = m_metalBuffersCache.requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    // The bitmap is as large as the target, so the content mode has nothing to scale or crop; it
    // matters for the background image only.
    placeSprite(vertices, texCoords, w, h, contentMode(), { double(w), double(h) });
    bool rendered = false;
    // Set on each call because the same renderer serves both the texture and the pixel buffer
    // variant.
    renderer->setReadsBackOutput(readBack);
    if (background) {
        renderer->setBackgroundColor(ZVKColor::clearColor());
        renderer->setInputTexturesCount(3);
        // Slots 0 and 1 hold the texture and the mask in both branches; slot 2 is bound only for
        // the image shader.
        renderer->setInputTexture(background, 2);
        renderer->setRenderPipelineState(m_renderImageMaskedState);
    } else {
        renderer->setBackgroundColor(backgroundColor());
        renderer->setInputTexturesCount(2);
        renderer->setRenderPipelineState(m_renderAlphaMaskedState);
    }
    renderer->setInputTexture(texture, 0);
    renderer->setInputTexture(mask, 1);
    if (renderer->startRendering()) {
        renderer->renderSpriteWithPrimitivesOfType(
            ZVKPrimitiveTypeTriangleStrip, 0, ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords,
            [&](ZVKRenderCommandEncoder& encoder) {
                // Four ones, one for each sprite vertex, so the opacity input leaves the sprite
                // fully opaque.
                encoder.setVertexBuffer(m_opacitiesBuffer, 0, kBlendoraMetalDriverOpacityBindIndex);
            },
            nullptr);
        renderer->completeRenderingWithHandler(nullptr, true);
        rendered = true;
    }
    // Reached whether or not the pass started, so the borrowed buffers go back to the cache on
    // both paths.
    m_metalBuffersCache.returnBuffer(vertices);
    m_metalBuffersCache.returnBuffer(texCoords);
    return rendered;
}

ZVKTextureRef ZVKBlendoraMaskingRenderer::maskedTextureFromAndMask(
    const ZVKTextureRef& texture, const ZVKTextureRef& mask)
{
    if (!texture || !mask)
        return nullptr;
    ZVKTextureRef result;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        if (render(texture, mask, false))
            result = m_textureRenderer->outputTexture();
    });
    return result;
}

PixelBufferRef ZVKBlendoraMaskingRenderer::maskedPixelBufferFromAndMask(
    const ZVKTextureRef& texture, const ZVKTextureRef& mask)
{
    if (!texture || !mask)
        return nullptr;
    PixelBufferRef result;
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        // Read back here because the caller wants pixels, and retained so the result holds a
        // reference of its own apart from the renderer's.
        if (render(texture, mask, true))
            result = PixelBufferRef::retain(m_textureRenderer->outputPixelBuffer());
    });
    return result;
}
