#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"
#include "OrbiskCorvex/core/views/_ZVKPDFViewRenderer.h"
#include "platform/core/SerialQueue.h"

#include <QPdfView>

#include <atomic>
#include <memory>

class ZVKPDFRenderableView;

ZVK_EXPORT extern const char kPDFRenderingQueueName[];

class ZVK_EXPORT ZVKPDFRenderableViewDelegate {
public:
    virtual ~ZVKPDFRenderableViewDelegate() = default;
    virtual void renderableViewDidRenderInfo(ZVKPDFRenderableView*, const _ZVKPDFViewRendererResults&) { }
};

// A PDF document in an interactive PDF view; the composer gets bitmaps of the visible pages,
// drawn off the main thread, and the previous bitmap again while nothing visible changed.
class ZVK_EXPORT ZVKPDFRenderableView : public ZVKRenderableView {
public:
    explicit ZVKPDFRenderableView(QWidget* parent = nullptr);
    ~ZVKPDFRenderableView() override;

    QWidget* contentView() const override { return m_pdfView; }
    QPdfView* pdfView() const { return m_pdfView; }
    void performRenderWithCompletion(RenderCompletion completion) override;
    ZVKRenderableViewContextRef contextToUseWhenOffscreenContextIsNotAvailable() override;

    bool isRendering() const { return m_isRendering; }
    void setIsRendering(bool rendering) { m_isRendering = rendering; }
    std::uint64_t renderCount() const { return m_rendering->renderCount.load(); }
    std::uint64_t customUserMetadata() const { return m_customUserMetadata; }
    void setCustomUserMetadata(std::uint64_t metadata) { m_customUserMetadata = metadata; }
    void setRenderDelegate(std::weak_ptr<ZVKPDFRenderableViewDelegate> delegate)
    {
        m_renderDelegate = std::move(delegate);
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void finish(
        const RenderCompletion& completion, bool success, const std::shared_ptr<_ZVKPDFViewRendererResults>& info);

    // What the rendering queue works with; it outlives the view while work is in flight (the
    // queue waits on main for view states, so the view never waits for the queue).
    struct Rendering {
        std::unique_ptr<platform::SerialQueue> queue;
        std::shared_ptr<_ZVKPDFViewRenderer> renderer;
        std::shared_ptr<_ZVKPDFViewRendererResults> results; // the queue's
        std::atomic<std::uint64_t> renderCount { 0 };
    };

    QPdfView* m_pdfView = nullptr;
    std::shared_ptr<Rendering> m_rendering;
    bool m_isRendering = false;
    std::weak_ptr<ZVKPDFRenderableViewDelegate> m_renderDelegate;
    std::uint64_t m_customUserMetadata = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
