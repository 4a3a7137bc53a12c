#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/filters/ZVKStreamDelayFilter.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/utilities/ZVKSynchWeakHashTable.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposerDataConsumer.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QTimer;

// Puts the renderable views lying inside the capture view over the mixer's frames. On the main
// thread, 30 times a second and when the mixer's rendering parameters change, it renders the
// views that need a new snapshot within a time budget and rebuilds the composition list, back
// to front; on the video-processing queue it draws that list for each mixer frame in up to
// `renderingPasses` passes and hands the frames and the mixer's audio to its listeners.
class ZVK_EXPORT ZVKRenderableViewsComposer : public ZVKBlendoraDataConsumer,
                                              public std::enable_shared_from_this<ZVKRenderableViewsComposer> {
public:
    // One composed view, as the video queue reads it.
    struct CompositionEntry {
        ZVKRenderableViewContextRef ctx;
        std::vector<std::uint64_t> traverse;
        double renderableViewWidth = 0;
        double renderableViewHeight = 0;
        std::uint64_t renderPass = 255;
        // The view's bounds in the capture view, y upward.
        platform::Rect renderableViewBoundsRelativeCaptureView;
        std::optional<platform::Point> postprocessingOffset;
        std::optional<platform::Point> postprocessingScale;
        platform::Transform3D perspectiveTransform;
        bool useMipmapping = false;
        platform::EdgeInsets renderablePadding;
        bool ignoreAnimationOnPostprocessing = false;
    };

    static std::shared_ptr<ZVKRenderableViewsComposer> initWithBlendora(
        std::shared_ptr<ZVKBlendora> blendora, QWidget* capturingView);
    ~ZVKRenderableViewsComposer() override;
    ZVKRenderableViewsComposer(const ZVKRenderableViewsComposer&) = delete;
    ZVKRenderableViewsComposer& operator=(const ZVKRenderableViewsComposer&) = delete;

    bool running() const { return m_running; }
    void setRunning(bool running);
    bool started() const { return m_composerWasStarted; }
    platform::Size outputVideoSize() const;
    std::uint64_t renderingPasses() const { return m_renderingPasses.load(); }
    void setRenderingPasses(std::uint64_t passes) { m_renderingPasses.store(passes); }
    const std::shared_ptr<ZVKBlendora>& blendora() const { return m_blendora; }
    QWidget* captureView() const { return m_captureView; }

    void addListener(const std::shared_ptr<ZVKRenderableViewsComposerDataConsumer>& listener);
    void removeListener(const std::shared_ptr<ZVKRenderableViewsComposerDataConsumer>& listener);

    // Main thread.
    void forceRefresh();
    void resetPostprocessingAnimation();
    void updateViewsToComposeAndForce(bool force);
    void updateRenderedHierarchyWithVisibleViews(const std::vector<ZVKRenderableView*>& views);
    static std::optional<std::vector<std::uint64_t>> buildTraverseListFromChildView(
        const QWidget* child, const QWidget* parent);
    // Whether a's traverse list draws before b's (never "the same").
    static bool traverseListComesFirst(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
    void redrawRenderableView(ZVKRenderableView* view);
    std::vector<CompositionEntry> viewsToCompose() const;

    // Video-processing queue.
    void performRenderingPassesWithVideoTexture(const ZVKTextureRef& texture);
    // Passes whose output was read back into memory so far.
    std::uint64_t readbackPassesCount() const { return m_readbackPasses.load(); }
    // Passes that handed on the mixer's own frame instead of drawing (the mixer's output alone,
    // unmoved, 1:1 over the whole frame).
    std::uint64_t elidedPassesCount() const { return m_elidedPasses.load(); }
    // Pixel buffers of views uploaded as textures so far (unchanged ones are not uploaded again).
    std::uint64_t uploadsCount() const { return m_texturesCache ? m_texturesCache->uploadsCount() : 0; }

    // Mixer data consumer.
    void blendoraDataConsumerIsAboutToStartFrameProcessing(ZVKBlendora*) override;
    void blendoraDataConsumerProcessedVideoFrameAvailableWithTexture(ZVKBlendora*, const ZVKTextureRef&) override;
    void blendoraDataConsumerFrameProcessingIsFinished(ZVKBlendora*, bool success) override;
    void blendoraDataConsumerRenderingParametersChanged(ZVKBlendora*) override;
    void blendoraDataConsumerAudioBufferAvailable(ZVKBlendora*, BDAudioBuffer* buffer) override;

private:
    ZVKRenderableViewsComposer(std::shared_ptr<ZVKBlendora> blendora, QWidget* capturingView);
    void setUp();
    void startIfNeeded();
    void pauseIfNeeded();
    // Video-processing queue (its own source): pipeline states and matrices, renderers, passes.
    void prepareRendering();
    void updateProjectionRectAndMatrix();
    void initMetalRendering();
    void cleanMetalRendering();
    // One view to draw in a pass: what it shows and its texture.
    struct DrawEntry {
        CompositionEntry entry;
        ZVKTextureRef texture;
        // Of a pixel buffer's content, the part that is not clear, as a fraction of the buffer
        // (y down, as crop rects count), with a margin for the texture's filtering; whole for
        // other content.
        platform::Rect inkedFraction { 0, 0, 1, 1 };
    };
    // A buffer's inked part as last read, kept while the buffer is drawn, so that an unchanged
    // buffer is not read again (a buffer's generation changes with every write).
    struct InkedBounds {
        const platform::PixelBuffer* buffer = nullptr;
        std::uint64_t generation = 0;
        platform::Rect fraction;
    };
    platform::Rect inkedFractionOf(const platform::PixelBuffer& buffer);
    // Whether a view may be drawn over its inked part alone: the rest is clear, so leaving it out
    // changes nothing, as long as the texture lands on the view as it lies in the buffer.
    bool drawsItsInkAlone(const DrawEntry& draw) const;
    // Where a view's sprite lands in the frame a renderer draws (y upward).
    struct SpritePlacement {
        platform::Size frameSize;
        platform::Rect viewFrame;
        platform::AffineTransform transform;
        ZVKBitmapOrientation contentsOrientation = 4;
        ZVKContentMode contentMode = ZVKContentModeScaleToFill;
        platform::Rect cropRect { 0, 0, 1, 1 };
    };
    void renderWithParameters(const DrawEntry& entry);
    ZVKTextureRef preprocessRenderableViewTexture(const DrawEntry& entry);
    // The view's texture, its custom buffers and its perspective, as the pass and the
    // preprocessing pass draw it, each with its own renderer.
    void drawPerspectiveSprite(ZVKMetalTextureRenderer& renderer, const DrawEntry& draw,
        const SpritePlacement& placement, const ZVKRenderPipelineStateRef& state);
    void renderIntermediateTexture(const DrawEntry& entry, const ZVKTextureRef& texture);
    void postprocessPass(const ZVKTextureRef& composed, const std::vector<const DrawEntry*>& setAside,
        platform::Point offset, platform::Point scale, PixelBufferRef& frame);
    void returnBuffers(std::vector<ZVKGpuBufferRef> buffers);
    bool drawsTheMixerFrameUnchanged(const DrawEntry& draw) const;

    std::shared_ptr<ZVKBlendora> m_blendora;
    QPointer<QWidget> m_captureView;
    std::unique_ptr<QObject> m_captureViewObserver;
    platform::ObservationToken m_outputSizeObservation;
    std::atomic<double> m_outputWidth { 0 };
    std::atomic<double> m_outputHeight { 0 };

    // Video-processing queue.
    platform::Rect m_fullscreenProjectionRect;
    ZVKGpuBufferRef m_projectionMatrix;
    ZVKGpuBufferRef m_preprocessingProjectionMatrix;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRendererPreprocessing;
    ZVKRenderPipelineStateRef m_positionTranslationPipelineState;
    ZVKRenderPipelineStateRef m_perspectiveTransformPipelineState;
    ZVKRenderPipelineStateRef m_msaaPipelineState;
    std::vector<InkedBounds> m_inkedBounds; // this pass's buffers
    std::vector<InkedBounds> m_previousInkedBounds; // the last pass's

    mutable std::recursive_mutex m_viewsToComposeLock;
    std::vector<CompositionEntry> m_viewsToCompose;
    bool m_composerWasStarted = false;
    std::shared_ptr<ZVKStreamDelayFilter<BDAudioBuffer::Ref>> m_audioBuffersStreamDelayFilter;
    ZVKSynchWeakHashTable<ZVKRenderableViewsComposerDataConsumer> m_listenersHashTable;
    mutable std::mutex m_needPostprocessingLock;
    bool m_needPostprocessing = false;
    QTimer* m_updateTimer = nullptr;
    bool m_running = false;
    std::atomic<std::uint64_t> m_renderingPasses { 1 };
    std::atomic<std::uint64_t> m_readbackPasses { 0 };
    std::atomic<std::uint64_t> m_elidedPasses { 0 };
};
