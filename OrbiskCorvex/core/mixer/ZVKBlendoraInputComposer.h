#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"
#include "platform/core/geometry/Geometry.h"

#include <atomic>
#include <memory>
#include <mutex>

class ZVKBlendoraInput;

// Draws one mixer input's latest frame into the mixer's pass: where (a rectangle of the output
// in fractions), which part of the frame (crop), how (content mode, the input's orientation and
// mirroring) and an optional fading reflection under it. Subclasses change the textures and
// shaders through the three hooks. Drawing runs on the video-processing queue.
class ZVK_EXPORT ZVKBlendoraInputComposer : public std::enable_shared_from_this<ZVKBlendoraInputComposer> {
public:
    static std::shared_ptr<ZVKBlendoraInputComposer> initWithInput(const std::shared_ptr<ZVKBlendoraInput>& input)
    {
        return make<ZVKBlendoraInputComposer>(input);
    }
    virtual ~ZVKBlendoraInputComposer();
    ZVKBlendoraInputComposer(const ZVKBlendoraInputComposer&) = delete;
    ZVKBlendoraInputComposer& operator=(const ZVKBlendoraInputComposer&) = delete;

    void renderInputFrameWithTextureRenderer(ZVKMetalTextureRenderer& renderer);

    std::shared_ptr<ZVKBlendoraInput> input() const { return m_input.lock(); }
    platform::Rect outputRectInMixedComposition() const;
    void setOutputRectInMixedComposition(platform::Rect rect);
    platform::Rect cropRect() const;
    void setCropRect(platform::Rect rect);
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }
    bool drawReflection() const { return m_drawReflection.load(); }
    void setDrawReflection(bool draw) { m_drawReflection.store(draw); }
    float reflectionHeight() const { return m_reflectionHeight.load(); }
    void setReflectionHeight(float height) { m_reflectionHeight.store(height); }

    // Copying an uncustomised full-cover 1:1 first layer, nearest sampling on 1:1 texel
    // mappings and skipping the identity post-processing pass give the same pixels with less
    // work. On by default; off only to measure what they save.
    static void setFastPathsEnabled(bool enabled);
    static bool fastPathsEnabled();
    // Frames drawn by copying and with nearest sampling.
    std::uint64_t opaqueCopiesCount() const { return m_opaqueCopies.load(); }
    std::uint64_t nearestSampledDrawsCount() const { return m_nearestDraws.load(); }

protected:
    explicit ZVKBlendoraInputComposer(const std::shared_ptr<ZVKBlendoraInput>& input);
    template <class T, class... Args> static std::shared_ptr<T> make(Args&&... args)
    {
        std::shared_ptr<T> composer(new T(std::forward<Args>(args)...));
        composer->initialize();
        return composer;
    }
    // Creates the GL-side objects on the video-processing queue; subclasses call the base first.
    virtual void initialize();

    virtual void composerWillRender(ZVKMetalTextureRenderer& renderer);
    virtual void composerWillCustomizeRender(ZVKMetalTextureRenderer&, ZVKRenderCommandEncoder&) { }
    virtual void composerDidRender(ZVKMetalTextureRenderer&) { }
    // True when composerWillCustomizeRender changes the draw (then a draw is never replaced by a copy).
    virtual bool customizesDraws() const { return false; }

    // The frame of the draw in progress and its texture.
    platform::PixelBuffer* inputFrame() const { return m_inputFrame.get(); }
    const ZVKTextureRef& inputFrameTexture() const { return m_inputFrameTexture; }
    // A texture cache of the composer's own, made on first use.
    ZVKMetalTextureCacheRef textureCache();

private:
    bool tryOpaqueCopy(ZVKMetalTextureRenderer& renderer, const float* vertices, const float* texCoords);

    std::weak_ptr<ZVKBlendoraInput> m_input;
    mutable std::mutex m_rectsLock;
    platform::Rect m_outputRectInMixedComposition { 0, 0, 1, 1 };
    platform::Rect m_cropRect { 0, 0, 1, 1 };
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeAspectFill };
    std::atomic<bool> m_drawReflection { false };
    std::atomic<float> m_reflectionHeight { 0.3f };

    // Video-processing queue only.
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    ZVKRenderPipelineStateRef m_defaultRenderPipelineState;
    ZVKRenderPipelineStateRef m_foregroundReflectionRenderPipelineState;
    ZVKGpuBufferRef m_foregroundReflectionVerticesBuffer;
    ZVKGpuBufferRef m_opacitiesBuffer;
    ZVKGpuBufferRef m_foregroundReflectionOpacitiesBuffer;
    PixelBufferRef m_inputFrame;
    ZVKTextureRef m_inputFrameTexture;
    ZVKMetalTextureCacheRef m_textureCache;
    std::atomic<std::uint64_t> m_opaqueCopies { 0 };
    std::atomic<std::uint64_t> m_nearestDraws { 0 };
};

// Composes the mixer's active video inputs, in order, into one new output texture per frame.
class ZVK_EXPORT _ZVKBlendoraVideoComposer {
public:
    // Null without a GL driver.
    static std::shared_ptr<_ZVKBlendoraVideoComposer> create();
    ~_ZVKBlendoraVideoComposer();

    void configureWithOutputVideoSize(
        platform::Size size, const ZVKPixelBufferAttributes& attributes, ZVKMetalTextureCacheRef texturesCache);
    // Null when no pass could start (no output buffer free: the frame is dropped and counted).
    ZVKTextureRef composeInputsIntoOutputTexture(const std::vector<std::shared_ptr<ZVKBlendoraInput>>& inputs);

    platform::Size outputVideoSize() const { return m_outputVideoSize; }
    ZVKTextureRef outputTexture() const { return m_textureRenderer->outputTexture(); }
    platform::PixelBuffer* outputPixelBuffer() const { return m_textureRenderer->outputPixelBuffer(); }
    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const { return m_textureRenderer; }
    std::uint64_t droppedFramesCount() const { return m_textureRenderer->droppedPassesCount(); }

private:
    _ZVKBlendoraVideoComposer() = default;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    platform::Size m_outputVideoSize;
};
