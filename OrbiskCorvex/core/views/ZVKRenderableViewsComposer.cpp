/*
 * Decides which renderable views are composed over the mixer's frames, and when. It works only
 * while it is both set running and has a listener: a timer then redraws views and rebuilds
 * m_viewsToCompose on the main thread, and the mixer calls back with frames and audio. The list is
 * shared with the video queue under m_viewsToComposeLock. Audio passes through a delay filter that
 * is switched around each frame's processing before it reaches the listeners. Callbacks hold the
 * composer weakly, so none of them keeps it alive.
 */
#include "OrbiskCorvex/core/views/ZVKRenderableViewsComposer.h"

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"

#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace {

// Tells the composer when the capture view's size changes.
class CaptureViewObserver : public QObject {
public:
    explicit CaptureViewObserver(std::function<void()> changed)
        : m_changed(std::move(changed))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only observes: the event is passed on, so the capture view still handles its own resize.
        if (event->type() == QEvent::Resize)
            m_changed();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_changed;
};

} // namespace

std::shared_ptr<ZVKRenderableViewsComposer> ZVKRenderableViewsComposer::initWithBlendora(
    std::shared_ptr<ZVKBlendora> blendora, QWidget* capturingView)
{
    if (!blendora || !capturingView || !ZVKMetalDriver::sharedDriver())
        return nullptr;
    std::shared_ptr<ZVKRenderableViewsComposer> composer(
        new ZVKRenderableViewsComposer(std::move(blendora), capturingView));
    // Set up in a second step because weak_from_this gives an empty pointer until a shared_ptr
    // owns the object, and setUp hands weak pointers to its callbacks.
    composer->setUp();
    return composer;
}

ZVKRenderableViewsComposer::ZVKRenderableViewsComposer(std::shared_ptr<ZVKBlendora> blendora, QWidget* capturingView)
    : m_blendora(std::move(blendora))
    , m_captureView(capturingView)
{
}

void ZVKRenderableViewsComposer::setUp()
{
    std::weak_ptr<ZVKRenderableViewsComposer> weak = weak_from_this();
    m_audioBuffersStreamDelayFilter = ZVKStreamDelayFilter<BDAudioBuffer::Ref>::newWithTransmitBlock(
        [weak](const std::vector<BDAudioBuffer::Ref>& buffers) {
            auto self = weak.lock();
            if (!self)
                return;
            // One snapshot of the listeners serves the whole batch, so each of them gets the same
            // buffers in the same order.
            const auto listeners = self->m_listenersHashTable.allObjects();
            for (const auto& buffer : buffers)
                for (const auto& listener : listeners)
                    listener->videoRenderableViewsComposerAudioBufferAvailable(self.get(), buffer.get());
        });
    const platform::Size size = m_blendora->outputVideoSize();
    // The size members are filled before the rendering setup below is called. The observer keeps
    // the same order when the size changes: clean up, store the new size, initialise again.
    m_outputWidth = size.width;
    m_outputHeight = size.height;
    prepareRendering();
    initMetalRendering();
    m_outputSizeObservation = m_blendora->addObserver("outputVideoSize", {}, [weak](const platform::KeyValueChange&) {
        auto self = weak.lock();
        if (!self)
            return;
        self->cleanMetalRendering();
        const platform::Size newSize = self->m_blendora->outputVideoSize();
        self->m_outputWidth = newSize.width;
        self->m_outputHeight = newSize.height;
        self->initMetalRendering();
    });
    auto observer = std::make_unique<CaptureViewObserver>([weak] {
        // The projection rectangle and matrix belong to the video-processing queue, so the resize
        // is handed over to it. The call waits, which lets the inner block use self by reference.
        if (auto self = weak.lock())
            ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
                [&] { self->updateProjectionRectAndMatrix(); });
    });
    m_captureView->installEventFilter(observer.get());
    m_captureViewObserver = std::move(observer);
}

ZVKRenderableViewsComposer::~ZVKRenderableViewsComposer()
{
    delete m_updateTimer;
    m_outputSizeObservation.invalidate();
    // The capture view is not owned and may be gone already, in which case the QPointer is null
    // and there is no filter to remove.
    if (m_captureView && m_captureViewObserver)
        m_captureView->removeEventFilter(m_captureViewObserver.get());
    if (m_composerWasStarted)
        m_blendora->setDataConsumer({});
    m_audioBuffersStreamDelayFilter->storageLockUnlock();
    cleanMetalRendering();
}

void ZVKRenderableViewsComposer::setRunning(bool running)
{
    if (running == m_running)
        return;
    // m_running is what the caller asked for, while m_composerWasStarted is what is in effect.
    // Without a listener the request is just remembered, and addListener starts the work later.
    m_running = running;
    if (running)
        startIfNeeded();
    else
        pauseIfNeeded();
}

void ZVKRenderableViewsComposer::addListener(const std::shared_ptr<ZVKRenderableViewsComposerDataConsumer>& listener)
{
    m_listenersHashTable.addObject(listener);
    startIfNeeded();
}

void ZVKRenderableViewsComposer::removeListener(const std::shared_ptr<ZVKRenderableViewsComposerDataConsumer>& listener)
{
    m_listenersHashTable.removeObject(listener);
    // Pauses only if this was the last listener; with others left the call has no effect.
    pauseIfNeeded();
}

void ZVKRenderableViewsComposer::startIfNeeded()
{
    if (m_composerWasStarted || m_listenersHashTable.count() == 0 || !m_running)
        return;
    if (!m_updateTimer) {
        m_updateTimer = new QTimer();
        m_updateTimer->setTimerType(Qt::PreciseTimer);
        // 33 ms gives about 30 ticks a second.
        m_updateTimer->setInterval(33);
        std::weak_ptr<ZVKRenderableViewsComposer> weak = weak_from_this();
        // The timer is also the context of the connection, so deleting it in pauseIfNeeded ends
        // the callbacks too.
        QObject::connect(m_updateTimer, &QTimer::timeout, m_updateTimer, [weak] {
            if (auto self = weak.lock())
                self->updateViewsToComposeAndForce(false);
        });
    }
    m_updateTimer->start();
    m_audioBuffersStreamDelayFilter->clear();
    // The list is built before the mixer gets its consumer, so that the first frame already finds
    // the views to compose.
    updateViewsToComposeAndForce(true);
    m_blendora->setDataConsumer(weak_from_this());
    m_composerWasStarted = true;
}

void ZVKRenderableViewsComposer::pauseIfNeeded()
{
    // The exact opposite of the start condition: it goes on only when started and either the
    // listeners or the running request are gone.
    if (!m_composerWasStarted || (m_listenersHashTable.count() > 0 && m_running))
        return;
    delete m_updateTimer;
    m_updateTimer = nullptr;
    m_blendora->setDataConsumer({});
    m_composerWasStarted = false;
    resetPostprocessingAnimation();
}

void ZVKRenderableViewsComposer::forceRefresh()
{
    updateViewsToComposeAndForce(true);
}

void ZVKRenderableViewsComposer::resetPostprocessingAnimation()
{
    std::lock_guard lock(m_needPostprocessingLock);
    m_needPostprocessing = false;
}

void ZVKRenderableViewsComposer::updateViewsToComposeAndForce(bool force)
{
    QWidget* capture = m_captureView;
    // With the capture view gone or its window hidden, nothing is redrawn and the previous
    // composition list stays in place.
    if (!capture || !capture->window()->isVisible())
        return;
    std::vector<ZVKRenderableView*> kept;
    for (auto* view : ZVKRenderableView::allVisibleRenderableViews())
        if (view->liesOnView(capture))
            kept.push_back(view);
    // Periodic views share about one frame time per tick; urgent ones are always redrawn.
    float budget = 0;
    std::vector<ZVKRenderableView*> chosen;
    for (auto* view : kept) {
        // An empty view has nothing to render, but it stays in kept and is still offered to the
        // composition list.
        if (view->width() == 0 || view->height() == 0)
            continue;
        if (force)
            view->setNeedsToBeUpdated();
        switch (view->renderingHunger()) {
        case 2:
            chosen.push_back(view);
            break;
        case 1: {
            // The budget is checked before a view's last render time is added, so one view may
            // overshoot it. With last times of 0.02, 0.02 and 0.01 s, the first two are chosen
            // (0.04 in total) and the third waits for a later tick. Urgent views do not use up the
            // budget.
            if (view->scheduledRenderIsDue() && budget < 0.033333335f) {
                chosen.push_back(view);
                budget += view->timeSpendOnRenderingLastTime();
            }
            break;
        }
        default:
            break;
        }
    }
    for (auto* view : chosen)
        redrawRenderableView(view);
    // Comes after the redraws so that the entries pick up the onscreen contexts as those left
    // them. All kept views are passed, including those not redrawn this time.
    updateRenderedHierarchyWithVisibleViews(kept);
}

void ZVKRenderableViewsComposer::redrawRenderableView(ZVKRenderableView* view)
{
    // The order matters: the new content is requested offscreen, then flushed to the onscreen
    // context, and only then are that context's parameters set for the capture view.
    view->requestOffscreenContextUpdate();
    view->flushChangesToOnscreenContext();
    view->updateOnscreenContextParametersWithComposeCaptureView(m_captureView);
}

std::optional<std::vector<std::uint64_t>> ZVKRenderableViewsComposer::buildTraverseListFromChildView(
    const QWidget* child, const QWidget* parent)
{
    // The path from parent down to child, as the index among widget siblings at each level. The
    // second widget inside the parent's third widget gives {2, 1}. Qt keeps children in stacking
    // order, so a higher index lies further in front. A child that is the parent itself gives an
    // empty list.
    std::vector<std::uint64_t> list;
    const QWidget* current = child;
    while (current && current->parentWidget()) {
        if (current == parent)
            return list;
        const QWidget* superview = current->parentWidget();
        std::uint64_t index = 0;
        for (const QObject* sibling : superview->children()) {
            if (sibling == current)
                break;
            // Layouts, timers and other plain objects are children too, but they have no place in
            // the stacking order.
            if (sibling->isWidgetType())
                ++index;
        }
        // The walk goes upward, so each index is put in front of those already found.
        list.insert(list.begin(), index);
        current = superview;
    }
    // The loop ends at a widget without a parent before comparing it, so a top-level parent is
    // matched here. Otherwise parent is not an ancestor and there is no path.
    if (current == parent)
        return list;
    return std::nullopt;
}

bool ZVKRenderableViewsComposer::traverseListComesFirst(
    const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b)
{
    // The first differing level decides, so {0, 5} comes before {1}. If one list is the start of
    // the other, the shorter comes first: {1} before {1, 0}, which draws a container beneath its
    // children. Equal lists give true.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return a[i] < b[i];
    return a.size() <= b.size();
}

void ZVKRenderableViewsComposer::updateRenderedHierarchyWithVisibleViews(const std::vector<ZVKRenderableView*>& views)
{
    QWidget* capture = m_captureView;
    if (!capture)
        return;
    // Held for the whole rebuild, so that a reader taking this lock does not see a half-filled or
    // unsorted list.
    std::lock_guard lock(m_viewsToComposeLock);
    m_viewsToCompose.clear();
    for (auto* view : views) {
        auto context = view->onscreenContext();
        if (!context)
            continue;
        auto traverse = buildTraverseListFromChildView(view, capture);
        // Skips views outside the capture view, and the capture view itself, whose path is empty.
        if (!traverse || traverse->empty())
            continue;
        CompositionEntry entry;
        entry.ctx = context;
        entry.traverse = std::move(*traverse);
        entry.renderableViewWidth = view->width();
        entry.renderableViewHeight = view->height();
        entry.renderPass = view->presentOnRenderingPasses();
        const QPoint origin = view->mapTo(capture, QPoint(0, 0));
        // Qt counts y downward and the entry counts it upward. In a capture view 600 high, a view
        // at y 100 with height 200 gets y = 600 - (100 + 200) = 300.
        entry.renderableViewBoundsRelativeCaptureView = platform::Rect(
            origin.x(), capture->height() - (origin.y() + view->height()), view->width(), view->height());
        const auto& layer = view->layer();
        if (view->postprocessingAnimationContainer() && layer.hasPresentationLayer()) {
            {
                std::lock_guard postprocessingLock(m_needPostprocessingLock);
                m_needPostprocessing = true;
            }
            const platform::Transform3D presentation = layer.presentationTransform();
            const platform::Transform3D model = layer.transform();
            // The offset is relative to the model, while the scale is the presentation's own. With
            // m41 at 10 in the model and 50 in the presentation, the offset is 40; an m11 of 1.5
            // is passed on as 1.5.
            entry.postprocessingOffset = platform::Point { presentation.m41 - model.m41, presentation.m42 - model.m42 };
            entry.postprocessingScale = platform::Point { presentation.m11, presentation.m22 };
        }
        entry.perspectiveTransform = view->perspectiveTransform();
        entry.useMipmapping = view->useMipmapping();
        entry.renderablePadding = view->renderablePadding();
        entry.ignoreAnimationOnPostprocessing = view->ignoreAnimationOnRendering();
        m_viewsToCompose.push_back(std::move(entry));
        view->updateOnscreenContextCropRectWithComposeCaptureView(capture);
    }
    std::stable_sort(
        m_viewsToCompose.begin(), m_viewsToCompose.end(), [](const CompositionEntry& a, const CompositionEntry& b) {
            // traverseListComesFirst answers true for equal lists, which would break the strict
            // ordering that sorting requires. The inequality test restores it, and equal paths
            // keep the order of views.
            return a.traverse != b.traverse && traverseListComesFirst(a.traverse, b.traverse);
        });
}

void ZVKRenderableViewsComposer::blendoraDataConsumerIsAboutToStartFrameProcessing(ZVKBlendora*)
{
    m_audioBuffersStreamDelayFilter->setDelaying(true);
}

void ZVKRenderableViewsComposer::blendoraDataConsumerFrameProcessingIsFinished(ZVKBlendora*, bool success)
{
    // After an unsuccessful frame the filter is left delaying, until a later frame succeeds.
    if (success)
        m_audioBuffersStreamDelayFilter->setDelaying(false);
}

void ZVKRenderableViewsComposer::blendoraDataConsumerProcessedVideoFrameAvailableWithTexture(
    ZVKBlendora* mixer, const ZVKTextureRef& texture)
{
    // Frames that arrive while the application is inactive, or without a mixer, are dropped and
    // not queued.
    if (mixer && mixer->applicationIsActive())
        performRenderingPassesWithVideoTexture(texture);
}

void ZVKRenderableViewsComposer::blendoraDataConsumerRenderingParametersChanged(ZVKBlendora*)
{
    // Synchronous on main: when main itself waits on the video queue for the change, it takes
    // this from its hand-back inbox.
    std::weak_ptr<ZVKRenderableViewsComposer> weak = weak_from_this();
    performOnMainQueueAvoidingDeadlock([weak] {
        if (auto self = weak.lock())
            self->updateViewsToComposeAndForce(true);
    });
}

void ZVKRenderableViewsComposer::blendoraDataConsumerAudioBufferAvailable(ZVKBlendora*, BDAudioBuffer* buffer)
{
    // The reference is retained because the filter may hold the buffer longer than this call
    // lasts.
    m_audioBuffersStreamDelayFilter->addObject(BDAudioBuffer::Ref::retain(buffer));
}
