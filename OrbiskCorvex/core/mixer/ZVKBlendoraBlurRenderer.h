#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "platform/core/geometry/Geometry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// Blurs textures off screen: a Gaussian of sigma radius / 1.5 over the whole texture, or a
// disk-sampling blur applied where a mask is white. Rendering runs synchronously on the
// video-processing queue; the setters may be called from any thread.
class ZVK_EXPORT ZVKBlendoraBlurRenderer {
public:
    static constexpr std::uint64_t kDefaultBlurRadius = 20;
    static constexpr std::uint64_t kDefaultBlurQuality = 2;

    // Null without a GL driver.
    static std::shared_ptr<ZVKBlendoraBlurRenderer> create();
    ~ZVKBlendoraBlurRenderer();

    // The result is reused by the next call: use it before asking again.
    ZVKTextureRef blurredTextureFrom(const ZVKTextureRef& texture);
    ZVKTextureRef blurredTextureFromAndMask(const ZVKTextureRef& texture, const ZVKTextureRef& mask);

    std::uint64_t blurRadius() const;
    // Clamped to 50; values below 3 become 2.
    void setBlurRadius(std::uint64_t radius);
    std::uint64_t blurQuality() const;
    // 0, 1 or 2 (larger values are taken as 2).
    void setBlurQuality(std::uint64_t quality);
    platform::Size outputSize() const;
    void setOutputSize(platform::Size size);
    float sigma() const;

    std::vector<platform::Point> normalizedPoissonDisk() const;
    // Times the sample offsets were recomputed.
    std::uint64_t coefficientsUpdatesCount() const { return m_coefficientsUpdates.load(); }

    // The disk of `radius` sampled about every `step` units, with random jitter.
    static std::vector<platform::Point> generatePoissonDiskWithRadius(int radius, int step);

private:
    ZVKBlendoraBlurRenderer() = default;
    std::shared_ptr<ZVKMetalTextureRenderer> rendererForSize(int width, int height);
    void updateNormalizedPoissonDiskWithQualityMode(std::uint64_t quality);
    void updateBlurCoefficients();

    mutable std::mutex m_lock;
    std::uint64_t m_blurRadius = kDefaultBlurRadius;
    std::uint64_t m_blurQuality = kDefaultBlurQuality;
    float m_sigma = float(kDefaultBlurRadius) / 1.5f;
    platform::Size m_outputSize;
    std::vector<platform::Point> m_normalizedPoissonDisk;
    std::vector<float> m_blurCoefficients;
    std::atomic<std::uint64_t> m_coefficientsUpdates { 0 };

    // Video-processing queue only.
    ZVKRenderPipelineStateRef m_rendererMaskedBlurState;
    ZVKRenderPipelineStateRef m_gaussianState;
    ZVKGpuBufferRef m_opacitiesBuffer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_horizontalRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_destinationRenderer;
    ZVKMetalTextureCacheRef m_texturesCache;
    ZVKMetalBuffersCache m_metalBuffersCache;
};
