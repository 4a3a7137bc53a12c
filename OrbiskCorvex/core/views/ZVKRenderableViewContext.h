#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

#include <QImage>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ZVKRenderableViewContext;
using ZVKRenderableViewContextRef = std::shared_ptr<ZVKRenderableViewContext>;

// One frame of a renderable view's content as the composer draws it: a BGRA pixel buffer with a
// bitmap over its memory, a texture, or a stand-in for the mixer's current output, plus where
// and how to draw it. The content never changes after creation; the geometry is rewritten on
// the main thread while the video queue reads it, so struct values are copied under a lock.
class ZVK_EXPORT ZVKRenderableViewContext {
public:
    static constexpr std::uint64_t kContentTypePixelBuffer = 0;
    static constexpr std::uint64_t kContentTypeBlendoraOutput = 1;
    static constexpr std::uint64_t kContentTypeTexture = 2;

    // A new buffer of that size (reduced to 1024 rows, else 2048 columns; the bitmap then draws
    // scaled). A context without buffer for a zero side.
    static ZVKRenderableViewContextRef createVideoRenderableViewContextWithBackingBufferSize(platform::Size size);
    // Over the given buffer, which it keeps; null for none.
    static ZVKRenderableViewContextRef createVideoRenderableViewContextWithBackingBufferNoCopy(
        platform::PixelBuffer* buffer);
    static ZVKRenderableViewContextRef createVideoRenderableViewContextForBlendoraOutput();
    static ZVKRenderableViewContextRef createVideoRenderableViewContextWithMetalTexture(ZVKTextureRef texture);

    ZVKRenderableViewContext();
    ~ZVKRenderableViewContext();
    ZVKRenderableViewContext(const ZVKRenderableViewContext&) = delete;
    ZVKRenderableViewContext& operator=(const ZVKRenderableViewContext&) = delete;

    std::uint64_t contentType() const { return m_contentType; }
    platform::PixelBuffer* pixelBuffer() const { return m_pixelBuffer.get(); }
    ZVKTextureRef texture() const;
    platform::Size internalBufferSize() const { return m_internalBufferSize; }
    // The bitmap over the buffer's memory (premultiplied ARGB32, BGRA bytes); null without one.
    QImage* graphicalContext() { return m_graphicalContext.isNull() ? nullptr : &m_graphicalContext; }
    // What drawing in unreduced coordinates is scaled by (below 1 for reduced buffers).
    float bitmapScale() const { return m_bitmapScale; }
    // A copy of the bitmap; null without one.
    QImage image() const;

    void addCustomPixelBuffer(platform::PixelBuffer* buffer);
    void addMaskCustomPixelBuffer(platform::PixelBuffer* buffer);
    // The custom buffers, the mask last.
    std::vector<PixelBufferRef> customPixelBuffers() const;
    bool hasMaskCustomPixelBuffer() const;
    platform::PixelBuffer* maskCustomPixelBuffer() const;
    // A context over the degreened buffer carrying this one's geometry, handlers, pipeline state
    // and custom buffers; null for none.
    ZVKRenderableViewContextRef copyWithDegreenedPixelBufferNoCopy(platform::PixelBuffer* buffer) const;

    platform::Rect layerCropRect() const;
    void setLayerCropRect(platform::Rect rect);
    platform::Rect customCropRect() const;
    void setCustomCropRect(platform::Rect rect);
    platform::AffineTransform transform() const;
    void setTransform(const platform::AffineTransform& transform);
    platform::Size size() const;
    void setSize(platform::Size size);

    float alpha() const { return m_alpha.load(); }
    void setAlpha(float alpha) { m_alpha.store(alpha); }
    bool verticallyFlipped() const { return m_verticallyFlipped.load(); }
    void setVerticallyFlipped(bool flipped) { m_verticallyFlipped.store(flipped); }
    bool horizontallyFlipped() const { return m_horizontallyFlipped.load(); }
    void setHorizontallyFlipped(bool flipped) { m_horizontallyFlipped.store(flipped); }
    ZVKBitmapOrientation contentsOrientation() const { return m_contentsOrientation.load(); }
    void setContentsOrientation(ZVKBitmapOrientation orientation) { m_contentsOrientation.store(orientation); }
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }

    using RenderCustomizationHandler = std::function<void(ZVKRenderCommandEncoder&)>;
    RenderCustomizationHandler renderCustomizationHandler() const;
    void setRenderCustomizationHandler(RenderCustomizationHandler handler);
    ZVKRenderPipelineStateRef customPipelineState() const;
    void setCustomPipelineState(ZVKRenderPipelineStateRef state);

private:
    void wrapBitmap();

    std::uint64_t m_contentType = kContentTypePixelBuffer;
    PixelBufferRef m_pixelBuffer;
    ZVKTextureRef m_texture;
    platform::Size m_internalBufferSize;
    QImage m_graphicalContext;
    float m_bitmapScale = 1;

    mutable std::mutex m_lock;
    std::vector<PixelBufferRef> m_customPixelBuffers;
    PixelBufferRef m_maskCustomPixelBuffer;
    platform::Rect m_layerCropRect { 0, 0, 1, 1 };
    platform::Rect m_customCropRect { 0, 0, 1, 1 };
    platform::AffineTransform m_transform;
    platform::Size m_size;
    RenderCustomizationHandler m_renderCustomizationHandler;
    ZVKRenderPipelineStateRef m_customPipelineState;

    std::atomic<float> m_alpha { 1 };
    std::atomic<bool> m_verticallyFlipped { false };
    std::atomic<bool> m_horizontallyFlipped { false };
    std::atomic<ZVKBitmapOrientation> m_contentsOrientation { 4 };
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeAspectFill };
};
