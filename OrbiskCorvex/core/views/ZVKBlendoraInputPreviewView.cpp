/*
 * Draws the pixel buffers an input pushes into a child display view, using the input's
 * orientation, its composer's content mode and this view's mirroring. A private listener is
 * registered with the input in place of the widget, so a frame goes from the pushing thread
 * through the listener to the video queue, and the push waits for the drawing. Changing the input
 * moves that one listener from the old input to the new.
 */
#include "OrbiskCorvex/core/views/ZVKBlendoraInputPreviewView.h"

#include "OrbiskCorvex/core/mixer/ZVKBlendoraInputComposer.h"

#include <QResizeEvent>

#include <mutex>

// The input holds listeners weakly and calls them on its pushing thread; the widget's destructor
// cuts this adapter first.
class ZVKBlendoraInputPreviewView::Listener : public ZVKBlendoraInputVideoListener {
public:
    explicit Listener(ZVKBlendoraInputPreviewView* view)
        : m_view(view)
    {
    }
    void blendoraInputVideoPixelBufferAvailable(ZVKBlendoraInput* input, platform::PixelBuffer* buffer) override
    {
        // Held until the drawing ends, so cut() in the widget's destructor waits out a frame in
        // progress and later frames find no view.
        std::lock_guard lock(m_lock);
        if (!m_view || !m_view->m_pixelBufferDisplayView)
            return;
        auto composer = input ? input->composer() : nullptr;
        // An input without a composer is drawn aspect-fill.
        const ZVKContentMode mode = composer ? composer->contentMode() : ZVKContentModeAspectFill;
        auto* display = m_view->m_pixelBufferDisplayView;
        const bool mirrored = m_view->mirrored();
        const std::int64_t orientation = input ? input->videoOrientation() : 4;
        // The call waits for the block, which is why the block may capture locals by reference.
        ZVKMetalDriver::sharedDriver()->runSynchronouslyOnVideoProcessingQueue(
            [&] { display->drawPixelBuffer(buffer, orientation, mode, mirrored); });
    }
    void cut()
    {
        std::lock_guard lock(m_lock);
        m_view = nullptr;
    }

private:
    std::mutex m_lock;
    ZVKBlendoraInputPreviewView* m_view;
};

ZVKBlendoraInputPreviewView::ZVKBlendoraInputPreviewView(QWidget* parent, std::shared_ptr<ZVKBlendoraInput> input)
    : QWidget(parent)
    , m_listener(std::make_shared<Listener>(this))
{
    // The display view comes first, since frames may arrive as soon as setInput() registers the
    // listener.
    configurePixelBufferDisplayView();
    setInput(std::move(input));
}

ZVKBlendoraInputPreviewView::~ZVKBlendoraInputPreviewView()
{
    if (m_input)
        m_input->removeVideoListener(m_listener);
    m_listener->cut();
}

void ZVKBlendoraInputPreviewView::configurePixelBufferDisplayView()
{
    m_pixelBufferDisplayView = new ZVKPixelBufferDisplayView(this);
    m_pixelBufferDisplayView->setGeometry(rect());
}

void ZVKBlendoraInputPreviewView::setInput(std::shared_ptr<ZVKBlendoraInput> input)
{
    if (input == m_input)
        return;
    if (m_input)
        m_input->removeVideoListener(m_listener);
    m_input = std::move(input);
    if (m_input)
        m_input->addVideoListener(m_listener);
}

const std::shared_ptr<ZVKMetalTextureRenderer>& ZVKBlendoraInputPreviewView::textureRenderer() const
{
    return m_pixelBufferDisplayView->textureRenderer();
}

void ZVKBlendoraInputPreviewView::clear()
{
    m_pixelBufferDisplayView->clear();
}

void ZVKBlendoraInputPreviewView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_pixelBufferDisplayView->setGeometry(rect());
}
