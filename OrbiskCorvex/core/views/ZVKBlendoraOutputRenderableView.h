#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendora.h"
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <memory>
#include <mutex>

// Shows the mixer's output live, under a content mode and crop of its own; in the composition
// it stands for the mixer's current frame instead of its own drawing.
class ZVK_EXPORT ZVKBlendoraOutputRenderableView : public ZVKRenderableView {
public:
    ZVKBlendoraOutputRenderableView(QWidget* parent, std::shared_ptr<ZVKBlendora> mixer);
    ~ZVKBlendoraOutputRenderableView() override;

    const std::shared_ptr<ZVKBlendora>& mixer() const { return m_mixer; }
    void setMixer(std::shared_ptr<ZVKBlendora> mixer);
    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const;
    ZVKMetalTextureRendererView* previewView() const { return m_previewView; }
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }
    platform::Rect cropRect() const;
    void setCropRect(platform::Rect rect);
    void clear();
    ZVKTextureRef outputTexture() const;

    void performRenderWithCompletion(RenderCompletion completion) override;
    bool isCanvasEmpty() const override { return false; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void observeMixer();
    void drawTexture(ZVKTextureRef texture);

    std::shared_ptr<ZVKBlendora> m_mixer;
    platform::ObservationToken m_observation;
    ZVKMetalTextureRendererView* m_previewView = nullptr;
    mutable std::mutex m_outputTextureLock;
    ZVKTextureRef m_outputTexture;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeAspectFill };
    // The view's size, readable on the video queue (the preview keeps its last non-empty size).
    std::atomic<bool> m_hasArea { false };
    mutable std::mutex m_cropLock;
    platform::Rect m_cropRect { 0, 0, 1, 1 };
};
