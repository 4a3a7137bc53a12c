#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>

// Cuts a frame out along a mask (grey, or premultiplied alpha) over a background colour or a
// background image. Rendering runs synchronously on the video-processing queue.
class ZVK_EXPORT ZVKBlendoraMaskingRenderer {
public:
    // Null without a GL driver.
    static std::shared_ptr<ZVKBlendoraMaskingRenderer> create();
    ~ZVKBlendoraMaskingRenderer();

    // Null when either argument is null or nothing could be rendered.
    ZVKTextureRef maskedTextureFromAndMask(const ZVKTextureRef& texture, const ZVKTextureRef& mask);
    // The same, as a pixel buffer owned by the caller.
    PixelBufferRef maskedPixelBufferFromAndMask(const ZVKTextureRef& texture, const ZVKTextureRef& mask);

    QImage backgroundImage() const;
    void setBackgroundImage(const QImage& image);
    std::shared_ptr<ZVKColor> backgroundColor() const;
    void setBackgroundColor(std::shared_ptr<ZVKColor> color);
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }

private:
    ZVKBlendoraMaskingRenderer() = default;
    std::shared_ptr<ZVKMetalTextureRenderer> rendererForSize(int width, int height);
    bool render(const ZVKTextureRef& texture, const ZVKTextureRef& mask, bool readBack);
    ZVKTextureRef backgroundTexture(int width, int height);

    mutable std::mutex m_lock;
    QImage m_backgroundImage;
    std::uint64_t m_backgroundGeneration = 0;
    std::shared_ptr<ZVKColor> m_backgroundColor;
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeAspectFill };

    // Video-processing queue only.
    ZVKRenderPipelineStateRef m_renderDefaultState;
    ZVKRenderPipelineStateRef m_renderAlphaMaskedState;
    ZVKRenderPipelineStateRef m_renderImageMaskedState;
    ZVKGpuBufferRef m_opacitiesBuffer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_backgroundRenderer;
    ZVKMetalTextureCacheRef m_texturesCache;
    ZVKMetalBuffersCache m_metalBuffersCache;
    ZVKTextureRef m_imageTexture; // the background image, uploaded once per image
    std::uint64_t m_imageTextureGeneration = 0;
};
