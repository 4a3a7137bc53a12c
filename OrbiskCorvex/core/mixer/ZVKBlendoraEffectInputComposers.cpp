/*
 * Changes what the base composer is about to draw. The blur and masking kinds put a processed copy
 * of the current frame in place of the renderer's texture 0, while the chroma key kind keeps the
 * texture and hands the draw's encoder to its processor. Each override calls the base hook first
 * where there is base work to do, then reads the frame and texture that the base holds only while
 * it draws. If a helper renderer or processor is null, the frame is drawn unprocessed.
 */
#include "OrbiskCorvex/core/mixer/ZVKBlendoraEffectInputComposers.h"

namespace {

// The provider's mask of the current frame as a texture of the composer's cache; the mask
// buffer is released once it is a texture.
ZVKMetalTextureRef maskTexture(
    const ZVKMaskProvider& provider, platform::PixelBuffer* frame, const ZVKMetalTextureCacheRef& cache)
{
    if (!provider || !frame || !cache)
        return nullptr;
    PixelBufferRef mask = provider(frame);
    if (!mask)
        return nullptr;
    ZVKMetalTextureRef texture;
    cache->createTextureFromImage(
        mask.get(), ZVKPixelFormatBGRA8Unorm, std::size_t(mask->width()), std::size_t(mask->height()), 0, &texture);
    return texture;
}

} // namespace

void ZVKBlendoraBlurInputComposer::initialize()
{
    ZVKBlendoraInputComposer::initialize();
    m_blurRenderer = ZVKBlendoraBlurRenderer::create();
}

void ZVKBlendoraBlurInputComposer::composerWillRender(ZVKMetalTextureRenderer& renderer)
{
    ZVKBlendoraInputComposer::composerWillRender(renderer);
    if (!inputFrameTexture() || !m_blurRenderer)
        return;
    ZVKTextureRef blurred;
    // When the provider gives no mask for a frame, blurred stays null and the frame is drawn
    // sharp; it does not fall back to blurring the whole picture.
    if (m_maskProvider) {
        if (auto mask = maskTexture(m_maskProvider, inputFrame(), textureCache()))
            blurred = m_blurRenderer->blurredTextureFromAndMask(inputFrameTexture(), mask->texture());
    } else {
        blurred = m_blurRenderer->blurredTextureFrom(inputFrameTexture());
    }
    if (blurred)
        renderer.setInputTexture(blurred, 0);
}

void ZVKBlendoraChromaKeyInputComposer::initialize()
{
    ZVKBlendoraInputComposer::initialize();
    m_chromaKeyImageProcessor = ZVKChromaKeyImageProcessor::create();
}

void ZVKBlendoraChromaKeyInputComposer::composerWillCustomizeRender(
    ZVKMetalTextureRenderer&, ZVKRenderCommandEncoder& encoder)
{
    // This kind answers true to customizesDraws(), which keeps the base off its opaque copy path,
    // where this hook is not called.
    if (m_chromaKeyImageProcessor)
        m_chromaKeyImageProcessor->processInRenderCommandEncoder(encoder);
}

void ZVKBlendoraMaskingInputComposer::initialize()
{
    ZVKBlendoraInputComposer::initialize();
    // The provider is fixed at construction, so without one the renderer is never made and
    // composerWillRender() stops after the base call.
    if (m_maskProvider)
        m_maskingRenderer = ZVKBlendoraMaskingRenderer::create();
}

void ZVKBlendoraMaskingInputComposer::composerWillRender(ZVKMetalTextureRenderer& renderer)
{
    ZVKBlendoraInputComposer::composerWillRender(renderer);
    if (!inputFrameTexture() || !m_maskingRenderer)
        return;
    if (auto mask = maskTexture(m_maskProvider, inputFrame(), textureCache()))
        if (auto masked = m_maskingRenderer->maskedTextureFromAndMask(inputFrameTexture(), mask->texture()))
            renderer.setInputTexture(masked, 0);
}
