/*
 * Carries frames from a mixer input to the screen and to the composer. The listener receives a
 * frame on the input's thread and queues it; the video-processing queue then loads it as a
 * texture, masks it if asked, draws the preview and stores two textures, one uncropped and one for
 * the composer. Rendering for the composer only wraps the stored texture and draws nothing itself.
 * Values shared between threads are atomics or sit behind their own locks, while the renderers and
 * caches are used on the queue alone.
 */
#include "OrbiskCorvex/core/views/ZVKInputCaptureRenderableView.h"

#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/gpu/ZVKTextureLoader.h"

#include <QEvent>
#include <QResizeEvent>

// The input holds its listeners weakly and calls them on its own thread: the view keeps this
// adapter, and its destructor cuts it before the view goes.
class ZVKInputCaptureRenderableView::Listener : public ZVKBlendoraInputVideoListener {
public:
    explicit Listener(ZVKInputCaptureRenderableView* view)
        : m_view(view)
    {
    }
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput*, platform::PixelBuffer* buffer) override
    {
        // Held through the call into the view, so cut() cannot return while a frame is being
        // handed over. The call only queues work, which keeps the wait short.
        std::lock_guard lock(m_lock);
        if (m_view)
            m_view->displayVideoPixelBuffer(buffer);
    }
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_view = nullptr;
    }

private:
    std::mutex m_lock;
    ZVKInputCaptureRenderableView* m_view;
};

ZVKInputCaptureRenderableView::ZVKInputCaptureRenderableView(
    QWidget* parent, std::shared_ptr<ZVKBlendoraInput> input, MaskProvider maskProvider)
    : ZVKRenderableView(parent, WithoutContentView {})
    , m_input(std::move(input))
{
    if (maskProvider)
        setMaskProvider(std::move(maskProvider));
    m_previewView = new ZVKMetalTextureRendererView(this);
    m_previewView->setFrame(rect());
    // The caches are made on the queue that uses them, and the call waits, so they exist before a
    // first frame can arrive.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        m_metalBuffersCache = std::make_shared<ZVKMetalBuffersCache>();
        ZVKMetalTextureCacheCreate(&m_texturesCache);
    });
    setUpdateRate(2);
    m_listener = std::make_shared<Listener>(this);
    // Comes last because frames may arrive on another thread as soon as the listener is added, and
    // handling them needs the preview and both caches.
    if (m_input)
        m_input->addVideoListener(m_listener);
}

ZVKInputCaptureRenderableView::~ZVKInputCaptureRenderableView()
{
    if (m_input)
        m_input->removeVideoListener(m_listener);
    // Must come before the queue is drained below: a callback still running could otherwise queue
    // a frame that captures `this` after the drain.
    m_listener->cut();
    // Processing already queued finishes before the view's members go.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
        [&] { ZVKMetalTextureCacheFlush(m_texturesCache, 0); });
}

platform::Rect ZVKInputCaptureRenderableView::cropRect() const
{
    std::lock_guard lock(m_cropLock);
    return m_cropRect;
}

// Takes effect with the next processed frame; the textures already stored keep the crop they were
// made with.
void ZVKInputCaptureRenderableView::setCropRect(platform::Rect rect)
{
    std::lock_guard lock(m_cropLock);
    m_cropRect = rect;
}

ZVKTextureRef ZVKInputCaptureRenderableView::lastVideoTexture() const
{
    std::lock_guard lock(m_lastVideoTextureLock);
    return m_lastVideoTexture;
}

ZVKTextureRef ZVKInputCaptureRenderableView::croppedLastVideoTexture() const
{
    std::lock_guard lock(m_croppedLastVideoTextureLock);
    return m_croppedLastVideoTexture;
}

// Runs on the input's thread. The flag is claimed here rather than on the queue, so a frame that
// comes too early is refused before it is retained or queued.
void ZVKInputCaptureRenderableView::displayVideoPixelBuffer(platform::PixelBuffer* frame)
{
    if (!frame)
        return;
    bool expected = false;
    if (!m_isOperationInProcessing.compare_exchange_strong(expected, true))
        return; // the previous frame is still on the GPU
    ZVKMetalDriver::sharedDriver()->runAsynchronouslyOnVideoProcessingQueue(
        [this, held = PixelBufferRef::retain(frame)] {
            processFrame(held.get());
            // Released after processFrame() whichever way it returned, so a frame that was given
            // up halfway does not block the next one.
            m_isOperationInProcessing.store(false);
        });
}

// Runs on the video-processing queue with m_isOperationInProcessing held by the caller. An early
// return leaves the textures not yet replaced as they were, so the composer goes on with the last
// good frame.
void ZVKInputCaptureRenderableView::processFrame(platform::PixelBuffer* frame)
{
    // Counted before any check, so frames given up further down are included.
    ++m_processedFrames;
    const MaskProvider provider = maskProvider();
    const bool masking = isMaskingEnabled();
    // With masking on but no provider the frame is skipped rather than shown unmasked.
    if (masking && !provider)
        return;
    PixelBufferRef degreened;
    platform::PixelBuffer* source = frame;
    if (masking && degreenEnabled()) {
        degreened = createDegreenedPixelBufferFrom(frame);
        if (!degreened)
            return;
        source = degreened.get();
    }
    auto loader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
    if (!loader || !loader->loadPixelBuffer(source) || !loader->texture())
        return;
    ZVKTextureRef texture = loader->texture();
    if (masking) {
        // The provider gets the original frame, even when the colours come from the degreened
        // copy.
        PixelBufferRef mask = provider(frame);
        // One loader serves both buffers: the frame's texture was taken into `texture` above, and
        // the loader is now free to load the mask.
        loader->unloadPixelBuffer();
        if (!mask || !loader->loadPixelBuffer(mask.get()))
            return;
        if (!m_maskingRenderer)
            m_maskingRenderer = ZVKBlendoraMaskingRenderer::create();
        texture = m_maskingRenderer ? m_maskingRenderer->maskedTextureFromAndMask(texture, loader->texture()) : nullptr;
        if (!texture)
            return;
    }
    if (useMipmapping()) {
        texture = ZVKTextureLoader::mipmappedTextureFromTexture(texture);
        // A texture with a single level has no smaller levels to fill, so it passes as it is.
        if (!texture || (texture->mipmapLevelCount() >= 2 && !ZVKTextureLoader::makeMipmapLevelsForTexture(texture)))
            return;
    }
    {
        // Stored before the preview size is checked, so snapshot() works even while the view has
        // no size. It holds the frame after masking but before cropping.
        std::lock_guard lock(m_lastVideoTextureLock);
        m_lastVideoTexture = texture;
    }
    const platform::Size preview { m_previewWidth.load(), m_previewHeight.load() };
    // Without a preview size there is no output to lay the sprite out in, so the composer's
    // texture is not updated either.
    if (preview.width <= 0 || preview.height <= 0)
        return;
    const platform::Rect whole(0, 0, preview.width, preview.height);
    const platform::Rect crop = cropRect();
    const platform::Size textureSize { double(texture->width()), double(texture->height()) };
    // Fills one pair of buffers with the sprite for the whole preview area. Both passes below use
    // it, so the composer's cropped texture is laid out like the preview.
    auto sprite = [&](const ZVKGpuBufferRef& vertices, const ZVKGpuBufferRef& coordinates) {
        ZVKCoordinatesHelper::spriteWithRectInPixelsInOutput(whole, preview, whole, contentMode(), crop, textureSize, 4,
            false, static_cast<float*>(vertices->contents()), static_cast<float*>(coordinates->contents()));
    };
    auto vertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto coordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    sprite(vertices, coordinates);
    // A preview that cannot start a pass is passed over; the composer's texture is still updated
    // below.
    if (m_previewView->startRendering()) {
        auto renderer = m_previewView->textureRenderer();
        renderer->setInputTexturesCount(1);
        renderer->setInputTexture(texture, 0);
        renderer->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
            ZVKCoordinatesHelper::spriteVerticesCount, vertices, coordinates, nullptr, nullptr);
        m_previewView->completeRenderingWithCompletionHandler(nullptr, true);
    }
    // The pass was completed with waiting on, so the GPU has finished with the buffers before the
    // cache may hand them out again.
    m_metalBuffersCache->returnBuffer(vertices);
    m_metalBuffersCache->returnBuffer(coordinates);
    loader->unloadPixelBuffer();

    // The full unit rect, which is the default, crops nothing: the composer gets the frame's own
    // texture at its own resolution, and the second pass is saved.
    if (crop == platform::Rect(0, 0, 1, 1)) {
        std::lock_guard lock(m_croppedLastVideoTextureLock);
        m_croppedLastVideoTexture = texture;
        return;
    }
    // Output size, projection and pixel buffer attributes all follow from the preview size, so a
    // resize replaces the whole renderer; otherwise it is reused from frame to frame.
    if (!m_cropPreprocessingRenderer || m_cropPreprocessingRenderer->outputSize() != preview) {
        m_cropPreprocessingRenderer = ZVKMetalTextureRenderer::create();
        m_cropProjectionMatrix = std::make_shared<ZVKGpuBuffer>(64);
        ZVKCoordinatesHelper::projectionMatrixForOutputRect(
            whole, static_cast<float*>(m_cropProjectionMatrix->contents()));
        m_cropPreprocessingRenderer->setProjectionMatrix(m_cropProjectionMatrix);
        m_cropPreprocessingRenderer->setReadsBackOutput(false);
        m_cropPreprocessingRenderer->setRenderPipelineState(
            ZVKMetalDriver::sharedDriver()->pipelineStateGenerator()->defaultState());
        m_cropPreprocessingRenderer->configureWithOutputImageSize(preview,
            ZVKPixelBuffer::defaultAttributesWithWidth(std::uint64_t(preview.width), std::uint64_t(preview.height)),
            m_texturesCache);
    }
    auto cropVertices = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteVertexBufferSizeInBytes);
    auto cropCoordinates
        = m_metalBuffersCache->requestBufferOfLength(ZVKCoordinatesHelper::spriteTexCoordsBufferSizeInBytes);
    sprite(cropVertices, cropCoordinates);
    if (m_cropPreprocessingRenderer->startRendering()) {
        m_cropPreprocessingRenderer->setInputTexturesCount(1);
        m_cropPreprocessingRenderer->setInputTexture(texture, 0);
        m_cropPreprocessingRenderer->renderSpriteWithPrimitivesOfType(ZVKCoordinatesHelper::spritePrimitiveType, 0,
            ZVKCoordinatesHelper::spriteVerticesCount, cropVertices, cropCoordinates, nullptr, nullptr);
        m_cropPreprocessingRenderer->completeRenderingWithHandler(nullptr, true);
        // A copy: the renderer reuses its output texture for a later frame.
        if (auto cropped = ZVKTextureLoader::copiedTextureFromTexture(m_cropPreprocessingRenderer->outputTexture())) {
            std::lock_guard lock(m_croppedLastVideoTextureLock);
            m_croppedLastVideoTexture = cropped;
        }
    }
    m_metalBuffersCache->returnBuffer(cropVertices);
    m_metalBuffersCache->returnBuffer(cropCoordinates);
}

// Calls the completion before returning, as the texture was already drawn on the video queue. When
// there is none, an offscreen context set earlier stays in place.
void ZVKInputCaptureRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    // Without a frame yet nothing is made, but the caller still hears back.
    auto texture = croppedLastVideoTexture();
    if (texture) {
        auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithMetalTexture(texture);
        context->setContentMode(contentMode());
        setOffscreenContext(context);
    }
    if (completion)
        completion(bool(texture));
}

// Taken from the uncropped texture, so it shows the whole frame whatever the crop; the image is
// null before the first frame.
QImage ZVKInputCaptureRenderableView::snapshot()
{
    auto texture = lastVideoTexture();
    return texture ? ZVKTextureLoader::imageFromTexture(texture) : QImage();
}

// Repaints only the preview with the background colour and leaves both stored textures, so the
// composer and snapshot() still have the last frame. A pass already running is left alone.
void ZVKInputCaptureRenderableView::clear()
{
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        if (!m_previewView->renderingInProgress() && m_previewView->startRendering()) {
            m_previewView->textureRenderer()->renderBackgroundColor();
            m_previewView->completeRenderingWithCompletionHandler(nullptr, false);
        }
    });
}

bool ZVKInputCaptureRenderableView::event(QEvent* event)
{
    const bool handled = ZVKRenderableView::event(event);
    // Entering a superview with syncOnStart shows the input's current frame at once.
    if (event->type() == QEvent::ParentChange && parentWidget() && m_syncOnStart && m_input) {
        if (auto frame = m_input->retainedVideoFrame()) {
            bool expected = false;
            // Claims the same flag as displayVideoPixelBuffer(), so the two never process at once.
            // If a live frame holds it, this one is skipped, as the live one is about to be shown.
            if (m_isOperationInProcessing.compare_exchange_strong(expected, true)) {
                // Waiting here keeps `frame`, which is captured by reference, valid for the whole
                // of the processing.
                ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
                    [&] { processFrame(frame.get()); });
                m_isOperationInProcessing.store(false);
            }
        }
    }
    return handled;
}

void ZVKInputCaptureRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    // Must come before the size is read: setFrame() updates the drawable size at once.
    m_previewView->setFrame(rect());
    const platform::Size pixels = m_previewView->renderableSizeInPixels();
    const float scale = m_previewView->renderingScaleFactor();
    // Back from pixels to points: a 400 by 300 view at scale 2 has an 800 by 600 drawable, and 400
    // by 300 is stored. The crop pass uses this as its output size.
    m_previewWidth = pixels.width / scale;
    m_previewHeight = pixels.height / scale;
}
