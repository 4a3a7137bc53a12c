#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraInput.h"
#include "OrbiskCorvex/core/mixer/ZVKBlendoraMaskingRenderer.h"
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <atomic>
#include <memory>
#include <mutex>

// Shows the live frames of one mixer input: each frame is optionally degreened and masked,
// drawn into a preview with the view's content mode and crop, and kept as a texture the
// composer takes as the view's content. At most one frame is processed at a time; later ones
// are dropped meanwhile.
class ZVK_EXPORT ZVKInputCaptureRenderableView : public ZVKRenderableView {
public:
    ZVKInputCaptureRenderableView(
        QWidget* parent, std::shared_ptr<ZVKBlendoraInput> input, MaskProvider maskProvider = nullptr);
    ~ZVKInputCaptureRenderableView() override;

    const std::shared_ptr<ZVKBlendoraInput>& input() const { return m_input; }
    ZVKContentMode contentMode() const { return m_contentMode.load(); }
    void setContentMode(ZVKContentMode mode) { m_contentMode.store(mode); }
    platform::Rect cropRect() const;
    void setCropRect(platform::Rect rect);
    bool syncOnStart() const { return m_syncOnStart; }
    void setSyncOnStart(bool sync) { m_syncOnStart = sync; }
    void clear();
    ZVKMetalTextureRendererView* previewView() const { return m_previewView; }
    ZVKTextureRef lastVideoTexture() const;
    ZVKTextureRef croppedLastVideoTexture() const;
    // Frames taken for processing so far.
    std::uint64_t processedFramesCount() const { return m_processedFrames.load(); }

    void performRenderWithCompletion(RenderCompletion completion) override;
    QImage snapshot() override;
    QColor emptyOffscreenContextColor() const override { return Qt::transparent; }
    bool isCustomMaskingLogicForRecord() const override { return true; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Listener;
    void displayVideoPixelBuffer(platform::PixelBuffer* frame);
    void processFrame(platform::PixelBuffer* frame);

    std::shared_ptr<ZVKBlendoraInput> m_input;
    std::shared_ptr<Listener> m_listener;
    ZVKMetalTextureRendererView* m_previewView = nullptr;
    mutable std::mutex m_lastVideoTextureLock;
    ZVKTextureRef m_lastVideoTexture;
    mutable std::mutex m_croppedLastVideoTextureLock;
    ZVKTextureRef m_croppedLastVideoTexture;
    // Video-processing queue.
    std::shared_ptr<ZVKMetalTextureRenderer> m_cropPreprocessingRenderer;
    ZVKGpuBufferRef m_cropProjectionMatrix;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    std::shared_ptr<ZVKBlendoraMaskingRenderer> m_maskingRenderer;
    std::atomic<bool> m_isOperationInProcessing { false };
    bool m_syncOnStart = false;
    std::atomic<ZVKContentMode> m_contentMode { ZVKContentModeAspectFill };
    mutable std::mutex m_cropLock;
    platform::Rect m_cropRect { 0, 0, 1, 1 };
    std::atomic<std::uint64_t> m_processedFrames { 0 };
    // The preview's size in points, readable on the video queue.
    std::atomic<double> m_previewWidth { 0 };
    std::atomic<double> m_previewHeight { 0 };
};
