/*
 * Keeps a drawing in two pixel buffers and shows it through a preview child view. The first,
 * permanent buffer gathers what instruments commit; the second is rebuilt in a drawing pass as a
 * copy of the first plus the instruments' temporary content, and is what the preview and
 * performRenderWithCompletion use. Display-link ticks ask for unforced passes, while layout,
 * setDrawing, clear and forceDrawInstruments force one and wait for it. Buffers are made, drawn
 * and dropped on the video-processing queue, with m_buffersLock guarding them against readers on
 * other threads.
 */
#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingQuality.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalDriver.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstring>

// Ticks arrive on the display-link thread; the canvas cuts the link before it goes.
class ZVKDrawingCanvasRenderableView::DisplayLinkListener : public ZVKDisplayLinkManagerDelegate {
public:
    explicit DisplayLinkListener(ZVKDrawingCanvasRenderableView* canvas)
        : m_canvas(canvas)
    {
    }
    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager* manager, const ZVKTimeStamp* time) override
    {
        std::lock_guard lock(m_lock);
        if (m_canvas)
            m_canvas->displayLinkManagerFiredAtTime(manager, time);
    }
    // Shares the lock with the tick, so it waits for a tick in progress. Once it returns, later
    // ticks find null and cannot reach the canvas.
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_canvas = nullptr;
    }

private:
    std::mutex m_lock;
    ZVKDrawingCanvasRenderableView* m_canvas;
};

namespace {

ZVKMetalDriver* driver()
{
    return ZVKMetalDriver::sharedDriver();
}

// Returns after the work is done, which is why callers may capture locals by reference. Without a
// driver the work is skipped, so results keep their initial values, such as a null image.
void onVideoQueue(const std::function<void()>& work)
{
    if (auto* gpu = driver())
        gpu->runSynchronouslyOnVideoProcessingQueue(work);
}

} // namespace

float ZVKDrawingCanvasRenderableView::defaultDrawingScale()
{
    // Caps the scale at 2: a ratio of 3 gives 2. With no screen it is 1.
    const auto* screen = QGuiApplication::primaryScreen();
    return std::min(2.0f, screen ? float(screen->devicePixelRatio()) : 1.0f);
}

ZVKDrawingCanvasRenderableView::ZVKDrawingCanvasRenderableView(QWidget* parent)
    : ZVKRenderableView(parent)
{
    internalInitWithDrawingScale(defaultDrawingScale());
}

ZVKDrawingCanvasRenderableView::ZVKDrawingCanvasRenderableView(const QRect& frame, float drawingScale, QWidget* parent)
    : ZVKRenderableView(parent)
{
    setGeometry(frame);
    internalInitWithDrawingScale(drawingScale);
}

void ZVKDrawingCanvasRenderableView::internalInitWithDrawingScale(float drawingScale)
{
    setUpdateRate(2); // the composer takes the canvas on every pass
    m_outputScale = drawingScale;
    // Owned by this widget as its Qt parent. Mouse events pass through it to the canvas.
    m_previewView = new ZVKMetalTextureRendererView(this);
    m_previewView->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_pixelBufferAttributes = ZVKPixelBuffer::defaultAttributes();
    m_pixelBufferPoolManager = std::make_unique<ZVKPixelBufferPoolManager>();
    m_displayLinkListener = std::make_shared<DisplayLinkListener>(this);
    updateCanvasBounds();
    onVideoQueue([&] {
        m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        // Room for 16 floats of matrix and, below, one float of opacity. These stay null when
        // there is no driver, and _updateDrawingAfterLayout checks for that.
        m_projectionMatrixBuffer = std::make_shared<ZVKGpuBuffer>(64);
        m_opacityBuffer = std::make_shared<ZVKGpuBuffer>(4);
        const float alpha = m_alphaValue;
        std::memcpy(m_opacityBuffer->contents(), &alpha, 4);
        if (m_previewView->textureRenderer())
            m_previewView->textureRenderer()->setRenderPipelineState(renderDefaultState());
    });
    _updateDrawingAfterLayout();
}

ZVKDrawingCanvasRenderableView::~ZVKDrawingCanvasRenderableView()
{
    // Order matters: cutting first stops new ticks from queueing passes, and detaching tells the
    // instruments while the canvas still exists. Only then are the buffers dropped on the queue.
    m_displayLinkListener->cut();
    if (m_displayLinkManager && m_registeredWithDisplayLink)
        m_displayLinkManager->removeListener(m_displayLinkListener);
    detachAllInstruments();
    // Passes queued before the cut finish before the buffers go.
    onVideoQueue([&] {
        _destroyBuffersWithPool();
        if (m_texturesCache)
            m_texturesCache->flush();
        m_texturesCache = nullptr;
    });
}

platform::Size ZVKDrawingCanvasRenderableView::outputPointSize() const
{
    const auto bounds = canvasBounds();
    // Scale and bounds are truncated separately, so the result is a whole number of pixels. A 300
    // by 200 canvas gives 600 by 400 at scale 2, but 300 by 200 at scale 1.5. A scale below 1
    // gives 0, and then no buffers are made.
    const double factor = std::trunc(m_outputScale);
    return { factor * std::trunc(bounds.width()), factor * std::trunc(bounds.height()) };
}

platform::Rect ZVKDrawingCanvasRenderableView::canvasBounds() const
{
    std::lock_guard lock(m_boundsLock);
    return m_canvasBounds;
}

platform::Size ZVKDrawingCanvasRenderableView::currentDrawingSize() const
{
    std::lock_guard lock(m_buffersLock);
    return m_currentDrawingSize;
}

void ZVKDrawingCanvasRenderableView::updateCanvasBounds()
{
    std::lock_guard lock(m_boundsLock);
    m_canvasBounds = platform::Rect(0, 0, width(), height());
}

void ZVKDrawingCanvasRenderableView::setFrame(const QRect& frame)
{
    // On a visible widget this may already run resizeEvent, which updates the bounds; the
    // comparison below then keeps the layout work from being done twice. A pure move changes
    // nothing, as the bounds start at 0, 0.
    setGeometry(frame);
    // A hidden widget gets its resize event only when shown.
    if (canvasBounds() != platform::Rect(0, 0, width(), height())) {
        updateCanvasBounds();
        _updateDrawingAfterLayout();
    }
}

void ZVKDrawingCanvasRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    // False when setFrame has already handled this size, for example when a hidden canvas is shown
    // later.
    if (canvasBounds() != platform::Rect(0, 0, width(), height())) {
        updateCanvasBounds();
        _updateDrawingAfterLayout();
    }
}

bool ZVKDrawingCanvasRenderableView::event(QEvent* event)
{
    const bool handled = ZVKRenderableView::event(event);
    if (event->type() == QEvent::ParentChange) {
        updateDisplayLinkRegistration();
        if (parentWidget())
            _updateDrawingAfterLayout();
    }
    return handled;
}

void ZVKDrawingCanvasRenderableView::setDisplayLinkManager(std::shared_ptr<ZVKDisplayLinkManager> manager)
{
    // The listener must leave the old manager before the pointer is replaced, or it would go on
    // ticking from there. A null manager is replaced by the shared one below.
    if (m_displayLinkManager && m_registeredWithDisplayLink)
        m_displayLinkManager->removeListener(m_displayLinkListener);
    m_registeredWithDisplayLink = false;
    m_displayLinkManager = std::move(manager);
    updateDisplayLinkRegistration();
}

void ZVKDrawingCanvasRenderableView::updateDisplayLinkRegistration()
{
    if (!m_displayLinkManager)
        m_displayLinkManager = ZVKDisplayLinkManager::sharedManager();
    // The canvas ticks only while it has a parent. The flag keeps each addListener paired with one
    // removeListener, however often this is called.
    if (parentWidget() && !m_registeredWithDisplayLink) {
        m_displayLinkManager->addListener(m_displayLinkListener, 1.0 / 60);
        m_registeredWithDisplayLink = true;
    } else if (!parentWidget() && m_registeredWithDisplayLink) {
        m_displayLinkManager->removeListener(m_displayLinkListener);
        m_registeredWithDisplayLink = false;
    }
}

void ZVKDrawingCanvasRenderableView::displayLinkManagerFiredAtTime(ZVKDisplayLinkManager*, const ZVKTimeStamp*)
{
    // Runs on the display-link thread with the listener's lock held, so it only queues a pass and
    // does not wait for drawing.
    _drawInstrumentsWithForceUpdate(false);
}

float ZVKDrawingCanvasRenderableView::alphaValue() const
{
    return m_alphaValue;
}

void ZVKDrawingCanvasRenderableView::setAlphaValue(float alpha)
{
    // Opacity is kept in three places: the layer, m_alphaValue for performRenderWithCompletion,
    // and the GPU buffer, which is written on the queue.
    layer().setOpacity(alpha);
    m_alphaValue = alpha;
    onVideoQueue([&] { std::memcpy(m_opacityBuffer->contents(), &alpha, 4); });
}

// ---- buffers (video-processing queue)

ZVKDrawingCanvasRenderableViewBufferRef ZVKDrawingCanvasRenderableView::_createBufferWithDrawingSize(
    platform::Size size, bool isClearBuffer)
{
    // The texture cache is made with the first buffer and then reused until the destructor flushes
    // it.
    if (!m_texturesCache && ZVKMetalTextureCacheCreate(&m_texturesCache) != kZVKReturnSuccess)
        return nullptr;
    auto attributes = m_pixelBufferAttributes;
    attributes.setPixelBufferWidth(std::uint64_t(size.width), std::uint64_t(size.height));
    auto pixelBuffer = m_pixelBufferPoolManager->createPixelBufferWithAttributes(attributes);
    if (!pixelBuffer)
        return nullptr;
    // Zeroed pixels are transparent. Skip this only when the whole buffer is about to be
    // overwritten, as the pass does with its new temporary buffer.
    if (isClearBuffer) {
        pixelBuffer->lockBaseAddress();
        std::memset(pixelBuffer->baseAddress(), 0, std::size_t(pixelBuffer->bytesPerRow()) * pixelBuffer->height());
        pixelBuffer->unlockBaseAddress();
    }
    return ZVKDrawingCanvasRenderableViewBuffer::create(std::move(pixelBuffer), m_texturesCache);
}

void ZVKDrawingCanvasRenderableView::_createPermanentAndTemporaryBuffers()
{
    const auto size = outputPointSize();
    // Leaves m_buffers as it is, so callers destroy the old buffers first.
    if (size.width <= 0 || size.height <= 0)
        return;
    std::lock_guard lock(m_buffersLock);
    m_buffers.clear();
    // Index 0 is permanent and index 1 temporary, and other methods rely on that order. If only
    // the first can be made, passes stop early and performRenderWithCompletion falls back to it.
    if (auto permanent = _createBufferWithDrawingSize(size, true)) {
        m_buffers.push_back(std::move(permanent));
        if (auto temporary = _createBufferWithDrawingSize(size, true))
            m_buffers.push_back(std::move(temporary));
    }
    m_currentDrawingSize = size;
}

void ZVKDrawingCanvasRenderableView::_destroyBuffersWithPool()
{
    std::lock_guard lock(m_buffersLock);
    m_buffers.clear();
    m_currentDrawingSize = {};
}

void ZVKDrawingCanvasRenderableView::_updateDrawingAfterLayout()
{
    // Still null when there is no driver, and then there is nothing to lay out.
    if (!m_projectionMatrixBuffer)
        return;
    const auto bounds = canvasBounds();
    m_previewView->setFrame(
        QRect(int(bounds.origin.x), int(bounds.origin.y), int(bounds.width()), int(bounds.height())));
    onVideoQueue([&] {
        // Copied out before the buffers can be replaced; otherwise a resize would lose the
        // drawing.
        const QImage image = drawingOnVideoQueue();
        {
            std::lock_guard lock(m_buffersLock);
            const auto size = outputPointSize();
            const auto texture = m_buffers.empty() ? nullptr : m_buffers.front()->texture();
            if (m_buffers.empty() || !texture || texture->width() != int(size.width)
                || texture->height() != int(size.height)) {
                // Both calls take m_buffersLock again while it is held here, so it has to be a
                // recursive lock. At scale 2, growing from 100 by 100 to 200 by 100 replaces the
                // 200 by 200 pixel buffers with 400 by 200 ones; with an unchanged size the
                // buffers stay.
                _destroyBuffersWithPool();
                _createPermanentAndTemporaryBuffers();
            }
        }
        ZVKCoordinatesHelper::projectionMatrixForOutputRect(
            bounds, static_cast<float*>(m_projectionMatrixBuffer->contents()));
        // The old drawing stretched into the new size.
        _fillPermanentBufferByDrawing(image);
    });
}

void ZVKDrawingCanvasRenderableView::_fillPermanentBufferByDrawing(const QImage& image)
{
    {
        std::lock_guard lock(m_buffersLock);
        if (m_buffers.empty())
            return;
        auto& permanent = m_buffers.front();
        const auto size = outputPointSize();
        const QRect rect(0, 0, int(size.width), int(size.height));
        permanent->pixelBuffer()->lockBaseAddress();
        {
            QPainter painter(&permanent->context());
            CGContextSetupForFastRendering(&painter);
            // Source mode replaces the old pixels with transparent ones; SourceOver would leave
            // them visible. A null image therefore just empties the permanent buffer. The inner
            // scope ends the painter before the buffer is unlocked.
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(rect, Qt::transparent);
            if (!image.isNull()) {
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                painter.drawImage(rect, image);
            }
        }
        permanent->pixelBuffer()->unlockBaseAddress();
        permanent->didWritePixels();
    }
    // Already on the video queue here, so this synchronous call is nested and relies on the driver
    // running nested work in place.
    _drawInstrumentsWithForceUpdate(true);
}

QImage ZVKDrawingCanvasRenderableView::drawingOnVideoQueue()
{
    std::lock_guard lock(m_buffersLock);
    if (m_buffers.empty())
        return {};
    // A deep copy, so the image stays valid after the buffers are repainted or dropped. It holds
    // permanent content only.
    return m_buffers.front()->context().copy();
}

// ---- content

QImage ZVKDrawingCanvasRenderableView::drawing()
{
    QImage image;
    onVideoQueue([&] { image = drawingOnVideoQueue(); });
    return image;
}

void ZVKDrawingCanvasRenderableView::setDrawing(const QImage& image)
{
    onVideoQueue([&] { _fillPermanentBufferByDrawing(image); });
}

ZVKTextureRef ZVKDrawingCanvasRenderableView::drawingTexture()
{
    ZVKTextureRef texture;
    onVideoQueue([&] {
        std::lock_guard lock(m_buffersLock);
        if (!m_buffers.empty())
            texture = m_buffers.front()->textureWithCurrentPixels();
    });
    return texture;
}

void ZVKDrawingCanvasRenderableView::setDrawingTexture(const ZVKTextureRef& texture)
{
    setDrawing(texture ? ZVKTextureLoader::imageFromTexture(texture) : QImage());
}

void ZVKDrawingCanvasRenderableView::clear()
{
    // Pending instrument content goes first, or the forced pass at the end would draw it into the
    // fresh, empty buffers. The instruments stay attached.
    flush();
    onVideoQueue([&] {
        _destroyBuffersWithPool();
        _createPermanentAndTemporaryBuffers();
    });
    _drawInstrumentsWithForceUpdate(true);
}

void ZVKDrawingCanvasRenderableView::flush()
{
    std::lock_guard lock(m_activeInstrumentsLock);
    for (const auto& instrument : m_activeInstruments)
        instrument->clear();
}

void ZVKDrawingCanvasRenderableView::forceDrawInstruments()
{
    _drawInstrumentsWithForceUpdate(true);
}

// ---- instruments

void ZVKDrawingCanvasRenderableView::attachInstrument(const ZVKDrawingInstrumentRef& instrument)
{
    if (!instrument)
        return;
    std::lock_guard lock(m_activeInstrumentsLock);
    // Duplicates are not filtered: an instrument attached twice is listed and drawn twice, and
    // detachInstrument removes one entry at a time. The callback runs with the list's lock held.
    m_activeInstruments.push_back(instrument);
    instrument->didAttachToCanvas(this);
}

void ZVKDrawingCanvasRenderableView::detachInstrument(const ZVKDrawingInstrumentRef& instrument)
{
    std::lock_guard lock(m_activeInstrumentsLock);
    auto found = std::find(m_activeInstruments.begin(), m_activeInstruments.end(), instrument);
    if (found == m_activeInstruments.end())
        return;
    m_activeInstruments.erase(found);
    instrument->didDetachFromCanvas();
}

void ZVKDrawingCanvasRenderableView::detachAllInstruments()
{
    // Walks a copy of the list, because detachInstrument erases from the real one.
    for (const auto& instrument : activeInstruments())
        detachInstrument(instrument);
}

std::vector<ZVKDrawingInstrumentRef> ZVKDrawingCanvasRenderableView::activeInstruments() const
{
    std::lock_guard lock(m_activeInstrumentsLock);
    return m_activeInstruments;
}

// ---- passes

void ZVKDrawingCanvasRenderableView::_drawInstrumentsWithForceUpdate(bool force)
{
    if (!force && m_isDrawingInstruments.exchange(true))
        return; // one unforced pass pending at most
    // A forced pass sets the flag too, so ticks arriving meanwhile are dropped instead of piling
    // up behind it.
    m_isDrawingInstruments = true;
    auto* gpu = driver();
    if (!gpu) {
        m_isDrawingInstruments = false;
        return;
    }
    if (force)
        gpu->runSynchronouslyOnVideoProcessingQueue([this] { _drawInstrumentsPass(true); });
    else
        gpu->runAsynchronouslyOnVideoProcessingQueue([this] { _drawInstrumentsPass(false); });
}

void ZVKDrawingCanvasRenderableView::_drawInstrumentsPass(bool force)
{
    // Nothing is drawn for empty bounds or an inactive application. Each early return must reset
    // the flag, or later ticks would be refused.
    if (canvasBounds() == platform::Rect {} || !applicationIsActive()) {
        m_isDrawingInstruments = false;
        return;
    }
    bool permanentContent = false;
    bool temporaryContent = false;
    for (const auto& instrument : activeInstruments()) {
        permanentContent
            = permanentContent || instrument->hasContentToRenderIntoTarget(ZVKDrawingRenderTargetPermanent);
        temporaryContent
            = temporaryContent || instrument->hasContentToRenderIntoTarget(ZVKDrawingRenderTargetTemporary);
    }
    // An idle canvas stops here on a tick. A forced pass goes on, since the permanent buffer
    // itself may have changed.
    if (!permanentContent && !temporaryContent && !force) {
        m_isDrawingInstruments = false;
        return;
    }
    std::lock_guard lock(m_buffersLock);
    if (m_buffers.size() < 2) {
        m_isDrawingInstruments = false;
        return;
    }
    // For each target, context instruments draw before Metal ones, whatever order they were
    // attached in. The permanent target comes first because the temporary buffer starts as a copy
    // of it.
    _drawInstrumentsWithRenderingType(ZVKDrawingRenderingTypeContext, ZVKDrawingRenderTargetPermanent);
    _drawInstrumentsWithRenderingType(ZVKDrawingRenderingTypeMetal, ZVKDrawingRenderTargetPermanent);
    // A fresh temporary buffer: the composer may still hold the last one. When the pool has
    // none to give, the last one is reused rather than leaving the canvas without it.
    if (auto temporary = _createBufferWithDrawingSize(m_currentDrawingSize, false))
        m_buffers[1] = std::move(temporary);
    // Starting from the permanent pixels wipes the last pass's temporary content, so a preview an
    // instrument no longer offers disappears. It also fills the new buffer, which was not cleared.
    _copyPermanentBufferIntoTemporaryBuffer();
    _drawInstrumentsWithRenderingType(ZVKDrawingRenderingTypeContext, ZVKDrawingRenderTargetTemporary);
    _drawInstrumentsWithRenderingType(ZVKDrawingRenderingTypeMetal, ZVKDrawingRenderTargetTemporary);
    if (m_buffers.size() == 2)
        _displayTextureFromBuffer(force);
    m_isDrawingInstruments = false;
}

void ZVKDrawingCanvasRenderableView::_drawInstrumentsWithRenderingType(
    ZVKDrawingRenderingType type, ZVKDrawingRenderTarget target)
{
    // The target doubles as the index into m_buffers, so a value beyond the temporary one has no
    // buffer.
    if (m_buffers.size() < 2 || target > ZVKDrawingRenderTargetTemporary)
        return;
    auto& buffer = m_buffers[target];
    bool drewWithGL = false;
    // A copy of the list, so instruments render without its lock held.
    for (const auto& instrument : activeInstruments()) {
        if (instrument->renderingType() != type || !instrument->hasContentToRenderIntoTarget(target))
            continue;
        if (type == ZVKDrawingRenderingTypeMetal) {
            instrument->renderContentIntoTargetWithMetalTexture(target, buffer->textureWithCurrentPixels(), false);
            drewWithGL = true;
        } else {
            buffer->pixelBuffer()->lockBaseAddress();
            instrument->renderContentIntoTargetWithContext(target, buffer->context());
            buffer->pixelBuffer()->unlockBaseAddress();
            // Reported after CPU drawing so that the buffer's texture can follow its pixels for a
            // later Metal instrument or the preview.
            buffer->didWritePixels();
        }
    }
    // Metal drew into the texture, while the permanent-to-temporary copy and the composer read the
    // pixel buffer. One read-back after the loop serves all Metal instruments of this call.
    if (drewWithGL)
        buffer->readBackTexture();
}

void ZVKDrawingCanvasRenderableView::_copyPermanentBufferIntoTemporaryBuffer()
{
    if (m_buffers.size() < 2)
        return;
    auto* from = m_buffers[0]->pixelBuffer();
    auto* to = m_buffers[1]->pixelBuffer();
    // Copies the area both buffers share, at 4 bytes a pixel, row by row because their strides may
    // differ: a 200 pixel row is 800 bytes even if the stride is larger.
    const int rows = std::min(from->height(), to->height());
    const std::size_t rowBytes = std::size_t(std::min(from->width(), to->width())) * 4;
    to->lockBaseAddress();
    for (int y = 0; y < rows; ++y)
        std::memcpy(to->baseAddress() + std::size_t(y) * to->bytesPerRow(),
            from->baseAddress() + std::size_t(y) * from->bytesPerRow(), rowBytes);
    to->unlockBaseAddress();
    m_buffers[1]->didWritePixels();
}

void ZVKDrawingCanvasRenderableView::_displayTextureFromBuffer(bool waitForCompletion)
{
    const auto bounds = canvasBounds();
    if (m_buffers.size() < 2 || bounds.width() <= 0 || bounds.height() <= 0)
        return;
    auto texture = m_buffers[1]->textureWithCurrentPixels();
    auto* preview = m_previewView;
    if (!texture || !preview->textureRenderer())
        return;
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto texCoords = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(bounds, { bounds.width(), bounds.height() }, bounds,
        ZVKContentModeAspectFill, platform::Rect(0, 0, 1, 1), { double(texture->width()), double(texture->height()) },
        4, false, static_cast<float*>(vertices->contents()), static_cast<float*>(texCoords->contents()));
    auto cache = m_metalBuffersCache;
    // The completion handler is not set yet, so a failed start must return both buffers to the
    // cache here.
    if (!preview->startRendering()) {
        cache->returnBuffer(vertices);
        cache->returnBuffer(texCoords);
        return;
    }
    preview->textureRenderer()->setInputTexture(texture, 0);
    preview->textureRenderer()->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
        ZVKCoordinatesHelper::spriteVerticesCount, vertices, texCoords, nullptr, nullptr);
    // The geometry buffers go back only on completion, so they are not reused while a frame needs
    // them. The handler holds the cache by value and keeps it alive even if the canvas goes first.
    // Forced passes wait here; unforced ones do not.
    preview->completeRenderingWithCompletionHandler(
        [cache, vertices, texCoords] {
            cache->returnBuffer(vertices);
            cache->returnBuffer(texCoords);
        },
        waitForCompletion);
}

void ZVKDrawingCanvasRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    bool rendered = false;
    {
        std::lock_guard lock(m_buffersLock);
        // Prefers the temporary buffer, which has everything the preview shows, and uses the
        // permanent one when it is alone. The context wraps these pixels without copying, so a
        // later pass draws into a new temporary buffer when it can.
        platform::PixelBuffer* chosen = m_buffers.size() >= 2 ? m_buffers[1]->pixelBuffer()
            : m_buffers.size() == 1                           ? m_buffers[0]->pixelBuffer()
                                                              : nullptr;
        if (chosen) {
            auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(chosen);
            // No custom pipeline state: the composer's own one places the view where it lies
            // (the default state has no position translation and would draw it at the origin).
            context->setAlpha(m_alphaValue);
            setOffscreenContext(context);
            rendered = true;
        }
    }
    // Without buffers nothing is rendered, but the caller still hears back.
    if (completion)
        completion(rendered);
}
