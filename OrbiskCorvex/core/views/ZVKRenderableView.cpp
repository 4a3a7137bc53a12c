#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

namespace {

// The views that are in a window; main thread only.
std::set<ZVKRenderableView*>& registry()
{
    // Holds plain pointers without owning the views, so each view must erase itself before it
    // dies. The set sorts by address, so its order says nothing about how views are stacked.
    static std::set<ZVKRenderableView*> views;
    return views;
}

double secondsBetween(ZVKRenderableView::time_point from, ZVKRenderableView::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

ZVKRenderableView::time_point plusSeconds(ZVKRenderableView::time_point at, double seconds)
{
    // The cast drops any fraction smaller than one clock tick.
    return at + std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

ZVKRenderableView::ZVKRenderableView(QWidget* parent)
    : QWidget(parent)
    , m_clock(platform::TickClock::system())
{
    // Owned by this widget as its Qt parent, so the destructor does not delete it.
    m_internalContentView = new QWidget(this);
    m_internalContentView->setGeometry(rect());
    setUp();
}

ZVKRenderableView::ZVKRenderableView(QWidget* parent, WithoutContentView)
    : QWidget(parent)
    , m_clock(platform::TickClock::system())
{
    // m_internalContentView stays null here, which makes contentView() return the view itself.
    setUp();
}

void ZVKRenderableView::setUp()
{
    m_lastAppliedTransformPoints.reserve(4);
    m_layer.setAnimationDidStartHandler([this](QAbstractAnimation*) { setUpAsPostprocessingAnimationContainer(true); });
    // While completed animation parameters are kept, the container marks outlive the animation;
    // setRenderWithCompletedAnimationParameters(false) removes them later.
    m_layer.setAnimationDidStopHandler([this](QAbstractAnimation*, bool) {
        if (!m_renderWithCompletedAnimationParameters)
            setUpAsPostprocessingAnimationContainer(false);
    });
    // Called directly because an event sent while the QWidget base is being built cannot reach
    // this class's event().
    updateRegistration();
}

ZVKRenderableView::~ZVKRenderableView()
{
    *m_alive = false;
    registry().erase(this);
    // The handlers capture this, so they are removed before the members go.
    m_layer.setAnimationDidStartHandler(nullptr);
    m_layer.setAnimationDidStopHandler(nullptr);
}

std::vector<ZVKRenderableView*> ZVKRenderableView::allVisibleRenderableViews()
{
    std::vector<ZVKRenderableView*> views;
    for (auto* view : registry())
        if (!view->hiddenOnVideo() && !view->isCanvasEmpty() && !view->isHidden())
            views.push_back(view);
    return views;
}

void ZVKRenderableView::updateRegistration()
{
    // Having a parent counts as being in a window; a top-level view is not registered.
    const bool inWindow = parentWidget() != nullptr;
    if (inWindow == m_registered)
        return;
    m_registered = inWindow;
    if (inWindow) {
        registry().insert(this);
        // A view that gets a parent asks for a snapshot at once, whatever its update rate.
        setNeedsToBeUpdatedAndWaitUntilSceenRefresh();
    } else {
        registry().erase(this);
    }
}

bool ZVKRenderableView::event(QEvent* event)
{
    // The base class handles the event first, then the registration follows the new parent.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange)
        updateRegistration();
    return handled;
}

void ZVKRenderableView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_internalContentView)
        m_internalContentView->setGeometry(rect());
    if (event->size() != event->oldSize())
        setNeedsToBeUpdated();
}

QWidget* ZVKRenderableView::contentView() const
{
    return m_internalContentView ? m_internalContentView : const_cast<ZVKRenderableView*>(this);
}

bool ZVKRenderableView::applicationIsActive() const
{
    std::lock_guard lock(m_applicationStateLock);
    return m_applicationIsActive;
}

void ZVKRenderableView::setApplicationIsActive(bool active)
{
    std::lock_guard lock(m_applicationStateLock);
    m_applicationIsActive = active;
}

// Returns 0 for no need, 1 for a mild one and 2 for an urgent one. The order of the tests matters:
// a missing context or a manual request wins over an update rate of 0, which otherwise never asks
// again. At a rate of 1, a last render 0.1 s ago gives 1 and one 0.25 s ago gives 2.
std::int32_t ZVKRenderableView::renderingHunger() const
{
    if (width() == 0 || height() == 0)
        return 0;
    {
        // The lock ends with this block, so only the two pointers are read under it.
        std::lock_guard lock(m_contextsLock);
        if (!m_onscreenContext || !m_offscreenContext)
            return 2;
    }
    if (m_updateRate == 2)
        return 2;
    if (!m_lastRenderingDate || m_updateWasManuallyRequested)
        return 2;
    if (m_updateRate == 0)
        return 0;
    return std::abs(secondsBetween(*m_lastRenderingDate, m_clock->now())) > 0.2 ? 2 : 1;
}

void ZVKRenderableView::setNeedsToBeUpdated()
{
    m_updateWasManuallyRequested = true;
}

void ZVKRenderableView::setNeedsToBeUpdatedAndWaitUntilSceenRefresh()
{
    setNeedsToBeUpdated();
}

void ZVKRenderableView::requestOffscreenContextUpdate()
{
    requestOffscreenContextUpdateWithCompletionHandler(nullptr);
}

// Times the render from this call to its completion, which may come later for subclasses. The
// handler also runs after a render that made nothing, but not once the view has gone.
void ZVKRenderableView::requestOffscreenContextUpdateWithCompletionHandler(Completion handler)
{
    const time_point start = m_clock->now();
    std::weak_ptr<bool> alive = m_alive;
    performRenderWithCompletion([this, alive, start, handler = std::move(handler)](bool rendered) {
        if (alive.expired())
            return;
        // A render that made nothing leaves the timing as it was.
        if (rendered) {
            const time_point now = m_clock->now();
            m_timeSpendOnRenderingLastTime = float(std::abs(secondsBetween(start, now)));
            m_lastRenderingDate = now;
            // An old schedule is dropped after every successful render; only an update rate of 1
            // sets a new one.
            m_scheduledRenderDate.reset();
            if (m_updateRate == 1) {
                // Waits twice as long as the render took, so slow views render less often. A
                // render of 80 ms is followed by 160 ms of waiting; one of 30 ms would give 60 ms,
                // so both the wait and the recorded time are raised to 0.1 s.
                double delay = 2.0 * double(m_timeSpendOnRenderingLastTime);
                if (delay < 0.1) {
                    m_timeSpendOnRenderingLastTime = 0.1f;
                    delay = 0.1;
                }
                m_scheduledRenderDate = plusSeconds(now, delay);
            }
        }
        if (handler)
            handler();
    });
}

double ZVKRenderableView::currentScale() const
{
    if (!m_useScaleFactor)
        return 1;
    // With no screen the ratio counts as 1.
    const QScreen* screen = QGuiApplication::primaryScreen();
    return double(float(screen ? screen->devicePixelRatio() : 1.0));
}

platform::Size ZVKRenderableView::contextSizeConsideringScaleFactor() const
{
    const double scale = currentScale();
    return { width() * scale, height() * scale };
}

// Renders at once on the calling thread, so the completion runs before this returns. It reports
// true once the painting is done, even if setOffscreenContext() then discards the snapshot.
void ZVKRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
        contextSizeConsideringScaleFactor());
    QImage* bitmap = context->graphicalContext();
    platform::PixelBuffer* buffer = context->pixelBuffer();
    if (!bitmap || !buffer || !buffer->lockBaseAddress()) {
        if (completion)
            completion(false);
        return;
    }
    // Cleared to transparent first, because the render paints only what the widgets cover. Whole
    // rows are cleared, including any padding at their ends.
    std::memset(buffer->baseAddress(), 0, std::size_t(buffer->bytesPerRow()) * std::size_t(buffer->height()));
    {
        // The painter's scope ends before the buffer is unlocked, so no drawing is still open at
        // that point.
        QPainter painter(bitmap);
        painter.setRenderHint(QPainter::Antialiasing, m_renderingQuality != 0);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_renderingQuality != 0);
        // Maps widget units to bitmap pixels: at a device ratio of 2 and a bitmap scale of 1, a
        // point at x 100 lands on pixel 200.
        painter.scale(context->bitmapScale() * currentScale(), context->bitmapScale() * currentScale());
        QWidget* content = contentView();
        QWidget::RenderFlags flags = QWidget::DrawChildren;
        // A content view that does not fill its own background leaves its uncovered parts
        // transparent.
        if (content->autoFillBackground())
            flags |= QWidget::DrawWindowBackground;
        content->render(&painter, QPoint(), QRegion(), flags);
    }
    buffer->unlockBaseAddress();
    setOffscreenContext(context);
    if (completion)
        completion(true);
}

// Filtering, masking and degreening run before m_contextsLock is taken, so readers wait only for
// the pointer swap.
void ZVKRenderableView::setOffscreenContext(ZVKRenderableViewContextRef context)
{
    if (context && context->pixelBuffer() && (m_discardEmptySnapshots || m_discardWhiteSnapshots)) {
        bool white = false;
        const bool empty = hasPixelBufferEmptyContent(context->pixelBuffer(), &white);
        // A discarded snapshot leaves the previous context in place and a pending manual request
        // set, so renderingHunger() keeps asking.
        if ((empty && m_discardEmptySnapshots) || (white && m_discardWhiteSnapshots))
            return;
    }
    if (m_isMaskingEnabled && !isCustomMaskingLogicForRecord() && context && !context->hasMaskCustomPixelBuffer())
        addMaskFeaturesToRenderableContext(context);
    if (m_degreenEnabled) {
        // Stays null when there is no context or the degreened copy cannot be made, and null is
        // then stored in place of the untreated picture.
        ZVKRenderableViewContextRef degreened;
        if (context) {
            if (auto copy = createDegreenedPixelBufferFrom(context->pixelBuffer()))
                degreened = context->copyWithDegreenedPixelBufferNoCopy(copy.get());
        }
        std::lock_guard lock(m_contextsLock);
        m_offscreenContext = std::move(degreened);
    } else {
        std::lock_guard lock(m_contextsLock);
        m_offscreenContext = std::move(context);
    }
    m_updateWasManuallyRequested = false;
    m_lastRenderingDate = m_clock->now();
}

ZVKRenderableViewContextRef ZVKRenderableView::offscreenContext() const
{
    std::lock_guard lock(m_contextsLock);
    return m_offscreenContext;
}

ZVKRenderableViewContextRef ZVKRenderableView::onscreenContext() const
{
    std::lock_guard lock(m_contextsLock);
    return m_onscreenContext;
}

QColor ZVKRenderableView::emptyOffscreenContextColor() const
{
    // The fallback takes the content's own background colour if it fills one, and white otherwise.
    const QWidget* content = contentView();
    if (content->autoFillBackground())
        return content->palette().color(content->backgroundRole());
    return Qt::white;
}

// Returns null when the bitmap is missing or the buffer cannot be locked, so callers must accept a
// null context.
ZVKRenderableViewContextRef ZVKRenderableView::contextToUseWhenOffscreenContextIsNotAvailable()
{
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
        contextSizeConsideringScaleFactor());
    QImage* bitmap = context->graphicalContext();
    if (!bitmap || !context->pixelBuffer()->lockBaseAddress())
        return nullptr;
    {
        QPainter painter(bitmap);
        painter.scale(context->bitmapScale() * currentScale(), context->bitmapScale() * currentScale());
        const platform::Size pixels = contextSizeConsideringScaleFactor();
        painter.fillRect(QRectF(0, 0, pixels.width, pixels.height), emptyOffscreenContextColor());
    }
    context->pixelBuffer()->unlockBaseAddress();
    return context;
}

void ZVKRenderableView::flushChangesToOnscreenContext()
{
    ZVKRenderableViewContextRef taken = offscreenContext();
    if (!taken) {
        taken = contextToUseWhenOffscreenContextIsNotAvailable();
        const bool discardWhite = m_discardWhiteSnapshots;
        // The fallback is white by default and would be thrown away as a white snapshot, so that
        // filter is off while it is stored.
        m_discardWhiteSnapshots = false;
        setOffscreenContext(taken);
        m_discardWhiteSnapshots = discardWhite;
    }
    // Taken only now because offscreenContext() and setOffscreenContext() lock the same mutex,
    // which is not recursive.
    std::lock_guard lock(m_contextsLock);
    if (taken != m_onscreenContext)
        m_onscreenContext = std::move(taken);
}

void ZVKRenderableView::forceSnapshotUpdateWithCompletionHandler(Completion handler)
{
    std::weak_ptr<bool> alive = m_alive;
    requestOffscreenContextUpdateWithCompletionHandler([this, alive, handler = std::move(handler)] {
        // Nothing is stored if the render failed or its first snapshot was discarded, so the
        // fallback fills in before the handler runs.
        if (!alive.expired() && !offscreenContext()) {
            const bool discardWhite = m_discardWhiteSnapshots;
            m_discardWhiteSnapshots = false;
            setOffscreenContext(contextToUseWhenOffscreenContextIsNotAvailable());
            m_discardWhiteSnapshots = discardWhite;
        }
        if (handler)
            handler();
    });
}

bool ZVKRenderableView::isCanvasEmpty() const
{
    if (isHidden())
        return true;
    const QWidget* content = contentView();
    // A child widget counts as content even when it is hidden.
    for (const QObject* child : content->children())
        if (child->isWidgetType())
            return false;
    return content->testAttribute(Qt::WA_OpaquePaintEvent);
}

QImage ZVKRenderableView::snapshot()
{
    // Prefers the newest snapshot and falls back to the one on screen; with neither, the image is
    // null.
    ZVKRenderableViewContextRef context = offscreenContext();
    if (!context)
        context = onscreenContext();
    if (!context)
        return {};
    // The mask is added to the shared context itself, so later users of that context see it too,
    // and a context that already has one is skipped.
    if (m_isMaskingEnabled && !context->hasMaskCustomPixelBuffer())
        addMaskFeaturesToRenderableContext(context);
    return context->image();
}

// Samples every fifth row and every fifth pixel instead of reading the whole buffer. A null
// buffer, or one that cannot be locked, reads as both empty and white.
bool ZVKRenderableView::hasPixelBufferEmptyContent(platform::PixelBuffer* buffer, bool* isWhite)
{
    bool empty = true, white = true;
    if (buffer && buffer->lockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly)) {
        const int rowBytes = buffer->bytesPerRow();
        const int pixelsPerRow = rowBytes / 4;
        // Only the first three quarters of a row are sampled: 400 bytes are 100 pixels, the limit
        // is 75, and the samples run from pixel 0 to 70.
        const int limit = pixelsPerRow * 3 / 4;
        for (int row = 0; row < buffer->height(); row += 5) {
            if (rowBytes < 8)
                continue;
            const auto* words
                = reinterpret_cast<const std::uint8_t*>(buffer->baseAddress() + std::size_t(row) * rowBytes);
            int index = 0;
            const std::uint8_t* last = words;
            for (;;) {
                last = words + std::size_t(index) * 4;
                const bool transparent = last[3] == 0;
                const bool allWhite = last[0] == 255 && last[1] == 255 && last[2] == 255 && last[3] == 255;
                // Walks on while pixels are transparent or opaque white, and stops at the first
                // that is neither or at the last sample.
                if (!(transparent || allWhite) || index + 5 >= limit)
                    break;
                index += 5;
            }
            empty = last[3] == 0;
            white = last[0] == 255 && last[1] == 255 && last[2] == 255 && last[3] == 255;
            // One pixel with other content settles the answer, so the remaining rows are not read.
            if (!empty && !white)
                break;
        }
        buffer->unlockBaseAddress(platform::PixelBuffer::LockFlags::ReadOnly);
    }
    if (isWhite)
        *isWhite = white;
    return empty;
}
platform::EdgeInsets ZVKRenderableView::renderablePadding() const
{
    // The four insets are copied under the lock, so a reader never gets a mix of old and new
    // values.
    std::lock_guard lock(m_paddingLock);
    return m_renderablePadding;
}

void ZVKRenderableView::setRenderablePadding(platform::EdgeInsets padding)
{
    std::lock_guard lock(m_paddingLock);
    m_renderablePadding = padding;
}

void ZVKRenderableView::setRenderWithCompletedAnimationParameters(bool keep)
{
    const bool was = m_renderWithCompletedAnimationParameters;
    m_renderWithCompletedAnimationParameters = keep;
    // Acts only when the setting goes from on to off; a repeated false must not unmark a view
    // whose animation is still running.
    if (was && !keep)
        setUpAsPostprocessingAnimationContainer(false);
}

void ZVKRenderableView::addRenderableAnimationGroup(QAnimationGroup* group, const QString& key)
{
    m_layer.addRenderableAnimationGroup(group, key);
}

void ZVKRenderableView::setUpAsPostprocessingAnimationContainer(bool container)
{
    m_postprocessingAnimationContainer = container;
    markSubviewsAsSubviewsOfPostprocessingAnimationContainer(container);
}

void ZVKRenderableView::markSubviewsAsSubviewsOfPostprocessingAnimationContainer(bool mark)
{
    // The search covers descendants at every depth, not just direct children. Views added later
    // are not reached until the next call.
    for (QWidget* child : findChildren<QWidget*>())
        if (auto* renderable = dynamic_cast<ZVKRenderableView*>(child))
            renderable->setSubviewOfPostprocessingAnimationContainer(mark);
}
