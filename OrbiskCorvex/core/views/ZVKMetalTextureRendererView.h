#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalTextureRenderer.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <atomic>
#include <mutex>

// A widget showing what its renderer draws: each pass draws into an off-screen target of the
// widget's size in pixels (capped by `maxRenderableSizeInPixels`), which is read back at
// completion and painted, scaled, by the widget.
class ZVK_EXPORT ZVKMetalTextureRendererView : public QWidget {
public:
    explicit ZVKMetalTextureRendererView(QWidget* parent = nullptr, platform::Size maxRenderableSize = {});
    ~ZVKMetalTextureRendererView() override;

    // Video-processing queue. False when a pass runs or the drawable size is empty.
    bool startRendering();
    bool completeRenderingWithCompletionHandler(std::function<void()> handler, bool waitForCompletion);
    void clear();
    // Moves and resizes the view and updates its drawable size at once (a hidden widget gets
    // its resize event only when shown).
    void setFrame(const QRect& frame);

    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const { return m_textureRenderer; }
    bool renderingInProgress() const { return m_renderingInProgress; }
    platform::Size maxRenderableSizeInPixels() const;
    void setMaxRenderableSizeInPixels(platform::Size size);
    platform::Size renderableSizeInPixels() const;
    float renderingScaleFactor() const { return m_renderingScaleFactor; }
    void setRenderingScaleFactor(float scale);
    // The last presented frame.
    QImage presentedImage() const;

    // The drawable size for bounds at a scale, fitted into a maximum (zero: no limit).
    static platform::Size drawableSizeForBounds(platform::Size bounds, float scale, platform::Size maximum);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateDrawableSize();
    std::shared_ptr<ZVKMetalTextureRenderer> m_textureRenderer;
    std::atomic<bool> m_renderingInProgress { false };
    std::atomic<float> m_renderingScaleFactor { 1.0f };
    mutable std::mutex m_lock;
    platform::Size m_maxRenderableSizeInPixels;
    platform::Size m_renderableSizeInPixels;
    // Shared with passes in flight, which may finish after the widget is gone.
    struct Presented {
        std::mutex lock;
        QImage image;
    };
    std::shared_ptr<Presented> m_presented = std::make_shared<Presented>();
    ZVKTextureRef m_drawableTexture;
};
