/*
 * Gets a mask for a view's content from a provider callback and applies it in one of two ways. For
 * composition, the mask is attached to the renderable context together with the pipeline state
 * that draws it. For a still image, the pixels are multiplied by the mask on the CPU and then
 * optionally degreened. Pipeline states are built on first use on the video-processing queue and
 * kept in members guarded by m_statesLock.
 */
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

// Masking and degreening of a view's snapshots, and the pipeline states that draw them.

ZVKRenderableView::MaskProvider ZVKRenderableView::maskProvider() const
{
    // Returns a copy, so callers run the provider without holding the lock and a slow provider
    // does not block setMaskProvider.
    std::lock_guard lock(m_maskProviderLock);
    return m_maskProvider;
}

void ZVKRenderableView::setIsMaskingEnabled(bool enabled)
{
    m_isMaskingEnabled = enabled;
}

void ZVKRenderableView::setMaskProvider(MaskProvider provider)
{
    std::lock_guard lock(m_maskProviderLock);
    m_maskProvider = std::move(provider);
}

void ZVKRenderableView::setDegreenEnabled(bool enabled)
{
    m_degreenEnabled = enabled;
}

void ZVKRenderableView::setThresholdOfDegreen(double threshold)
{
    m_thresholdOfDegreen = threshold;
}

void ZVKRenderableView::addMaskFeaturesToRenderableContext(const ZVKRenderableViewContextRef& context)
{
    // One copy serves the whole call, so a provider replaced meanwhile takes effect from the next
    // call. Each early return below leaves the context as it was, with neither mask nor masking
    // state.
    const MaskProvider provider = maskProvider();
    if (!context || !provider)
        return;
    PixelBufferRef mask;
    if (context->contentType() == ZVKRenderableViewContext::kContentTypePixelBuffer) {
        mask = provider(context->pixelBuffer());
    } else if (context->contentType() == ZVKRenderableViewContext::kContentTypeTexture) {
        // The provider takes pixel buffers, so texture content is converted first. The converted
        // buffer is held until the provider has returned.
        PixelBufferRef converted = ZVKTextureLoader::createPixelBufferFromTexture(context->texture());
        if (!converted)
            return;
        mask = provider(converted.get());
    } else {
        return;
    }
    if (!mask)
        return;
    context->addMaskCustomPixelBuffer(mask.get());
    // Both states use the perspective vertex shader and the same masking fragment shader. They
    // differ in multisampling, which is chosen when the view really has a perspective transform.
    context->setCustomPipelineState(hasPerspectiveTransform() ? renderAlphaMaskedPerspectiveTransformMSAAState()
                                                              : renderAlphaMaskedPerspectiveTransformState());
}

std::shared_ptr<ZVKDegreenProcessor> ZVKRenderableView::degreenProcessor()
{
    // Created on first use. If creation gives null, nothing is remembered and the next call tries
    // again.
    if (!m_degreenProcessor)
        m_degreenProcessor = ZVKDegreenProcessor::create();
    return m_degreenProcessor;
}

PixelBufferRef ZVKRenderableView::createDegreenedPixelBufferFrom(platform::PixelBuffer* buffer)
{
    // Null means there is no degreened result, whether because degreening is off, the buffer is
    // null or no processor could be created. Callers have to tell these cases apart themselves.
    if (!buffer || !m_degreenEnabled)
        return nullptr;
    auto processor = degreenProcessor();
    return processor ? processor->createDegreenedPixelBufferFrom(buffer, float(m_thresholdOfDegreen)) : nullptr;
}

QImage ZVKRenderableView::createMaskImageWithImage(const QImage& image)
{
    if (image.isNull())
        return {};
    // Drawn over black without alpha: the grey of the premultiplied colour.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Premultiplied colour makes transparency darken the grey: white at alpha 128 is stored as 128
    // in each channel and gives 128. A clear pixel and an opaque black one both give 0.
    QImage grey(source.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* out = grey.scanLine(y);
        for (int x = 0; x < source.width(); ++x)
            out[x] = std::uint8_t(qGray(in[x]));
    }
    return grey;
}

// An empty image means that no masked result could be made: the input is null, no provider is set,
// or a step failed. It does not fall back to the unmasked image.
QImage ZVKRenderableView::maskedImageFrom(const QImage& image)
{
    const MaskProvider provider = maskProvider();
    if (image.isNull() || !provider)
        return {};
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto buffer = ZVKPixelBuffer::createPixelBufferFromCGImage(source, nullptr, {}, 0);
    if (!buffer)
        return {};
    PixelBufferRef mask = provider(buffer.get());
    if (!mask)
        return {};
    // This QImage only wraps the mask's memory, so mask must stay alive until the grey copy has
    // been made from it.
    const QImage maskImage(
        mask->baseAddress(), mask->width(), mask->height(), mask->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
    // The mask may have another size than the image. It is stretched to fit, ignoring its aspect
    // ratio, so that both can be indexed by the same x and y.
    const QImage grey = createMaskImageWithImage(maskImage).scaled(source.size());
    for (int y = 0; y < source.height(); ++y) {
        auto* pixels = reinterpret_cast<QRgb*>(source.scanLine(y));
        const auto* keep = grey.constScanLine(y);
        for (int x = 0; x < source.width(); ++x) {
            const int k = keep[x];
            const QRgb p = pixels[x];
            // Alpha is scaled along with the colours, which keeps the pixel validly premultiplied.
            // A channel of 200 under a mask value of 128 becomes 200 * 128 / 255 = 100 in integer
            // arithmetic.
            pixels[x] = qRgba(qRed(p) * k / 255, qGreen(p) * k / 255, qBlue(p) * k / 255, qAlpha(p) * k / 255);
        }
    }
    if (!m_degreenEnabled)
        return source;
    auto drawn = ZVKPixelBuffer::createPixelBufferFromCGImage(source, nullptr, {}, 0);
    auto degreened = drawn ? createDegreenedPixelBufferFrom(drawn.get()) : nullptr;
    // With degreening on, a failure gives an empty image, not the masked but still green one.
    if (!degreened)
        return {};
    // The copy is needed because the wrapped buffer is released when this function returns.
    return QImage(degreened->baseAddress(), degreened->width(), degreened->height(), degreened->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied)
        .copy();
}

ZVKRenderPipelineStateRef ZVKRenderableView::cachedState(
    ZVKRenderPipelineStateRef& slot, const char* vertex, const char* fragment, bool useMSAA, bool isDefault)
{
    // The lock is held through creation, so two callers asking for the same state do not both
    // build it. The slot must be a member that is reached only under this lock.
    std::lock_guard lock(m_statesLock);
    if (slot)
        return slot;
    ZVKMetalDriver* driver = ZVKMetalDriver::sharedDriver();
    if (!driver)
        return nullptr;
    // The call waits for the queue, which is why the block can capture locals and the slot by
    // reference. A null result leaves the slot empty, so a later call tries again.
    driver->runSynchronouslyOnVideoProcessingQueue([&] {
        auto* generator = driver->pipelineStateGenerator();
        if (isDefault)
            slot = generator->defaultState();
        else
            slot = generator->generateCachedState(
                driver->newFunctionWithName(vertex), driver->newFunctionWithName(fragment), useMSAA);
    });
    return slot;
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderDefaultState()
{
    // With isDefault set, the shader names and the multisampling flag are not read.
    return cachedState(m_renderDefaultState, nullptr, nullptr, false, true);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedState()
{
    return cachedState(
        m_renderAlphaMaskedState, "vertexShaderWithPerVertexOpacity", "alphaMaskingFragmentShader", false, false);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedPerspectiveTransformState()
{
    return cachedState(m_renderAlphaMaskedPerspectiveTransformState,
        "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", false, false);
}

ZVKRenderPipelineStateRef ZVKRenderableView::renderAlphaMaskedPerspectiveTransformMSAAState()
{
    return cachedState(m_renderAlphaMaskedPerspectiveTransformMSAAState,
        "vertexShaderWithPerVertexOpacityPerspectiveTransform", "alphaMaskingFragmentShader", true, false);
}
