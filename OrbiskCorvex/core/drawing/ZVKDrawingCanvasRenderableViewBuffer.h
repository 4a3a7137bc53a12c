#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureCache.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <QImage>

#include <memory>

// One canvas buffer: a BGRA pixel buffer, a bitmap (QImage) over its memory for QPainter
// instruments and its texture for GL instruments. The texture is an upload of the memory: GL
// drawing is read back into the memory afterwards, so both always show the same pixels.
// Used on the video-processing queue.
class ZVK_EXPORT ZVKDrawingCanvasRenderableViewBuffer {
public:
    // Null when no texture can be made for the buffer.
    static std::shared_ptr<ZVKDrawingCanvasRenderableViewBuffer> create(
        PixelBufferRef pixelBuffer, const ZVKMetalTextureCacheRef& texturesCache);

    platform::PixelBuffer* pixelBuffer() const { return m_pixelBuffer.get(); }
    QImage& context() { return m_context; }
    // The texture as last uploaded or drawn.
    ZVKTextureRef texture() const { return ZVKMetalTextureGetTexture(m_texture); }
    // Uploads the memory again after QPainter drawing (video-processing queue).
    ZVKTextureRef textureWithCurrentPixels();
    // Copies what GL drew into the texture back into the memory (video-processing queue).
    void readBackTexture();
    // Marks the memory as written (upload caches then upload it again).
    void didWritePixels();

private:
    ZVKDrawingCanvasRenderableViewBuffer() = default;
    PixelBufferRef m_pixelBuffer;
    QImage m_context;
    ZVKMetalTextureCacheRef m_texturesCache;
    ZVKMetalTextureRef m_texture;
    bool m_textureIsCurrent = false;
};
using ZVKDrawingCanvasRenderableViewBufferRef = std::shared_ptr<ZVKDrawingCanvasRenderableViewBuffer>;
