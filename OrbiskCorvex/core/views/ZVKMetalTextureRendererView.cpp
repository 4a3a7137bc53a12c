/*
 * Gives a renderer an off-screen texture to draw into and shows the result through ordinary widget
 * painting. A pass goes from startRendering(), through drawing on textureRenderer(), to
 * completeRenderingWithCompletionHandler(); presenting then copies the pixels into a shared image
 * and queues a repaint. The pixel size follows the widget's bounds, scale factor and maximum, and
 * is kept behind a lock because the passes read it on another thread.
 */
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>

#include <cmath>

ZVKMetalTextureRendererView::ZVKMetalTextureRendererView(QWidget* parent, platform::Size maxRenderableSize)
    : QWidget(parent)
    , m_maxRenderableSizeInPixels(maxRenderableSize)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // Waits for the queue, so the renderer is set when the constructor returns. Without a driver
    // it stays null and startRendering() returns false.
    if (auto* driver = ZVKMetalDriver::sharedDriver())
        driver->runSynchronouslyOnVideoProcessingQueue([&] { m_textureRenderer = ZVKMetalTextureRenderer::create(); });
    m_renderingScaleFactor = float(devicePixelRatioF());
    updateDrawableSize();
}

ZVKMetalTextureRendererView::~ZVKMetalTextureRendererView() = default;

// Scales the bounds, then shrinks them to fit the maximum with their aspect kept. 1000 by 500 at
// scale 2 is 2000 by 1000; under a maximum of 1000 by 1000, aspect 2 exceeds 1, so the width is
// capped and the result is 1000 by 500. Fractions are cut: 151.5 becomes 151.
platform::Size ZVKMetalTextureRendererView::drawableSizeForBounds(
    platform::Size bounds, float scale, platform::Size maximum)
{
    platform::Size size { bounds.width * scale, bounds.height * scale };
    if (maximum.width > 0 && maximum.height > 0 && (size.width > maximum.width || size.height > maximum.height)) {
        const float aspect = float(size.width / size.height);
        const float maximumAspect = float(maximum.width / maximum.height);
        if (aspect > maximumAspect)
            size = { maximum.width, maximum.width / aspect };
        else
            size = { maximum.height * aspect, maximum.height };
    }
    return { std::trunc(size.width), std::trunc(size.height) };
}

void ZVKMetalTextureRendererView::updateDrawableSize()
{
    if (width() <= 0 || height() <= 0)
        return; // empty bounds keep the previous size
    // Computed before the lock is taken, because maxRenderableSizeInPixels() locks the same
    // non-recursive mutex.
    const auto size = drawableSizeForBounds(
        { double(width()), double(height()) }, m_renderingScaleFactor, maxRenderableSizeInPixels());
    std::lock_guard lock(m_lock);
    m_renderableSizeInPixels = size;
}

platform::Size ZVKMetalTextureRendererView::maxRenderableSizeInPixels() const
{
    std::lock_guard lock(m_lock);
    return m_maxRenderableSizeInPixels;
}

void ZVKMetalTextureRendererView::setMaxRenderableSizeInPixels(platform::Size size)
{
    {
        std::lock_guard lock(m_lock);
        m_maxRenderableSizeInPixels = size;
    }
    // Outside the block above, since updateDrawableSize() takes m_lock again and would deadlock if
    // it were still held.
    updateDrawableSize();
}

platform::Size ZVKMetalTextureRendererView::renderableSizeInPixels() const
{
    std::lock_guard lock(m_lock);
    return m_renderableSizeInPixels;
}

void ZVKMetalTextureRendererView::setRenderingScaleFactor(float scale)
{
    m_renderingScaleFactor = scale;
    updateDrawableSize();
}

QImage ZVKMetalTextureRendererView::presentedImage() const
{
    std::lock_guard lock(m_presented->lock);
    return m_presented->image;
}

void ZVKMetalTextureRendererView::setFrame(const QRect& frame)
{
    setGeometry(frame);
    updateDrawableSize();
}

void ZVKMetalTextureRendererView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateDrawableSize();
}

void ZVKMetalTextureRendererView::paintEvent(QPaintEvent*)
{
    // The copy shares its pixels with the stored image and is taken under the lock, so a pass can
    // present a new frame while this one is being painted.
    const QImage image = presentedImage();
    if (image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image);
}

bool ZVKMetalTextureRendererView::startRendering()
{
    const auto size = renderableSizeInPixels();
    if (m_renderingInProgress || !m_textureRenderer || size.width <= 0 || size.height <= 0)
        return false;
    // The target is kept between passes and replaced only when the pixel size has changed.
    if (!m_drawableTexture || m_drawableTexture->width() != int(size.width)
        || m_drawableTexture->height() != int(size.height))
        m_drawableTexture = ZVKTexture::create(int(size.width), int(size.height));
    if (!m_drawableTexture)
        return false;
    // Becomes null when the widget is destroyed, so a repaint still queued at that moment does
    // nothing.
    QPointer<ZVKMetalTextureRendererView> self(this);
    // Presenting reads the target back and asks the widget to repaint on the main thread.
    auto drawable = std::make_shared<ZVKDrawable>(
        m_drawableTexture, [presented = m_presented, self](const ZVKTextureRef& texture) {
            QImage image(texture->width(), texture->height(), QImage::Format_ARGB32_Premultiplied);
            ZVKMetalDriver::sharedDriver()->readTexture(*texture, image.bits(), std::size_t(image.bytesPerLine()));
            {
                // Only the swap is locked; the slower read-back fills a local image first, so
                // painting never waits for it.
                std::lock_guard lock(presented->lock);
                presented->image = std::move(image);
            }
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app,
                    [self] {
                        if (self)
                            self->update();
                    },
                    Qt::QueuedConnection);
        });
    if (!m_textureRenderer->configureWithDrawable(drawable, m_renderingScaleFactor)
        || !m_textureRenderer->startRendering())
        return false;
    // Set only once the renderer has started, so a failed start leaves no pass open and needs no
    // completion call.
    m_renderingInProgress = true;
    return true;
}

bool ZVKMetalTextureRendererView::completeRenderingWithCompletionHandler(
    std::function<void()> handler, bool waitForCompletion)
{
    // Without an open pass the handler is dropped uncalled and false is returned.
    if (!m_renderingInProgress)
        return false;
    m_textureRenderer->completeRenderingWithHandler(std::move(handler), waitForCompletion);
    m_renderingInProgress = false;
    return true;
}

void ZVKMetalTextureRendererView::clear()
{
    if (m_textureRenderer)
        m_textureRenderer->renderBackgroundColor();
}
