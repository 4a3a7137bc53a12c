/*
 * Turns a PDF view into bitmaps for the composer without drawing on the main thread. A request
 * starts on main, goes to a serial queue that compares the view's state with that of the last
 * result, renders if it differs, and returns to main to set the offscreen context and call the
 * completion. The queue works on a shared state object rather than on the view, and results touch
 * the view only after a check on main that it still exists.
 */
#include "OrbiskCorvex/core/views/ZVKPDFRenderableView.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPointer>
#include <QResizeEvent>
#include <QThread>

const char kPDFRenderingQueueName[] = "com.orbisk.corvex.pdfrenderableview.renderingqueue";

namespace {
// Runs the work at once when already on the main thread, otherwise queues it there. Without an
// application object the work is dropped, and with it any completion it carries.
void onMain(std::function<void()> work)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
} // namespace

ZVKPDFRenderableView::ZVKPDFRenderableView(QWidget* parent)
    : ZVKRenderableView(parent, WithoutContentView {})
{
    m_pdfView = new QPdfView(this);
    m_pdfView->setGeometry(rect());
    m_pdfView->setPageMode(QPdfView::PageMode::MultiPage);
    m_pdfView->setZoomMode(QPdfView::ZoomMode::Custom);
    m_pdfView->setPageSpacing(0);
    m_pdfView->setDocumentMargins({});
    m_pdfView->setStyleSheet("background: transparent");
    m_rendering = std::make_shared<Rendering>();
    m_rendering->queue = std::make_unique<platform::SerialQueue>(kPDFRenderingQueueName);
    m_rendering->renderer = _ZVKPDFViewRenderer::newWithPDFView(m_pdfView);
    m_rendering->renderer->setCallbackQueque(m_rendering->queue.get());
    setUpdateRate(1);
}

ZVKPDFRenderableView::~ZVKPDFRenderableView()
{
    *m_alive = false;
    // Work in flight keeps the rendering state (its last holder may be the queue's own thread,
    // which then finishes on its own); what it sends to main finds the view gone.
    m_rendering->renderer->setCallbackQueque(nullptr);
    // The empty job holds the state until the queue has worked through everything posted before
    // it.
    m_rendering->queue->post([rendering = m_rendering] {});
}

// Ends a request on the main thread. The completion runs while m_isRendering is still set, so a
// new request made from inside it is refused.
void ZVKPDFRenderableView::finish(
    const RenderCompletion& completion, bool success, const std::shared_ptr<_ZVKPDFViewRendererResults>& info)
{
    if (completion)
        completion(success);
    // A refused request must not clear the flag, which belongs to the pass still running.
    if (!success)
        return;
    m_isRendering = false;
    if (info)
        if (auto delegate = m_renderDelegate.lock())
            delegate->renderableViewDidRenderInfo(this, *info);
}

void ZVKPDFRenderableView::performRenderWithCompletion(RenderCompletion completion)
{
    if (m_isRendering) {
        // A second request does not queue: it hears back at once, unsuccessfully.
        finish(completion, false, nullptr);
        return;
    }
    m_isRendering = true;
    // Read on main and carried along by value, so the queue never reads the view's field.
    const std::uint64_t metadata = m_customUserMetadata;
    // The view holds the only strong reference, so this expires with it. `this` is captured too,
    // but is used only on main after the check, where the view cannot be destroyed in between.
    std::weak_ptr<bool> alive = m_alive;
    m_rendering->queue->post([this, alive, rendering = m_rendering, metadata, completion] {
        const _ZVKPDFViewState state = rendering->renderer->currentViewState();
        // Nothing visible changed: the last results are reported again as a success, the render
        // count stays, and the offscreen context set earlier remains in use.
        if (rendering->results && state.isEqualToZVKPDFViewState(rendering->results->viewState())) {
            auto previous = rendering->results;
            onMain([this, alive, completion, previous] {
                if (!alive.expired())
                    finish(completion, true, previous);
            });
            return;
        }
        rendering->renderer->renderWithCompletion([this, alive, rendering, metadata, completion](auto results) {
            // Counts real renders only: a first render gets 1, a repeat with the same state gets
            // no number, and the next changed one gets 2.
            results->setRenderSequenceNumber(++rendering->renderCount);
            results->setCustomUserMetadata(metadata);
            rendering->results = results;
            onMain([this, alive, completion, results] {
                if (alive.expired())
                    return;
                // Set before finish(), so the completion already finds the new bitmap in place.
                if (results->rendererContext())
                    setOffscreenContext(results->rendererContext());
                finish(completion, true, results);
            });
        });
    });
}

ZVKRenderableViewContextRef ZVKPDFRenderableView::contextToUseWhenOffscreenContextIsNotAvailable()
{
    // The current page drawn at the view's size, as the thumbnail of the page.
    QPdfDocument* document = m_pdfView->document();
    if (!document || document->pageCount() == 0 || width() <= 0 || height() <= 0)
        return nullptr;
    // Clamped so that a negative page index falls back to the first page.
    const int page = std::max(0, m_pdfView->pageNavigator()->currentPage());
    const QImage thumbnail = document->render(page, size());
    if (thumbnail.isNull())
        return nullptr;
    auto context = ZVKRenderableViewContext::createVideoRenderableViewContextWithBackingBufferSize(
        { double(width()), double(height()) });
    if (QImage* bitmap = context->graphicalContext()) {
        context->pixelBuffer()->lockBaseAddress();
        bitmap->fill(Qt::transparent);
        QPainter painter(bitmap);
        // Lets the drawing below use view points: at a bitmap scale of 2, a view 300 points wide
        // fills 600 pixels.
        painter.scale(context->bitmapScale(), context->bitmapScale());
        painter.drawImage(QRectF(0, 0, width(), height()), thumbnail);
        // Ended before the buffer is unlocked, so no painting reaches the pixels after that.
        painter.end();
        context->pixelBuffer()->unlockBaseAddress();
    }
    return context;
}

void ZVKPDFRenderableView::resizeEvent(QResizeEvent* event)
{
    ZVKRenderableView::resizeEvent(event);
    m_pdfView->setGeometry(rect());
}
