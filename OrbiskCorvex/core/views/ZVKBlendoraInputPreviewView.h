/*
 * Declares a widget that follows one input at a time and can mirror its picture. Frames reach it
 * through the nested listener, which it shares with the input, while the display view that draws
 * them is its child widget. The input and the view's size belong to the widget's own thread; only
 * the mirroring is meant to cross to the pushing thread.
 */
#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/views/ZVKPixelBufferDisplayView.h"

#include <QWidget>

#include <atomic>
#include <memory>

// Shows the frames of one input through a pixel-buffer display view. Each frame is drawn
// before the input's pushing thread goes on.
class ZVK_EXPORT ZVKBlendoraInputPreviewView : public QWidget {
public:
    explicit ZVKBlendoraInputPreviewView(QWidget* parent = nullptr, std::shared_ptr<ZVKBlendoraInput> input = nullptr);
    ~ZVKBlendoraInputPreviewView() override;

    const std::shared_ptr<ZVKBlendoraInput>& input() const { return m_input; }
    void setInput(std::shared_ptr<ZVKBlendoraInput> input);
    bool mirrored() const { return m_mirrored.load(); }
    void setMirrored(bool mirrored) { m_mirrored.store(mirrored); }
    ZVKPixelBufferDisplayView* pixelBufferDisplayView() const { return m_pixelBufferDisplayView; }
    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const;
    void clear();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Listener;
    void configurePixelBufferDisplayView();

    std::shared_ptr<ZVKBlendoraInput> m_input;
    std::shared_ptr<Listener> m_listener;
    ZVKPixelBufferDisplayView* m_pixelBufferDisplayView = nullptr;
    // Atomic because the listener reads it for each frame on the pushing thread while the widget's
    // side may set it.
    std::atomic<bool> m_mirrored { false };
};
