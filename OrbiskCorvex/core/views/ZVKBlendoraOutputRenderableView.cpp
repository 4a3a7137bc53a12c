/*
 * Draws a mixer's output texture into a child preview whenever the mixer announces a new one. An
 * observer passes the texture to drawTexture(), which stores it and queues the drawing on the
 * video queue; a resize sends the stored texture down the same path. Content mode, crop and the
 * has-area flag are set on the widget's side and read on the video queue, hence the atomics and
 * locks. The observation has to end before the mixer pointer changes or the view goes, since its
 * callback uses both.
 */
#include "OrbiskCorvex/core/views/ZVKBlendoraOutputRenderableView.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"

#include <QResizeEvent>

ZVKBlendoraOutputRenderableView::ZVKBlendoraOutputRenderableView(QWidget* parent, std::shared_ptr<ZVKBlendora> mixer)
    : ZVKRenderableView(parent, WithoutContentView {})
    , m_mixer(std::move(mixer))
{
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue(
            [&] { m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>(); });
    m_previewView = new ZVKMetalTextureRendererView(this, m_mixer ? m_mixer->outputVideoSize() : platform::Size {});
    m_previewView->setFrame(rect());
    m_hasArea = width() > 0 && height() > 0;
    // Last, because a notice may draw at once through the preview and the buffer cache made above.
    observeMixer();
}

ZVKBlendoraOutputRenderableView::~ZVKBlendoraOutputRenderableView()
{
    m_observation.invalidate();
    // Draws already queued on the video queue finish before the preview goes.
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue([] {});
}

void ZVKBlendoraOutputRenderableView::observeMixer()
{
    m_observation.invalidate();
    if (!m_mixer)
        return;
    // Notices arrive on the video queue, where the mixer composes.
    m_observation = m_mixer->addObserver("outputTexture", {}, [this](const platform::KeyValueChange& change) {
        // A prior notice comes before the change, while the property still holds the old texture.
        if (change.isPrior)
            return;
        if (auto texture = m_mixer->outputTexture())
            drawTexture(std::move(texture));
    });
}

void ZVKBlendoraOutputRenderableView::setMixer(std::shared_ptr<ZVKBlendora> mixer)
{
    if (mixer == m_mixer)
        return;
    m_observation.invalidate();
    m_mixer = std::move(mixer);
    observeMixer();
}

const std::shared_ptr<ZVKMetalTextureRenderer>& ZVKBlendoraOutputRenderableView::textureRenderer() const
{
    return m_previewView->textureRenderer();
}

platform::Rect ZVKBlendoraOutputRenderableView::cropRect() const
{
    std::lock_guard lock(m_cropLock);
    return m_cropRect;
}

void ZVKBlendoraOutputRenderableView::setCropRect(platform::Rect rect)
{
    std::lock_guard lock(m_cropLock);
    m_cropRect = rect;
}

ZVKTextureRef ZVKBlendoraOutputRenderableView::outputTexture() const
{
    std::lock_guard lock(m_outputTextureLock);
    return m_outputTexture;
}

void ZVKBlendoraOutputRenderableView::drawTexture(ZVKTextureRef texture)
{
    {
        // Stored before the draw is queued, so a later resize can show this texture even if the
        // draw below gives up for want of area.
        std::lock_guard lock(m_outputTextureLock);
        m_outputTexture = texture;
    }
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue([this, texture] {
        const platform::Size pixels = m_previewView->renderableSizeInPixels();
        const float scale = m_previewView->renderingScaleFactor();
        // Back from pixels to the view's units: 3840 x 2160 pixels at a scale of 2 give 1920 x
        // 1080.
        const platform::Size size { pixels.width / scale, pixels.height / scale };
        if (!m_hasArea.load() || size.width <= 0 || size.height <= 0)
            return;
        auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
        auto coordinates
            = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
        const platform::Rect whole(0, 0, size.width, size.height);
        // The target is the whole view. Content mode and crop are read when the block runs, not
        // when it was queued, so a draw still waiting picks up the newest values.
        ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(whole, size, whole, contentMode(), cropRect(),
            { double(texture->width()), double(texture->height()) }, 4, false,
            static_cast<float*>(vertices->contents()), static_cast<float*>(coordinates->contents()));
        // Without a started rendering no completion follows to return the buffers, so they go back
        // to the cache here.
        if (!m_previewView->startRendering()) {
            m_metalBuffersCache->returnBuffer(vertices);
            m_metalBuffersCache->returnBuffer(coordinates);
            return;
        }
        auto renderer = m_previewView->textureRenderer();
        renderer->setInputTexturesCount(1);
        renderer->setInputTexture(texture, 0);
        renderer->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
            ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates, nullptr, nullptr);
        // The handler holds the cache by shared pointer and touches nothing of the view, so it can
        // return the buffers even after the view is gone.
        m_previewView->completeRenderingWithCompletionHandler(
            [cache = m_metalBuffersCache, vertices, coordinates] {
                cache->returnBuffer(vertices);
                cache->returnBuffer(coordinates);
            },
            false);
    });
}

void ZVKBlendoraOutputRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    // The context stands for the mixer's output and takes no texture from here, so success is
    // reported at once, whether or not a frame has been drawn.
    setOffscreenContext(ZVKRenderableViewContext::createVideoRenderableViewContextForBlendoraOutput());
    if (completion)
        completion(true);
}

void ZVKBlendoraOutputRenderableView::clear()
{
    // Waits for the video queue, and does nothing if a rendering is under way or can't start. The
    // stored output texture stays, so a later resize draws it again.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        if (!m_previewView->renderingInProgress() && m_previewView->startRendering()) {
            m_previewView->textureRenderer()->renderBackgroundColor();
            m_previewView->completeRenderingWithCompletionHandler(nullptr, false);
        }
    });
}

void ZVKBlendoraOutputRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    m_previewView->setFrame(rect());
    // Set before the redraw is queued, as the queued block tests it: a view shrunk to 0 x 300
    // queues a draw that returns early.
    m_hasArea = width() > 0 && height() > 0;
    if (auto texture = outputTexture())
        drawTexture(std::move(texture));
}
