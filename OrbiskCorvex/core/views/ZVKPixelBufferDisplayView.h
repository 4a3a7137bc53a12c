#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/geometry/ZVKCoordinatesHelper.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"

#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

// Shows the latest of a stream of BGRA frames, fitted into the widget with an orientation, a
// content mode and optional mirroring. With frame skipping a frame arriving while the previous
// one is still being drawn is dropped. Frames may come from any thread; drawing runs on the
// video-processing queue. `isDrawing` is atomic: it is read on the caller's thread and written
// on the video queue.
class ZVK_EXPORT ZVKPixelBufferDisplayView : public QWidget {
public:
    explicit ZVKPixelBufferDisplayView(QWidget* parent = nullptr);
    ~ZVKPixelBufferDisplayView() override;

    void drawPixelBuffer(platform::PixelBuffer* buffer);
    void drawPixelBuffer(platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode);
    void drawPixelBuffer(
        platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode, bool mirrored);
    // Synchronous: forgets the last frame and shows the background colour.
    void clear();

    const std::shared_ptr<ZVKMetalTextureRenderer>& textureRenderer() const;
    ZVKMetalTextureRendererView* previewView() const { return m_previewView; }
    platform::Size maxPixelBufferSize() const;
    void setMaxPixelBufferSize(platform::Size size);
    bool allowsFrameSkipping() const { return m_allowsFrameSkipping.load(); }
    void setAllowsFrameSkipping(bool allows) { m_allowsFrameSkipping.store(allows); }
    bool isDrawing() const { return m_isDrawing.load(); }
    // Frames drawn so far (passes started).
    std::uint64_t drawnFramesCount() const { return m_drawnFrames.load(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Video-processing queue; false when no pass started.
    bool renderPixelBuffer(
        platform::PixelBuffer* buffer, ZVKBitmapOrientation orientation, ZVKContentMode contentMode, bool mirrored);
    void redrawLastFrame();

    ZVKMetalTextureCacheRef m_texturesCache;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    ZVKMetalTextureRendererView* m_previewView = nullptr;
    // Video-processing queue.
    PixelBufferRef m_lastRenderedPixelBuffer;
    ZVKBitmapOrientation m_lastRenderedOrientation = 4;
    ZVKContentMode m_lastRenderedContentMode = ZVKContentModeAspectFill;
    bool m_lastRenderedMirroring = false;
    mutable std::mutex m_sizeLock;
    platform::Size m_maxPixelBufferSize;
    // Shared with passes still on the GPU when the view goes.
    std::shared_ptr<std::atomic<bool>> m_isDrawingFlag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& m_isDrawing = *m_isDrawingFlag;
    std::atomic<bool> m_allowsFrameSkipping { true };
    std::atomic<std::uint64_t> m_drawnFrames { 0 };
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
