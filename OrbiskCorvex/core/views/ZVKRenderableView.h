#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/processors/ZVKImageProcessor.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewContext.h"
#include "OrbiskCorvex/core/views/ZVKRenderableViewLayer.h"
#include "platform/core/TickClock.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A widget whose look becomes a layer of the composed video. The composer asks it, on the main
// thread, how hungry it is for a new snapshot, has it render into an off-screen context, flushes
// that on screen and reads its geometry relative to the capture view. Subclasses replace the
// content through the hooks (virtual functions). Plain ancestors have no transform, take their
// opacity from a QGraphicsOpacityEffect and always clip their children. A quad fit warps the
// view only in the composed video: on screen Qt shows it unwarped in the quad's bounding box.
class ZVK_EXPORT ZVKRenderableView : public QWidget {
public:
    using MaskProvider = std::function<PixelBufferRef(platform::PixelBuffer*)>;
    using Completion = std::function<void()>;
    // Always called, with false when the render made nothing (the timing then stays as it was).
    using RenderCompletion = std::function<void(bool rendered)>;
    using time_point = platform::TickClock::time_point;

    explicit ZVKRenderableView(QWidget* parent = nullptr);
    ~ZVKRenderableView() override;

    // The registered views that are not hidden on video, not empty and not hidden.
    static std::vector<ZVKRenderableView*> allVisibleRenderableViews();

    // Hooks.
    virtual QWidget* contentView() const;
    // Makes a snapshot, hands it to setOffscreenContext and calls the completion (possibly later).
    virtual void performRenderWithCompletion(RenderCompletion completion);
    virtual ZVKRenderableViewContextRef contextToUseWhenOffscreenContextIsNotAvailable();
    virtual QColor emptyOffscreenContextColor() const;
    virtual bool isCanvasEmpty() const;
    virtual bool isCustomMaskingLogicForRecord() const { return false; }
    virtual QImage snapshot();
    virtual void forceSnapshotUpdateWithCompletionHandler(Completion handler);
    virtual void setIsMaskingEnabled(bool enabled);
    virtual void setMaskProvider(MaskProvider provider);
    virtual void setDegreenEnabled(bool enabled);
    virtual void setThresholdOfDegreen(double threshold);

    ZVKRenderableViewLayer& layer() { return m_layer; }
    const ZVKRenderableViewLayer& layer() const { return m_layer; }
    bool applicationIsActive() const;
    void setApplicationIsActive(bool active);
    // The clock of the render timing (tests inject one).
    void setClock(std::shared_ptr<platform::TickClock> clock) { m_clock = std::move(clock); }

    // Scheduling (main thread).
    std::int32_t renderingHunger() const;
    void setNeedsToBeUpdated();
    void setNeedsToBeUpdatedAndWaitUntilSceenRefresh();
    std::optional<time_point> lastRenderDate() const { return m_lastRenderingDate; }
    std::optional<time_point> scheduledRenderDate() const { return m_scheduledRenderDate; }
    float timeSpendOnRenderingLastTime() const { return m_timeSpendOnRenderingLastTime; }
    // No scheduled date, or it is not in the future (by the view's clock).
    bool scheduledRenderIsDue() const { return !m_scheduledRenderDate || *m_scheduledRenderDate <= m_clock->now(); }
    bool updateWasManuallyRequested() const { return m_updateWasManuallyRequested; }

    // Snapshots.
    void requestOffscreenContextUpdate();
    platform::Size contextSizeConsideringScaleFactor() const;
    double currentScale() const;
    void setOffscreenContext(ZVKRenderableViewContextRef context);
    ZVKRenderableViewContextRef offscreenContext() const;
    ZVKRenderableViewContextRef onscreenContext() const;
    void flushChangesToOnscreenContext();
    // Whether a BGRA buffer reads as fully transparent; `isWhite` gets whether it reads as white.
    static bool hasPixelBufferEmptyContent(platform::PixelBuffer* buffer, bool* isWhite);

    // Masking and degreening.
    bool isMaskingEnabled() const { return m_isMaskingEnabled; }
    MaskProvider maskProvider() const;
    bool degreenEnabled() const { return m_degreenEnabled; }
    double thresholdOfDegreen() const { return m_thresholdOfDegreen; }
    void addMaskFeaturesToRenderableContext(const ZVKRenderableViewContextRef& context);
    PixelBufferRef createDegreenedPixelBufferFrom(platform::PixelBuffer* buffer);
    QImage maskedImageFrom(const QImage& image);
    static QImage createMaskImageWithImage(const QImage& image);

    // Pipeline states (any thread; made on the video-processing queue on first request).
    ZVKRenderPipelineStateRef renderDefaultState();
    ZVKRenderPipelineStateRef renderAlphaMaskedState();
    ZVKRenderPipelineStateRef renderAlphaMaskedPerspectiveTransformState();
    ZVKRenderPipelineStateRef renderAlphaMaskedPerspectiveTransformMSAAState();

    // Settings.
    std::int64_t updateRate() const { return m_updateRate; }
    void setUpdateRate(std::int64_t rate) { m_updateRate = rate; }
    std::uint64_t presentOnRenderingPasses() const { return m_presentOnRenderingPasses; }
    void setPresentOnRenderingPasses(std::uint64_t mask) { m_presentOnRenderingPasses = mask; }
    bool hiddenOnVideo() const { return m_hiddenOnVideo; }
    void setHiddenOnVideo(bool hidden) { m_hiddenOnVideo = hidden; }
    bool onlyForAnimation() const { return m_onlyForAnimation; }
    void setOnlyForAnimation(bool only) { m_onlyForAnimation = only; }
    bool discardWhiteSnapshots() const { return m_discardWhiteSnapshots; }
    void setDiscardWhiteSnapshots(bool discard) { m_discardWhiteSnapshots = discard; }
    bool discardEmptySnapshots() const { return m_discardEmptySnapshots; }
    void setDiscardEmptySnapshots(bool discard) { m_discardEmptySnapshots = discard; }
    bool useScaleFactor() const { return m_useScaleFactor; }
    void setUseScaleFactor(bool use) { m_useScaleFactor = use; }
    virtual bool useMipmapping() const { return m_useMipmapping; }
    virtual void setUseMipmapping(bool use) { m_useMipmapping = use; }
    bool ignoreAnimationOnRendering() const { return m_ignoreAnimationOnRendering; }
    void setIgnoreAnimationOnRendering(bool ignore) { m_ignoreAnimationOnRendering = ignore; }
    std::int64_t renderingQuality() const { return m_renderingQuality; }
    void setRenderingQuality(std::int64_t quality) { m_renderingQuality = quality; }
    platform::EdgeInsets renderablePadding() const;
    void setRenderablePadding(platform::EdgeInsets padding);

    // Geometry relative to the capture view.
    void transformToFitQuad(platform::Point topLeft, platform::Point topRight, platform::Point bottomLeft,
        platform::Point bottomRight, platform::Size originalSize);
    void clearTransform();
    void updateTransformWithSize(platform::Size size);
    platform::Transform3D perspectiveTransform() const { return m_perspectiveTransform; }
    platform::Transform3D perspectiveTransformBeforeInvert() const { return m_perspectiveTransformBeforeInvert; }
    bool hasPerspectiveTransform() const { return m_hasPerspectiveTransform.load(); }
    void setHasPerspectiveTransform(bool has) { m_hasPerspectiveTransform.store(has); }
    std::vector<platform::Point> lastAppliedTransformPoints() const;
    static platform::Transform3D rectToQuad(platform::Rect rect, platform::Point topLeft, platform::Point topRight,
        platform::Point bottomLeft, platform::Point bottomRight);
    static platform::Rect boundingBoxForQuad(
        platform::Point topRight, platform::Point topLeft, platform::Point bottomLeft, platform::Point bottomRight);
    void updateOnscreenContextParametersWithComposeCaptureView(QWidget* captureView);
    void updateOnscreenContextCropRectWithComposeCaptureView(QWidget* captureView);
    bool liesOnView(const QWidget* view) const;

    // Animation containers.
    bool postprocessingAnimationContainer() const { return m_postprocessingAnimationContainer; }
    bool subviewOfPostprocessingAnimationContainer() const { return m_subviewOfPostprocessingAnimationContainer; }
    void setSubviewOfPostprocessingAnimationContainer(bool subview)
    {
        m_subviewOfPostprocessingAnimationContainer = subview;
    }
    bool renderWithCompletedAnimationParameters() const { return m_renderWithCompletedAnimationParameters; }
    void setRenderWithCompletedAnimationParameters(bool keep);
    void addRenderableAnimationGroup(QAnimationGroup* group, const QString& key);

protected:
    // For subclasses: they draw themselves, so no content view is made for a client to fill.
    struct WithoutContentView { };
    ZVKRenderableView(QWidget* parent, WithoutContentView);

    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The on-screen context's transform and opacity (the crop has its own entry point).
    void updateOnscreenContextTransformWithComposeCaptureView(QWidget* captureView);
    void updateOnscreenContextAlphaWithComposeCaptureView(QWidget* captureView);
    // Renders with the base timing rule; `handler` runs when the render completes.
    void requestOffscreenContextUpdateWithCompletionHandler(Completion handler);

private:
    void setUp();
    void setUpAsPostprocessingAnimationContainer(bool container);
    void markSubviewsAsSubviewsOfPostprocessingAnimationContainer(bool mark);
    void updateRegistration();
    ZVKRenderPipelineStateRef cachedState(
        ZVKRenderPipelineStateRef& slot, const char* vertex, const char* fragment, bool useMSAA, bool isDefault);
    std::shared_ptr<ZVKDegreenProcessor> degreenProcessor();

    QWidget* m_internalContentView = nullptr;
    ZVKRenderableViewLayer m_layer;
    std::shared_ptr<platform::TickClock> m_clock;
    // Guards the contexts, which the composer's copies and subclasses' queues read.
    mutable std::mutex m_contextsLock;
    ZVKRenderableViewContextRef m_offscreenContext;
    ZVKRenderableViewContextRef m_onscreenContext;
    mutable std::recursive_mutex m_applicationStateLock;
    bool m_applicationIsActive = true;
    bool m_updateWasManuallyRequested = false;
    std::optional<time_point> m_lastRenderingDate;
    std::optional<time_point> m_scheduledRenderDate;
    float m_timeSpendOnRenderingLastTime = 0;
    platform::Transform3D m_perspectiveTransform;
    platform::Transform3D m_perspectiveTransformBeforeInvert;
    std::optional<QRect> m_frameBeforeTransform;
    bool m_postprocessingAnimationContainer = false;
    bool m_subviewOfPostprocessingAnimationContainer = false;
    bool m_isMaskingEnabled = false;
    mutable std::mutex m_maskProviderLock;
    MaskProvider m_maskProvider;
    bool m_degreenEnabled = false;
    double m_thresholdOfDegreen = 0;
    std::shared_ptr<ZVKDegreenProcessor> m_degreenProcessor;
    std::mutex m_statesLock;
    ZVKRenderPipelineStateRef m_renderDefaultState;
    ZVKRenderPipelineStateRef m_renderAlphaMaskedState;
    ZVKRenderPipelineStateRef m_renderAlphaMaskedPerspectiveTransformState;
    ZVKRenderPipelineStateRef m_renderAlphaMaskedPerspectiveTransformMSAAState;
    bool m_renderWithCompletedAnimationParameters = false;
    bool m_hiddenOnVideo = false;
    bool m_onlyForAnimation = false;
    bool m_discardWhiteSnapshots = false;
    bool m_discardEmptySnapshots = false;
    bool m_useScaleFactor = true;
    bool m_useMipmapping = false;
    bool m_ignoreAnimationOnRendering = false;
    std::atomic<bool> m_hasPerspectiveTransform { false };
    std::int64_t m_updateRate = 0;
    std::uint64_t m_presentOnRenderingPasses = 255;
    std::int64_t m_renderingQuality = 0;
    std::vector<platform::Point> m_lastAppliedTransformPoints;
    mutable std::mutex m_paddingLock;
    platform::EdgeInsets m_renderablePadding;
    bool m_registered = false;
    // Lets completions that arrive after the view is gone do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
