#pragma once

#include "OrbiskCorvex/core/views/_ZVKPDFViewRendererResults.h"
#include "platform/core/SerialQueue.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>

class QPdfDocument;
class QPdfView;

// Rasterises what a PDF view shows into a renderable-view context on a serial queue of its own.
class _ZVKPDFViewRenderer {
public:
    using Completion = std::function<void(std::shared_ptr<_ZVKPDFViewRendererResults>)>;

    static std::shared_ptr<_ZVKPDFViewRenderer> newWithPDFView(QPdfView* view);
    ~_ZVKPDFViewRenderer();

    // Where results are delivered; without one, on the working queue.
    void setCallbackQueque(platform::SerialQueue* queue);
    // Main thread (taken there, synchronously, from other threads).
    _ZVKPDFViewState currentViewState() const;
    // Rasterises synchronously on the working queue, then delivers the results.
    void renderWithCompletion(Completion completion);

    // The drawing: white pages at the state's scale. Null for an empty view.
    static ZVKRenderableViewContextRef renderPDFViewState(QPdfDocument* document, const _ZVKPDFViewState& state);

private:
    explicit _ZVKPDFViewRenderer(QPdfView* view);

    QPointer<QPdfView> m_pdfView;
    std::unique_ptr<platform::SerialQueue> m_workingQueue;
    std::mutex m_lock;
    platform::SerialQueue* m_callbackQueue = nullptr;
};
