/*
 * Creates the contexts that carry one frame's content, and holds the draw parameters that can
 * still change afterwards. Each factory fills a fresh object before handing it out, so the content
 * fields are written without the lock. Both pixel buffer factories rely on wrapBitmap(), which
 * needs m_pixelBuffer to be set first. Later changes to crop rects, transform, size, handler,
 * pipeline state and custom buffers go through m_lock, while alpha, flips, orientation and content
 * mode are atomics. copyWithDegreenedPixelBufferNoCopy() joins the two halves: new content from a
 * factory, parameters from this context.
 */
#include "OrbiskCorvex/core/views/ZVKRenderableViewContext.h"

#include <cmath>
#include <limits>

ZVKRenderableViewContext::ZVKRenderableViewContext() = default;
ZVKRenderableViewContext::~ZVKRenderableViewContext() = default;

ZVKRenderableViewContextRef ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
    platform::Size size)
{
    auto context = std::make_shared<ZVKRenderableViewContext>();
    double width = size.width, height = size.height;
    if (width == 0 || height == 0)
        return context;
    // Raises a fraction such as 0.4 to 1, which the truncation below would otherwise turn into 0.
    width = std::max(width, 1.0);
    height = std::max(height, 1.0);
    // The height limit first: a very wide and tall request fits 1024 rows and may stay wider
    // than 2048. The factor is a float, so the limited side can come out one below its limit.
    float factor = 1;
    // For 8192 x 2048 the factor is 0.5 and the result 4096 x 1024, as the width test is not
    // reached. 4096 x 1000 takes the second branch and becomes 2048 x 500.
    if (height > 1024)
        factor = float(1024 / height);
    else if (width > 2048)
        factor = float(2048 / width);
    if (factor != 1) {
        width = std::trunc(width * double(factor));
        height = std::trunc(height * double(factor));
    }
    // Sides that were not reduced can still have a fraction: 100.7 becomes 100, so the recorded
    // size agrees with the integers passed to the buffer.
    width = std::trunc(width);
    height = std::trunc(height);
    context->m_internalBufferSize = { width, height };
    context->m_pixelBuffer = platform::PixelBuffer::create(int(width), int(height), platform::kPixelFormat32BGRA);
    context->m_bitmapScale = factor;
    context->wrapBitmap();
    return context;
}

ZVKRenderableViewContextRef ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(
    platform::PixelBuffer* buffer)
{
    if (!buffer)
        return nullptr;
    auto context = std::make_shared<ZVKRenderableViewContext>();
    context->m_internalBufferSize = { double(buffer->width()), double(buffer->height()) };
    // The reference keeps the memory alive for the bitmap that wrapBitmap() lays over it.
    // m_bitmapScale stays 1 because nothing is reduced here.
    context->m_pixelBuffer = PixelBufferRef::retain(buffer);
    context->wrapBitmap();
    return context;
}

ZVKRenderableViewContextRef ZVKRenderableViewContext::createVideoRenderableViewContextForBlendoraOutput()
{
    auto context = std::make_shared<ZVKRenderableViewContext>();
    context->m_contentType = kContentTypeBlendoraOutput;
    return context;
}

ZVKRenderableViewContextRef ZVKRenderableViewContext::createVideoRenderableViewContextWithMetalTexture(
    ZVKTextureRef texture)
{
    if (!texture)
        return nullptr;
    auto context = std::make_shared<ZVKRenderableViewContext>();
    context->m_contentType = kContentTypeTexture;
    context->m_texture = std::move(texture);
    return context;
}

void ZVKRenderableViewContext::wrapBitmap()
{
    // Only BGRA buffers have a bitmap: QImage's premultiplied ARGB32 is BGRA in memory.
    if (!m_pixelBuffer || m_pixelBuffer->pixelFormat() != platform::kPixelFormat32BGRA)
        return;
    // The image uses the buffer's memory without owning it, so m_pixelBuffer must outlive it;
    // being declared earlier in the class, it is also destroyed later. The stride is passed
    // explicitly because rows may be padded beyond four bytes per pixel.
    m_graphicalContext = QImage(m_pixelBuffer->baseAddress(), m_pixelBuffer->width(), m_pixelBuffer->height(),
        m_pixelBuffer->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
}

ZVKTextureRef ZVKRenderableViewContext::texture() const
{
    std::lock_guard lock(m_lock);
    return m_texture;
}

QImage ZVKRenderableViewContext::image() const
{
    // The copy owns its pixels, so it outlives the context and does not change when the buffer is
    // drawn into later.
    return m_graphicalContext.copy();
}

void ZVKRenderableViewContext::addCustomPixelBuffer(platform::PixelBuffer* buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(m_lock);
    // Buffers keep the order in which they were added, and adding the same one twice lists it
    // twice.
    m_customPixelBuffers.push_back(PixelBufferRef::retain(buffer));
}

void ZVKRenderableViewContext::addMaskCustomPixelBuffer(platform::PixelBuffer* buffer)
{
    if (!buffer)
        return;
    std::lock_guard lock(m_lock);
    // There is one mask at a time: a new one replaces the old, and null above leaves the current
    // one in place.
    m_maskCustomPixelBuffer = PixelBufferRef::retain(buffer);
}

std::vector<PixelBufferRef> ZVKRenderableViewContext::customPixelBuffers() const
{
    std::lock_guard lock(m_lock);
    // Working on a copy lets the caller iterate without the lock, and appending the mask to it
    // leaves the member list unchanged.
    auto buffers = m_customPixelBuffers;
    if (m_maskCustomPixelBuffer)
        buffers.push_back(m_maskCustomPixelBuffer);
    return buffers;
}

bool ZVKRenderableViewContext::hasMaskCustomPixelBuffer() const
{
    std::lock_guard lock(m_lock);
    return bool(m_maskCustomPixelBuffer);
}

platform::PixelBuffer* ZVKRenderableViewContext::maskCustomPixelBuffer() const
{
    std::lock_guard lock(m_lock);
    // The lock covers just the read. The pointer carries no reference, so it is valid only as long
    // as this context or another owner keeps that mask.
    return m_maskCustomPixelBuffer.get();
}

ZVKRenderableViewContextRef ZVKRenderableViewContext::copyWithDegreenedPixelBufferNoCopy(
    platform::PixelBuffer* buffer) const
{
    auto copy = createVideoRenderableViewContextWithBackingBufferNoCopy(buffer);
    if (!copy)
        return nullptr;
    // Keeps the locked values from changing halfway through the copy. The new context needs no
    // lock of its own, as no other thread can see it yet.
    std::lock_guard lock(m_lock);
    copy->m_layerCropRect = m_layerCropRect;
    copy->m_customCropRect = m_customCropRect;
    copy->m_transform = m_transform;
    // Atomics cannot be assigned from one another, hence load and store. Their setters do not take
    // m_lock, so these values can still change during the copy.
    copy->m_alpha.store(m_alpha.load());
    copy->m_verticallyFlipped.store(m_verticallyFlipped.load());
    copy->m_horizontallyFlipped.store(m_horizontallyFlipped.load());
    copy->m_contentsOrientation.store(m_contentsOrientation.load());
    copy->m_contentMode.store(m_contentMode.load());
    copy->m_renderCustomizationHandler = m_renderCustomizationHandler;
    copy->m_customPipelineState = m_customPipelineState;
    copy->m_customPixelBuffers = m_customPixelBuffers;
    copy->m_maskCustomPixelBuffer = m_maskCustomPixelBuffer;
    return copy;
}

platform::Rect ZVKRenderableViewContext::layerCropRect() const
{
    // Each accessor locks for itself, so two calls in a row, say for crop and transform, can
    // return values from different updates.
    std::lock_guard lock(m_lock);
    return m_layerCropRect;
}

void ZVKRenderableViewContext::setLayerCropRect(platform::Rect rect)
{
    std::lock_guard lock(m_lock);
    m_layerCropRect = rect;
}

platform::Rect ZVKRenderableViewContext::customCropRect() const
{
    std::lock_guard lock(m_lock);
    return m_customCropRect;
}

void ZVKRenderableViewContext::setCustomCropRect(platform::Rect rect)
{
    std::lock_guard lock(m_lock);
    m_customCropRect = rect;
}

platform::AffineTransform ZVKRenderableViewContext::transform() const
{
    std::lock_guard lock(m_lock);
    return m_transform;
}

void ZVKRenderableViewContext::setTransform(const platform::AffineTransform& transform)
{
    std::lock_guard lock(m_lock);
    m_transform = transform;
}

platform::Size ZVKRenderableViewContext::size() const
{
    std::lock_guard lock(m_lock);
    return m_size;
}

void ZVKRenderableViewContext::setSize(platform::Size size)
{
    std::lock_guard lock(m_lock);
    m_size = size;
}

ZVKRenderableViewContext::RenderCustomizationHandler ZVKRenderableViewContext::renderCustomizationHandler() const
{
    std::lock_guard lock(m_lock);
    // Returning a copy lets the caller run the handler after the lock is released. The mutex is
    // not recursive, so a handler run under it would deadlock on calling a locking method here.
    return m_renderCustomizationHandler;
}

void ZVKRenderableViewContext::setRenderCustomizationHandler(RenderCustomizationHandler handler)
{
    std::lock_guard lock(m_lock);
    m_renderCustomizationHandler = std::move(handler);
}

ZVKRenderPipelineStateRef ZVKRenderableViewContext::customPipelineState() const
{
    std::lock_guard lock(m_lock);
    return m_customPipelineState;
}

void ZVKRenderableViewContext::setCustomPipelineState(ZVKRenderPipelineStateRef state)
{
    std::lock_guard lock(m_lock);
    m_customPipelineState = std::move(state);
}
