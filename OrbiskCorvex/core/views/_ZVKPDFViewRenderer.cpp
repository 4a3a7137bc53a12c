/*
 * Draws the visible pages of a PDF view into a bitmap. renderWithCompletion captures the view's
 * state on the main thread, draws from it on the working queue, and passes the results to the
 * callback queue, or calls the completion directly when none is set. The caller waits for the
 * drawing but not for a posted callback.
 */
#include "OrbiskCorvex/core/views/_ZVKPDFViewRenderer.h"

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfView>

#include <cstring>

std::shared_ptr<_ZVKPDFViewRenderer> _ZVKPDFViewRenderer::newWithPDFView(QPdfView* view)
{
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<_ZVKPDFViewRenderer>(new _ZVKPDFViewRenderer(view));
}

_ZVKPDFViewRenderer::_ZVKPDFViewRenderer(QPdfView* view)
    : m_pdfView(view)
    , m_workingQueue(std::make_unique<platform::SerialQueue>(
          (QCoreApplication::organizationDomain().isEmpty() ? std::string("com.orbisk.corvex")
                                                            : QCoreApplication::organizationDomain().toStdString())
          + "._ZVKPDFViewRenderer"))
{
}

_ZVKPDFViewRenderer::~_ZVKPDFViewRenderer() = default;

void _ZVKPDFViewRenderer::setCallbackQueque(platform::SerialQueue* queue)
{
    // renderWithCompletion reads the pointer on the working queue, hence the lock. The queue is
    // not owned and must outlive its use here.
    std::lock_guard lock(m_lock);
    m_callbackQueue = queue;
}

_ZVKPDFViewState _ZVKPDFViewRenderer::currentViewState() const
{
    _ZVKPDFViewState state;
    performOnMainQueueAvoidingDeadlock([&] { state = _ZVKPDFViewState::newWithPDFView(m_pdfView.data()); });
    return state;
}

ZVKRenderableViewContextRef _ZVKPDFViewRenderer::renderPDFViewState(
    QPdfDocument* document, const _ZVKPDFViewState& state)
{
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(state.bounds.size);
    QImage* bitmap = context->graphicalContext();
    if (!bitmap || !context->pixelBuffer()->lockBaseAddress())
        return nullptr;
    auto* buffer = context->pixelBuffer();
    // Whatever no page covers stays transparent.
    std::memset(buffer->baseAddress(), 0, std::size_t(buffer->bytesPerRow()) * std::size_t(buffer->height()));
    {
        // The inner scope ends the painter before the buffer is unlocked.
        QPainter painter(bitmap);
        // Page rectangles are in view units: at a scale of 2 a page 600 wide covers 1200 pixels
        // and is rendered at 1200.
        painter.scale(context->bitmapScale(), context->bitmapScale());
        for (const auto& page : state.visiblePages) {
            painter.fillRect(page.rect, Qt::white);
            if (!document)
                continue;
            // The page's pixels at the bitmap's own scale, so nothing is resampled twice.
            const QSize pixels = (page.rect.size() * double(context->bitmapScale())).toSize();
            const QImage image = document->render(page.index, pixels);
            painter.drawImage(page.rect, image);
        }
    }
    buffer->unlockBaseAddress();
    return context;
}

void _ZVKPDFViewRenderer::renderWithCompletion(Completion completion)
{
    // Taken before entering the queue: a caller on the main thread blocks in runSync, so fetching
    // the state from inside would wait on that same thread.
    const _ZVKPDFViewState state = currentViewState();
    m_workingQueue->runSync([&] {
        auto results
            = std::make_shared<_ZVKPDFViewRendererResults>(renderPDFViewState(state.document.data(), state), state);
        platform::SerialQueue* callbackQueue = nullptr;
        {
            // Held only to copy the pointer, so a completion run directly may call
            // setCallbackQueque.
            std::lock_guard lock(m_lock);
            callbackQueue = m_callbackQueue;
        }
        if (!completion)
            return;
        // Captured by value, as the posted call can run after this one has returned.
        if (callbackQueue)
            callbackQueue->post([completion, results] { completion(results); });
        else
            completion(results);
    });
}
