/*
 * Shows the frames of one capture device in a preview widget and keeps the latest for offscreen
 * rendering and snapshots. The manager calls the listener adapter, which forwards to the view;
 * frames of another device are dropped, a delay may be applied, and the drawing is done on the
 * video processing queue. The manager is told the device and the greenscreen flag at registration,
 * so changing either means registering again. The last frame and its mask are shared between
 * threads under m_lastFrameLock.
 */
#include "ZVKCaptureDevicesExtension/ZVKCameraRenderableView.h"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>

#include <chrono>

// The manager is handed shared ownership of this adapter, not of the widget. The view pointer is
// raw, so it is used and cleared under m_lock.
class ZVKCameraRenderableView::Listener : public ZVKCaptureDevicesManagerCapturerListener {
public:
    Listener(ZVKCameraRenderableView* view, std::shared_ptr<ZVKCaptureDevicesManagerSettings> settings)
        : m_view(view)
        , m_settings(std::move(settings))
    {
    }
    void videoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask,
        const std::shared_ptr<ZVKBlendoraInputCaptureDeviceInfo>& device) override
    {
        // Held for the whole delivery, so cut() waits for a frame in progress. Calling cut() from
        // inside a delivery would therefore deadlock.
        std::lock_guard lock(m_lock);
        if (m_view)
            m_view->videoFrameAvailable(frame, mask, device);
    }
    std::shared_ptr<ZVKCaptureDevicesManagerSettings> segmentationSettings() const override { return m_settings; }
    // After this returns no frame reaches the view.
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_view = nullptr;
    }

private:
    std::mutex m_lock;
    ZVKCameraRenderableView* m_view;
    std::shared_ptr<ZVKCaptureDevicesManagerSettings> m_settings;
};

namespace {

// A mask as a BGRA grey picture, which the alpha-masking shader reads.
PixelBufferRef bgraMask(platform::PixelBuffer* mask)
{
    // A BGRA mask is returned with a new reference, not copied. Null, an unsupported format or a
    // failed allocation gives null, which callers treat as having no mask.
    if (!mask || mask->pixelFormat() == platform::kPixelFormat32BGRA)
        return mask ? PixelBufferRef::retain(mask) : nullptr;
    if (mask->pixelFormat() != platform::PixelFormat::oneComponent8)
        return nullptr;
    auto grey = platform::PixelBuffer::create(mask->width(), mask->height());
    if (!grey)
        return nullptr;
    for (int y = 0; y < mask->height(); ++y) {
        const auto* in = mask->baseAddress() + std::size_t(y) * mask->bytesPerRow();
        auto* out = grey->baseAddress() + std::size_t(y) * grey->bytesPerRow();
        for (int x = 0; x < mask->width(); ++x) {
            // A mask byte of 200 becomes the opaque pixel 200, 200, 200, 255.
            out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[x];
            out[4 * x + 3] = 255;
        }
    }
    return grey;
}

QImage greyImageOf(platform::PixelBuffer* mask)
{
    auto bgra = bgraMask(mask);
    if (!bgra)
        return {};
    // The QImage borrows the memory of bgra, which has to stay alive while the image is read.
    const QImage image(
        bgra->baseAddress(), bgra->width(), bgra->height(), bgra->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
    return ZVKRenderableView::createMaskImageWithImage(image);
}

} // namespace

ZVKCameraRenderableView::ZVKCameraRenderableView(QWidget* parent, InfoRef device,
    std::shared_ptr<ZVKCaptureDevicesManagerSettings> settings, bool mirroringEnabled,
    std::shared_ptr<ZVKCaptureDevicesManager> manager, std::shared_ptr<platform::TickClock> clock)
    : ZVKRenderableView(parent, WithoutContentView {})
    , m_manager(manager ? std::move(manager) : ZVKCaptureDevicesManager::sharedManager())
    , m_clock(clock ? std::move(clock) : platform::TickClock::system())
    , m_settings(std::move(settings))
    , m_currentCaptureDevice(std::move(device))
    , m_mirroringEnabled(mirroringEnabled)
{
    setUpdateRate(2);
    // The cache is created on the queue that later loads masks through it and flushes it.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        ZVKMetalTextureCacheCreate(&m_texturesCache);
        m_maskBufferLoader = ZVKPixelBufferMetalLoader::initWithTexturesCache(m_texturesCache);
    });
    m_previewView = new ZVKPixelBufferDisplayView(this);
    m_previewView->setGeometry(rect());
    m_previewView->setAllowsFrameSkipping(true);
    m_listener = std::make_shared<Listener>(this, m_settings);
    m_delayQueue = std::make_unique<platform::SerialQueue>("com.orbisk.corvex.cameraview.delay", m_clock);
    m_dispatchedTime = m_clock->now();
    if (m_settings)
        m_sizeObservation
            = m_settings->addObserver("prefferedVideoSize", {}, [this](const platform::KeyValueChange& c) {
                  // Acting on the prior notification too would register a second time, before the
                  // new size is set.
                  if (!c.isPrior)
                      reregister([] {});
              });
    // Last, because frames may arrive once registered and need the members above. Qt events during
    // the base constructor do not reach this class's event(), so a parent given here has to
    // activate the view directly.
    if (parent)
        setIsActive(true);
}

ZVKCameraRenderableView::~ZVKCameraRenderableView()
{
    // The observer goes first, so that a settings change cannot register the listener again after
    // it has been removed.
    m_sizeObservation.invalidate();
    setIsActive(false);
    m_listener->cut();
    // Delayed frames still queued find the adapter cut; the queue ends before the members.
    m_delayQueue.reset();
    // Waits for its turn on the video queue, then drops the mask before flushing the cache that
    // textures were made from.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        std::lock_guard lock(m_lastFrameLock);
        m_maskPixelBuffer = nullptr;
        ZVKMetalTextureCacheFlush(m_texturesCache, 0);
    });
}

ZVKCameraRenderableView::InfoRef ZVKCameraRenderableView::currentCaptureDevice() const
{
    std::lock_guard lock(m_deviceLock);
    return m_currentCaptureDevice;
}

// Removes the listener under the old device, applies the change, then adds it under the device
// read afresh, since the change may have replaced it. The change runs even when the view is
// inactive or has no device; going from a device to null removes without adding.
void ZVKCameraRenderableView::reregister(const std::function<void()>& change)
{
    const auto device = currentCaptureDevice();
    if (m_isActive && device)
        m_manager->removeListener(m_listener, device);
    change();
    const auto now = currentCaptureDevice();
    if (m_isActive && now)
        m_manager->addListener(m_listener, now, m_autogreenscreenEnabled.load());
}

void ZVKCameraRenderableView::setCurrentCaptureDevice(InfoRef device)
{
    reregister([&] {
        std::lock_guard lock(m_deviceLock);
        m_currentCaptureDevice = std::move(device);
    });
}

void ZVKCameraRenderableView::setAutogreenscreenEnabled(bool enabled)
{
    reregister([&] { m_autogreenscreenEnabled.store(enabled); });
}

void ZVKCameraRenderableView::setIsActive(bool active)
{
    // Keeps adding and removing paired: a view already deactivated by losing its parent is not
    // removed again by the destructor.
    if (active == m_isActive)
        return;
    // Stored even without a device, so that setting one later registers the listener.
    m_isActive = active;
    const auto device = currentCaptureDevice();
    if (!device)
        return;
    if (active)
        m_manager->addListener(m_listener, device, m_autogreenscreenEnabled.load());
    else
        m_manager->removeListener(m_listener, device);
}

bool ZVKCameraRenderableView::event(QEvent* event)
{
    // The base class sees the event first. By the time of ParentChange the new parent is in place,
    // so a view that lost its parent stops receiving frames.
    const bool handled = ZVKRenderableView::event(event);
    if (event->type() == QEvent::ParentChange)
        setIsActive(parentWidget() != nullptr);
    return handled;
}

ZVKRenderableViewContextRef ZVKCameraRenderableView::lastFrame() const
{
    std::lock_guard lock(m_lastFrameLock);
    return m_lastFrame;
}

void ZVKCameraRenderableView::videoFrameAvailable(
    platform::PixelBuffer* frame, platform::PixelBuffer* mask, const InfoRef& device)
{
    const auto current = currentCaptureDevice();
    // Identifiers are compared, not pointers: another info object for the same device passes,
    // while a late frame from the previous device is dropped.
    if (!frame || !device || !current || device->identifier() != current->identifier())
        return;
    const float delay = m_updateDelay.load();
    if (delay <= 0) {
        newVideoFrameAvailable(frame, mask);
        return;
    }
    // A positive delay both delays the picture and keeps one frame per delay.
    const auto now = m_clock->now();
    // With a delay of 0.5 s, a frame at 0 s is shown at 0.5 s, those up to and including 0.5 s are
    // dropped, and one at 0.51 s is shown at 1.01 s.
    if (m_dispatchedTime >= now)
        return;
    const auto wait = std::chrono::duration_cast<platform::TickClock::duration>(std::chrono::duration<double>(delay));
    m_dispatchedTime = now + wait;
    // Frame and mask are retained because the task runs after this call, and the caller's raw
    // pointers, have gone.
    m_delayQueue->postAfter(wait,
        [listener = std::weak_ptr<Listener>(m_listener), this, held = PixelBufferRef::retain(frame),
            heldMask = mask ? PixelBufferRef::retain(mask) : PixelBufferRef()] {
            // The view cuts its adapter, then ends this queue: a live adapter means a live view.
            if (listener.lock())
                newVideoFrameAvailable(held.get(), heldMask.get());
        });
}

void ZVKCameraRenderableView::newVideoFrameAvailable(platform::PixelBuffer* frame, platform::PixelBuffer* mask)
{
    // The call waits for the block, so the raw frame and mask pointers stay valid inside it.
    ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue([&] {
        std::lock_guard lock(m_lastFrameLock);
        const bool useMask = mask && m_autogreenscreenEnabled.load();
        // Kept even while the greenscreen is off; the snapshot checks the flag for itself.
        m_maskPixelBuffer = mask ? PixelBufferRef::retain(mask) : nullptr;
        auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(frame);
        context->setContentMode(ZVKContentModeScaleToFill);
        context->setHorizontallyFlipped(m_mirroringEnabled.load());
        auto renderer = m_previewView->textureRenderer();
        PixelBufferRef greyMask = useMask ? bgraMask(mask) : nullptr;
        // If the mask cannot be converted or loaded, the frame is still drawn, unmasked, by the
        // other branch.
        if (greyMask && m_maskBufferLoader && m_maskBufferLoader->loadPixelBuffer(greyMask.get())) {
            renderer->setInputTexturesCount(2);
            renderer->setInputTexture(m_maskBufferLoader->texture(), 1);
            auto state = renderAlphaMaskedState();
            renderer->setRenderCustomizationBlock(
                [state](ZVKRenderCommandEncoder& encoder) { encoder.setRenderPipelineState(state); });
            context->addCustomPixelBuffer(greyMask.get());
            context->setCustomPipelineState(hasPerspectiveTransform() ? renderAlphaMaskedPerspectiveTransformMSAAState()
                                                                      : renderAlphaMaskedPerspectiveTransformState());
        } else {
            // The renderer is reused from frame to frame, so the settings of an earlier masked
            // frame have to be undone.
            renderer->setInputTexturesCount(1);
            renderer->setRenderCustomizationBlock(nullptr);
        }
        m_lastFrame = context;
        ++m_shownFrames;
        m_previewView->drawPixelBuffer(
            frame, context->contentsOrientation(), context->contentMode(), m_mirroringEnabled.load());
    });
}

void ZVKCameraRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    // Takes its own reference under the lock, then works without it. The completion runs before
    // this method returns.
    auto frame = lastFrame();
    if (frame)
        setOffscreenContext(frame);
    // Without a frame nothing is made, but the caller still hears back.
    if (completion)
        completion(bool(frame));
}

// Redraws the last frame into a 320 x 180 picture, holding the lock so that frame and mask belong
// together. The handler runs after the lock is released, so it may call lastFrame(). It also runs
// when there was no frame, and m_snapshot then keeps its earlier picture.
void ZVKCameraRenderableView::forceSnapshotUpdateWithCompletionHandler(Completion handler)
{
    {
        std::lock_guard lock(m_lastFrameLock);
        if (m_lastFrame && m_lastFrame->pixelBuffer()) {
            auto context
                = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize({ 320, 180 });
            if (QImage* bitmap = context->graphicalContext()) {
                context->pixelBuffer()->lockBaseAddress();
                bitmap->fill(Qt::transparent);
                QPainter painter(bitmap);
                if (m_mirroringEnabled.load()) {
                    // Together these map x to 320 - x: the left edge lands at 320 and the right
                    // one at 0. The flip alone would put the picture at negative x, outside the
                    // bitmap.
                    painter.scale(-1, 1);
                    painter.translate(-320, 0);
                }
                auto* frame = m_lastFrame->pixelBuffer();
                QImage image(frame->baseAddress(), frame->width(), frame->height(), frame->bytesPerRow(),
                    QImage::Format_ARGB32_Premultiplied);
                if (m_autogreenscreenEnabled.load() && m_maskPixelBuffer) {
                    // Clipped to the mask: the picture keeps what the mask keeps.
                    QImage cut = image.scaled(320, 180).convertToFormat(QImage::Format_ARGB32_Premultiplied);
                    // Frame and mask are both stretched to 320 x 180, so equal coordinates match
                    // whatever their own sizes. A null grey image skips the loop and leaves the
                    // picture whole.
                    const QImage grey = greyImageOf(m_maskPixelBuffer.get()).scaled(320, 180);
                    for (int y = 0; y < 180 && !grey.isNull(); ++y) {
                        auto* pixels = reinterpret_cast<QRgb*>(cut.scanLine(y));
                        const auto* keep = grey.constScanLine(y);
                        for (int x = 0; x < 320; ++x) {
                            const int k = keep[x];
                            const QRgb p = pixels[x];
                            // The pixels are premultiplied, so colour is scaled along with alpha:
                            // at k = 128, an opaque pixel with red 200 becomes red 100, alpha 128.
                            pixels[x] = qRgba(
                                qRed(p) * k / 255, qGreen(p) * k / 255, qBlue(p) * k / 255, qAlpha(p) * k / 255);
                        }
                    }
                    painter.drawImage(QRect(0, 0, 320, 180), cut);
                } else {
                    painter.drawImage(QRect(0, 0, 320, 180), image);
                }
                // Painting has to end before the buffer is unlocked and the picture is read from
                // it.
                painter.end();
                context->pixelBuffer()->unlockBaseAddress();
                m_snapshot = context->image();
            }
        }
    }
    if (handler)
        handler();
}

void ZVKCameraRenderableView::clear()
{
    // Empties the preview alone: the last frame and mask stay available for rendering and
    // snapshots.
    m_previewView->clear();
}

void ZVKCameraRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    // The preview is in no layout, so it is resized by hand.
    m_previewView->setGeometry(rect());
}
