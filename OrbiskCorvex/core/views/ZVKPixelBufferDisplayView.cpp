/*
 * Draws incoming frames into a child Metal view on the video-processing queue. A frame claims the
 * drawing flag on the caller's thread, is retained and queued, and is then remembered and rendered
 * on the queue. The flag is released by the pass's completion handler, or by the code that queued
 * the frame when no pass started. The remembered frame and its settings let a resize draw the same
 * picture again at the new size.
 */
#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"

#include <QResizeEvent>

ZVKPixelBufferDisplayView::ZVKPixelBufferDisplayView(QWidget* parent)
    : QWidget(parent)
{
    ZVKMetalTextureCacheCreate(&m_texturesCache);
    m_previewView = new ZVKMetalTextureRendererView(this);
    m_previewView->setFrame(rect());
    // The buffer cache is made on the queue that later uses it. The call is synchronous, so the
    // cache is in place before the first frame can be queued.
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue(
            [&] { m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>(); });
}

ZVKPixelBufferDisplayView::~ZVKPixelBufferDisplayView()
{
    *m_alive = false;
    // Waiting for the block keeps the members it touches alive while it runs.
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue([&] {
            ZVKMetalTextureCacheFlush(m_texturesCache, 0);
            m_lastRenderedPixelBuffer = nullptr;
        });
}

const std::shared_ptr<ZVKMetalTextureRenderer>& ZVKPixelBufferDisplayView::textureRenderer() const
{
    return m_previewView->textureRenderer();
}

platform::Size ZVKPixelBufferDisplayView::maxPixelBufferSize() const
{
    std::lock_guard lock(m_sizeLock);
    return m_maxPixelBufferSize;
}

void ZVKPixelBufferDisplayView::setMaxPixelBufferSize(platform::Size size)
{
    {
        std::lock_guard lock(m_sizeLock);
        m_maxPixelBufferSize = size;
    }
    // Called after the lock is released, so m_sizeLock is not held while the preview view does its
    // own work.
    m_previewView->setMaxRenderableSizeInPixels(size);
}

void ZVKPixelBufferDisplayView::drawPixelBuffer(platform::PixelBuffer* buffer)
{
    drawPixelBuffer(buffer, 4, ZVKContentModeAspectFill, false);
}

void ZVKPixelBufferDisplayView::drawPixelBuffer(
    platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode)
{
    drawPixelBuffer(buffer, orientation, contentMode, false);
}

void ZVKPixelBufferDisplayView::drawPixelBuffer(
    platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode, bool mirrored)
{
    if (!buffer)
        return;
    // Claimed atomically: two threads never both pass the skipping test for one free slot.
    if (m_allowsFrameSkipping.load()) {
        // The exchange fails while an earlier frame still holds the flag, and this frame is then
        // dropped.
        bool expected = false;
        if (!m_isDrawing.compare_exchange_strong(expected, true))
            return;
    } else {
        // Without skipping, frames are queued even if the flag is already set.
        m_isDrawing.store(true);
    }
    std::weak_ptr<bool> alive = m_alive;
    // The lambda retains the frame because the caller may release its buffer as soon as this
    // returns. It holds the flag through its own shared pointer, so clearing it does not go
    // through the view.
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [this, alive, frame = PixelBufferRef::retain(buffer), orientation, contentMode, mirrored,
            flag = m_isDrawingFlag] {
            if (alive.expired()) {
                flag->store(false);
                return;
            }
            // Remembered before rendering, so a frame that could not be drawn, for instance at
            // zero size, can still appear after the next resize.
            m_lastRenderedPixelBuffer = frame;
            m_lastRenderedOrientation = orientation;
            m_lastRenderedContentMode = contentMode;
            m_lastRenderedMirroring = mirrored;
            // No pass means no completion handler, so the flag is cleared here; left set, it would
            // make frame skipping drop every later frame.
            if (!renderPixelBuffer(frame.get(), orientation, contentMode, mirrored))
                flag->store(false);
        });
}

// On true the completion handler returns the buffers and clears the flag; on false the caller must
// clear the flag itself.
bool ZVKPixelBufferDisplayView::renderPixelBuffer(
    platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode, bool mirrored)
{
    const platform::Size pixels = m_previewView->renderableSizeInPixels();
    const float scale = m_previewView->renderingScaleFactor();
    // Layout is done in unscaled units: 1280 by 720 pixels at a scale of 2 give an area of 640 by
    // 360.
    const platform::Size area { pixels.width / scale, pixels.height / scale };
    if (area.width <= 0 || area.height <= 0)
        return false;
    auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
    if (!loader || !loader->loadPixelBuffer(buffer) || !loader->texture())
        return false;
    const ZVKTextureRef texture = loader->texture();
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto coordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    const platform::Rect whole(0, 0, area.width, area.height);
    ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(whole, area, whole, contentMode, platform::Rect(0, 0, 1, 1),
        { double(texture->width()), double(texture->height()) }, orientation, mirrored, false,
        static_cast<float*>(vertices->contents()), static_cast<float*>(coordinates->contents()));
    // The completion handler will not run for a pass that never started, so the borrowed buffers
    // go back here.
    if (!m_previewView->startRendering()) {
        m_metalBuffersCache->returnBuffer(vertices);
        m_metalBuffersCache->returnBuffer(coordinates);
        return false;
    }
    auto renderer = m_previewView->textureRenderer();
    // Keeps a larger count set through textureRenderer(): with 2 textures configured, the count
    // stays 2 and only slot 0 is replaced.
    renderer->setInputTexturesCount(std::max<std::uint64_t>(1, renderer->inputTexturesCount()));
    renderer->setInputTexture(texture, 0);
    renderer->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
        ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates, nullptr, nullptr);
    ++m_drawnFrames;
    // Captures shared objects instead of this, because the pass may finish after the view is gone.
    // Holding the loader keeps the source texture loaded until then.
    m_previewView->completeRenderingWithCompletionHandler(
        [cache = m_metalBuffersCache, vertices, coordinates, loader, flag = m_isDrawingFlag] {
            cache->returnBuffer(vertices);
            cache->returnBuffer(coordinates);
            loader->unloadPixelBuffer();
            // Cleared last, so the next frame is let in only after this pass has given back its
            // resources.
            flag->store(false);
        },
        false);
    return true;
}

// Competes for the same flag as new frames: with skipping on, a pass already under way makes this
// return without drawing.
void ZVKPixelBufferDisplayView::redrawLastFrame()
{
    if (m_allowsFrameSkipping.load()) {
        bool expected = false;
        if (!m_isDrawing.compare_exchange_strong(expected, true))
            return;
    } else {
        m_isDrawing.store(true);
    }
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        if (!m_lastRenderedPixelBuffer
            || !renderPixelBuffer(m_lastRenderedPixelBuffer.get(), m_lastRenderedOrientation, m_lastRenderedContentMode,
                m_lastRenderedMirroring))
            m_isDrawing.store(false);
    });
}

void ZVKPixelBufferDisplayView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The frame is set first because the redraw takes its area from the preview view's renderable
    // size.
    m_previewView->setFrame(rect());
    redrawLastFrame();
}

void ZVKPixelBufferDisplayView::clear()
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        m_lastRenderedPixelBuffer = nullptr;
        // Leaves a pass that is already in progress alone; the remembered frame is forgotten
        // either way.
        if (!m_previewView->renderingInProgress() && m_previewView->startRendering()) {
            m_previewView->textureRenderer()->renderBackgroundColor();
            m_previewView->completeRenderingWithCompletionHandler(nullptr, false);
        }
    });
}
