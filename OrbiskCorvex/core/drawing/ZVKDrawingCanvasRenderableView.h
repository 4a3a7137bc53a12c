#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableViewBuffer.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrument.h"
#include "OrbiskCorvex/core/gpu/ZVKMetalBuffersCache.h"
#include "OrbiskCorvex/core/timing/ZVKDisplayLinkManager.h"
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"
#include "OrbiskCorvex/core/views/ZVKRenderableView.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// The surface the drawing instruments draw on, composed into the video like any renderable
// view. It keeps a permanent buffer (what has been drawn for good) and a temporary one rebuilt
// at every instrument pass from the permanent one plus provisional content (predicted brush
// points, a shape being dragged, text being typed); the preview subview and the composer show
// the temporary one. Up to 60 passes a second follow the display link while the canvas has a
// parent. Buffer and GL work runs on the video-processing queue; locks: buffers before
// instruments.
class ZVK_EXPORT ZVKDrawingCanvasRenderableView : public ZVKRenderableView {
public:
    // The primary screen's device pixel ratio, at most 2.
    static float defaultDrawingScale();

    explicit ZVKDrawingCanvasRenderableView(QWidget* parent = nullptr);
    ZVKDrawingCanvasRenderableView(const QRect& frame, float drawingScale, QWidget* parent = nullptr);
    ~ZVKDrawingCanvasRenderableView() override;

    float outputScale() const { return m_outputScale; }
    // trunc(scale) x trunc(bounds), per side.
    platform::Size outputPointSize() const;
    platform::Rect canvasBounds() const;
    const ZVKGpuBufferRef& projectionMatrixBuffer() const { return m_projectionMatrixBuffer; }
    platform::Size currentDrawingSize() const;
    ZVKMetalTextureRendererView* previewView() const { return m_previewView; }
    // Moves and resizes the canvas and updates its buffers at once.
    void setFrame(const QRect& frame);
    float alphaValue() const;
    void setAlphaValue(float alpha);

    // The permanent buffer as an image in pixels; null without buffers.
    QImage drawing();
    // Repaints the permanent buffer with the image stretched over it (null clears it).
    void setDrawing(const QImage& image);
    ZVKTextureRef drawingTexture();
    void setDrawingTexture(const ZVKTextureRef& texture);
    // Clears the instruments and both buffers.
    void clear();
    void flush();
    void forceDrawInstruments();

    void attachInstrument(const ZVKDrawingInstrumentRef& instrument);
    void detachInstrument(const ZVKDrawingInstrumentRef& instrument);
    void detachAllInstruments();
    std::vector<ZVKDrawingInstrumentRef> activeInstruments() const;

    void performRenderWithCompletion(RenderCompletion completion) override;
    void displayLinkManagerFiredAtTime(ZVKDisplayLinkManager* manager, const ZVKTimeStamp* time);
    // The display link the canvas follows while it has a parent (the shared one by default).
    void setDisplayLinkManager(std::shared_ptr<ZVKDisplayLinkManager> manager);

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class DisplayLinkListener;
    void internalInitWithDrawingScale(float drawingScale);
    ZVKDrawingCanvasRenderableViewBufferRef _createBufferWithDrawingSize(platform::Size size, bool isClearBuffer);
    void _createPermanentAndTemporaryBuffers();
    void _destroyBuffersWithPool();
    void _updateDrawingAfterLayout();
    void _fillPermanentBufferByDrawing(const QImage& image);
    void _drawInstrumentsWithForceUpdate(bool force);
    void _drawInstrumentsPass(bool force);
    void _drawInstrumentsWithRenderingType(ZVKDrawingRenderingType type, ZVKDrawingRenderTarget target);
    void _copyPermanentBufferIntoTemporaryBuffer();
    void _displayTextureFromBuffer(bool waitForCompletion);
    QImage drawingOnVideoQueue();
    void updateCanvasBounds();
    void updateDisplayLinkRegistration();

    float m_outputScale = 1;
    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    ZVKMetalTextureCacheRef m_texturesCache;
    std::unique_ptr<ZVKPixelBufferPoolManager> m_pixelBufferPoolManager;
    platform::Size m_currentDrawingSize;
    std::vector<ZVKDrawingCanvasRenderableViewBufferRef> m_buffers;
    mutable std::recursive_mutex m_buffersLock;
    std::vector<ZVKDrawingInstrumentRef> m_activeInstruments;
    mutable std::recursive_mutex m_activeInstrumentsLock;
    ZVKMetalTextureRendererView* m_previewView = nullptr;
    std::shared_ptr<ZVKMetalBuffersCache> m_metalBuffersCache;
    ZVKGpuBufferRef m_projectionMatrixBuffer;
    ZVKGpuBufferRef m_opacityBuffer;
    mutable std::mutex m_boundsLock;
    platform::Rect m_canvasBounds;
    std::atomic<bool> m_isDrawingInstruments { false };
    std::atomic<float> m_alphaValue { 1 };
    std::shared_ptr<ZVKDisplayLinkManager> m_displayLinkManager;
    std::shared_ptr<DisplayLinkListener> m_displayLinkListener;
    bool m_registeredWithDisplayLink = false;
    std::shared_ptr<ZVKMetalTextureRenderer> m_copyRenderer;
};
