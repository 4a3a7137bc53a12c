/*
 * Shows a page in a child web view and turns it into snapshots on request.
 * performRenderWithCompletion grabs the web view, puts the pixels into a pool buffer for the
 * offscreen context, and ends in finish, which deals with the completion, the rendering flag and
 * the delegate. The grab is synchronous, so a call has delivered its result when it returns.
 */
#include "OrbiskCorvex/core/views/ZVKWebRenderableView.h"

#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cstring>

ZVKWebRenderableView::ZVKWebRenderableView(QWidget* parent, const QUrl& url)
    : ZVKRenderableView(parent, WithoutContentView {})
{
    setUpdateRate(1);
    m_webView = new ZVKCustomWKWebView(this);
    m_webView->setGeometry(rect());
    m_webView->setShouldAcceptFirstResponder(true);
    m_webView->setContextMenuEnabled(true);
    // Loaded once, by setUrl alone.
    setUrl(url);
}

void ZVKWebRenderableView::setUrl(const QUrl& url)
{
    // m_url starts empty, so constructing with an empty URL stops here. An empty URL set later is
    // stored but leaves the shown page loaded.
    if (url == m_url)
        return;
    m_url = url;
    if (!url.isEmpty())
        m_webView->load(url);
}

// A refused overlapping call passes false and must leave m_isRendering set for the render still
// running. A grab without pixels passes true with no info, so the completion hears false but the
// flag is cleared.
void ZVKWebRenderableView::finish(
    const RenderCompletion& completion, bool success, const std::shared_ptr<ZVKWebRenderInfo>& info)
{
    // Called while m_isRendering is still true, so a render requested from inside the completion
    // is refused.
    if (completion)
        completion(success && info);
    if (!success)
        return;
    m_isRendering = false;
    if (info && m_renderDelegate)
        m_renderDelegate->renderableViewDidRenderInfo(this, *info);
}

void ZVKWebRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    if (!completion)
        return;
    if (m_isRendering) {
        finish(completion, false, nullptr);
        return;
    }
    m_isRendering = true;
    const platform::Rect bounds(0, 0, m_webView->width(), m_webView->height());
    const std::uint64_t metadata = m_customUserMetadata;
    // The page draws into its own widget; grabbing that is the snapshot.
    const QImage image = m_webView->grab().toImage();
    if (image.isNull() || image.width() <= 0) {
        finish(completion, true, nullptr);
        return;
    }
    // Counts only grabs that gave pixels. Without a buffer the previous offscreen context stays
    // and the render still succeeds.
    ++m_renderCount;
    if (auto buffer = retainedPixelBufferFromImage(image))
        setOffscreenContext(
            ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferNoCopy(buffer.get()));
    finish(completion, true, std::make_shared<ZVKWebRenderInfo>(bounds, m_renderCount, metadata, image));
}

PixelBufferRef ZVKWebRenderableView::retainedPixelBufferFromImage(const QImage& image)
{
    if (image.isNull())
        return nullptr;
    ZVKPixelBufferAttributes attributes;
    attributes.setPixelBufferWidth(std::uint64_t(image.width()), std::uint64_t(image.height()));
    attributes.pixelFormat = platform::kPixelFormat32BGRA;
    attributes.metalCompatibility = true;
    attributes.ioSurfaceProperties = true;
    auto buffer = m_pixelBufferPoolManager.createPixelBufferWithAttributes(attributes);
    if (!buffer || !buffer->lockBaseAddress())
        return nullptr;
    if (image.format() == QImage::Format_ARGB32_Premultiplied) {
        // Same layout: rows copied, each as long as both rows allow.
        const std::size_t rowBytes
            = std::min<std::size_t>(std::size_t(image.bytesPerLine()), std::size_t(buffer->bytesPerRow()));
        // Each side steps by its own stride: with rows of 400 and 448 bytes, 400 are copied per
        // row.
        for (int y = 0; y < std::min(image.height(), buffer->height()); ++y)
            std::memcpy(
                buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow(), image.constScanLine(y), rowBytes);
    } else {
        // Painting blends with what is already there, so the buffer is cleared first.
        std::memset(buffer->baseAddress(), 0, std::size_t(buffer->bytesPerRow()) * std::size_t(buffer->height()));
        QImage target(buffer->baseAddress(), buffer->width(), buffer->height(), buffer->bytesPerRow(),
            QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&target);
        painter.drawImage(QRect(0, 0, buffer->width(), buffer->height()), image);
    }
    buffer->unlockBaseAddress();
    return buffer;
}

void ZVKWebRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    m_webView->setGeometry(rect());
}
