/*
 * Keeps a pixel buffer, a bitmap over its memory and a texture uploaded from it in step. A flag
 * records whether the texture matches the memory: didWritePixels clears it after bitmap drawing,
 * so the next textureWithCurrentPixels uploads again, while readBackTexture sets it once GL
 * drawing has been copied back.
 */
#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableViewBuffer.h"

#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"

ZVKDrawingCanvasRenderableViewBufferRef ZVKDrawingCanvasRenderableViewBuffer::create(
    PixelBufferRef pixelBuffer, const ZVKMetalTextureCacheRef& texturesCache)
{
    if (!pixelBuffer || !texturesCache)
        return nullptr;
    ZVKDrawingCanvasRenderableViewBufferRef buffer(new ZVKDrawingCanvasRenderableViewBuffer());
    buffer->m_pixelBuffer = std::move(pixelBuffer);
    buffer->m_texturesCache = texturesCache;
    auto* pixels = buffer->m_pixelBuffer.get();
    // The bitmap wraps the pixel buffer's memory without copying or owning it, so it is usable
    // only while m_pixelBuffer lives.
    buffer->m_context = QImage(pixels->baseAddress(), pixels->width(), pixels->height(), pixels->bytesPerRow(),
        QImage::Format_ARGB32_Premultiplied);
    if (!buffer->textureWithCurrentPixels())
        return nullptr;
    return buffer;
}

ZVKTextureRef ZVKDrawingCanvasRenderableViewBuffer::textureWithCurrentPixels()
{
    if (m_textureIsCurrent && m_texture)
        return m_texture->texture();
    ZVKMetalTextureRef texture;
    // On failure the flag is still false, so the next call tries the upload again instead of
    // answering with an outdated texture.
    if (m_texturesCache->createTextureFromImage(m_pixelBuffer.get(), ZVKPixelFormatBGRA8Unorm,
            std::size_t(m_pixelBuffer->width()), std::size_t(m_pixelBuffer->height()), 0, &texture)
        != kZVKReturnSuccess)
        return nullptr;
    m_texture = std::move(texture);
    m_textureIsCurrent = true;
    return m_texture->texture();
}

void ZVKDrawingCanvasRenderableViewBuffer::readBackTexture()
{
    if (!m_texture)
        return;
    m_pixelBuffer->lockBaseAddress();
    ZVKMetalDriver::sharedDriver()->readTexture(
        *m_texture->texture(), m_pixelBuffer->baseAddress(), std::size_t(m_pixelBuffer->bytesPerRow()));
    m_pixelBuffer->unlockBaseAddress();
    // The texture already holds these pixels.
    m_textureIsCurrent = true;
}

void ZVKDrawingCanvasRenderableViewBuffer::didWritePixels()
{
    m_textureIsCurrent = false;
}
