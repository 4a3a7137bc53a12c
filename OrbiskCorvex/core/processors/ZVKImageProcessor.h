#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"

#include <memory>
#include <mutex>

class ZVKImageProcessor;

class ZVK_EXPORT ZVKImageProcessorDelegate {
public:
    virtual ~ZVKImageProcessorDelegate() = default;
    virtual void imageProcessorParametersChanged(ZVKImageProcessor*) { }
};

// Base of the per-frame mask producers. Every returned buffer belongs to the caller.
class ZVK_EXPORT ZVKImageProcessor {
public:
    virtual ~ZVKImageProcessor() = default;
    PixelBufferRef processPixelBuffer(platform::PixelBuffer* frame) { return processPixelBuffer(frame, true); }
    virtual PixelBufferRef processPixelBuffer(platform::PixelBuffer* frame, bool usePostprocessing);
    virtual PixelBufferRef postprocessMaskBuffer(platform::PixelBuffer* mask, platform::PixelBuffer* frame);

    std::shared_ptr<ZVKImageProcessorDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZVKImageProcessorDelegate> delegate);

    static bool isSupported() { return true; }
    // Supported, and the machine has a discrete graphics processor.
    static bool currentDeviceMeetsRecommendedPerformanceRequirements();

protected:
    // Tells the delegate on the calling thread.
    void notifyParametersChanged();

private:
    mutable std::mutex m_delegateLock;
    std::weak_ptr<ZVKImageProcessorDelegate> m_delegate;
};

// A pixel buffer with the texture made from it.
class ZVK_EXPORT ZVKRenderableViewBuffer {
public:
    ZVKRenderableViewBuffer(PixelBufferRef pixelBuffer, ZVKMetalTextureRef texture)
        : m_pixelBuffer(std::move(pixelBuffer))
        , m_texture(std::move(texture))
    {
    }
    platform::PixelBuffer* pixelBuffer() const { return m_pixelBuffer.get(); }
    const ZVKMetalTextureRef& texture() const { return m_texture; }
    ZVKTextureRef metalTexture() const { return ZVKMetalTextureGetTexture(m_texture); }
    platform::Size size() const
    {
        auto texture = metalTexture();
        return texture ? platform::Size { double(texture->width()), double(texture->height()) } : platform::Size {};
    }

private:
    PixelBufferRef m_pixelBuffer;
    ZVKMetalTextureRef m_texture;
};

// Keys a colour away. As a processor it turns a frame into a softened grey mask (0 on the key
// colour, 255 on the subject); as a drawing step it sets the keying pipeline on an encoder.
class ZVK_EXPORT ZVKChromaKeyImageProcessor : public ZVKImageProcessor {
public:
    static constexpr float kDefaultThresholdSensitivity = 0.474627f;
    static constexpr float kDegreenCoefficient = 0.05f;
    static constexpr float kBlurSigma = 1.5f;

    static std::shared_ptr<ZVKChromaKeyImageProcessor> create();
    ~ZVKChromaKeyImageProcessor() override;

    PixelBufferRef processPixelBuffer(platform::PixelBuffer* frame, bool usePostprocessing) override;
    using ZVKImageProcessor::processPixelBuffer;
    PixelBufferRef postprocessMaskBuffer(platform::PixelBuffer* mask, platform::PixelBuffer* frame) override;
    void processInRenderCommandEncoder(ZVKRenderCommandEncoder& encoder);

    std::shared_ptr<ZVKColor> colorToReplace() const;
    void setColorToReplace(std::shared_ptr<ZVKColor> color);
    float thresholdSensitivity() const;
    void setThresholdSensitivity(float value);
    float smoothing() const;
    void setSmoothing(float value);
    bool degreenEnabled() const;
    void setDegreenEnabled(bool enabled);

private:
    ZVKChromaKeyImageProcessor() = default;
    std::shared_ptr<ZVKMetalTextureRenderer> textureRendererWithSize(int width, int height);

    mutable std::mutex m_parametersLock;
    std::shared_ptr<ZVKColor> m_colorToReplace;
    float m_thresholdSensitivity = 0;
    float m_smoothing = 0;
    bool m_degreenEnabled = false;
    ZVKGpuBufferRef m_colorToReplaceBuffer;
    ZVKGpuBufferRef m_thresholdSensitivityBuffer;
    ZVKGpuBufferRef m_smoothingBuffer;
    ZVKGpuBufferRef m_degreenCoefBuffer;

    // Video-processing queue only.
    ZVKGpuBufferRef m_opacitiesBuffer;
    ZVKRenderPipelineStateRef m_chromaKeyRenderPipelineState;
    ZVKRenderPipelineStateRef m_chromaKeyMaskRenderPipelineState;
    ZVKRenderPipelineStateRef m_blurState;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_horizontalBlurRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_verticalBlurRenderer;
    ZVKMetalTextureCacheRef m_texturesCache;
    ZVKMetalBuffersCache m_metalBuffersCache;
};

// Removes green spill from a frame into a new buffer of the same size.
class ZVK_EXPORT ZVKDegreenProcessor {
public:
    static std::shared_ptr<ZVKDegreenProcessor> create();
    ~ZVKDegreenProcessor();
    // Green above max(red, blue) + threshold x 0.03 is cut back to that limit.
    PixelBufferRef createDegreenedPixelBufferFrom(platform::PixelBuffer* frame, float threshold);
    std::uint64_t rendererConfigurationsCount() const { return m_configurations; }

private:
    ZVKDegreenProcessor() = default;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    ZVKMetalBuffersCache m_metalBuffersCache;
    ZVKGpuBufferRef m_opacitiesBuffer;
    ZVKGpuBufferRef m_degreenCoefBuffer;
    ZVKRenderPipelineStateRef m_renderDegreenState;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::uint64_t m_configurations = 0;
};
