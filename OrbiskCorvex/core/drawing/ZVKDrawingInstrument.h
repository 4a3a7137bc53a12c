#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrumentDelegate.h"
#include "OrbiskCorvex/core/gpu/ZVKGpuTypes.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <mutex>

class ZVKDrawingCanvasRenderableView;

using ZVKDrawingRenderTarget = std::uint64_t;
inline constexpr ZVKDrawingRenderTarget ZVKDrawingRenderTargetPermanent = 0;
inline constexpr ZVKDrawingRenderTarget ZVKDrawingRenderTargetTemporary = 1;

using ZVKDrawingRenderingType = std::uint64_t;
inline constexpr ZVKDrawingRenderingType ZVKDrawingRenderingTypeContext = 0; // QPainter into the buffer's bitmap
inline constexpr ZVKDrawingRenderingType ZVKDrawingRenderingTypeMetal = 1; // GL into the buffer's texture

// The base of the canvas's instruments: the hooks a canvas pass calls (on the video-processing
// queue) and the colour and delegate every instrument has. While attached, the instrument knows
// its canvas; the canvas detaches every instrument before it goes.
class ZVK_EXPORT ZVKDrawingInstrument : public std::enable_shared_from_this<ZVKDrawingInstrument> {
public:
    ZVKDrawingInstrument();
    virtual ~ZVKDrawingInstrument();
    ZVKDrawingInstrument(const ZVKDrawingInstrument&) = delete;
    ZVKDrawingInstrument& operator=(const ZVKDrawingInstrument&) = delete;

    virtual ZVKDrawingRenderingType renderingType() const { return ZVKDrawingRenderingTypeContext; }
    virtual bool hasContentToRenderIntoTarget(ZVKDrawingRenderTarget target);
    virtual void renderContentIntoTargetWithMetalTexture(
        ZVKDrawingRenderTarget target, const ZVKTextureRef& texture, bool waitForCompletion);
    virtual void renderContentIntoTargetWithContext(ZVKDrawingRenderTarget target, QImage& context);
    // Replays stored content; true when it was drawn.
    virtual bool drawContent(const ZVKDictionary& content);
    virtual void clear();

    virtual void didAttachToCanvas(ZVKDrawingCanvasRenderableView* canvas);
    virtual void didDetachFromCanvas();
    virtual void detachFromCanvas();
    ZVKDrawingCanvasRenderableView* canvas() const;

    virtual std::shared_ptr<ZVKColor> color() const;
    // Null stores the clear colour; an equal colour changes nothing.
    virtual void setColor(std::shared_ptr<ZVKColor> color);

    std::shared_ptr<ZVKDrawingInstrumentDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ZVKDrawingInstrumentDelegate> delegate) { m_delegate = std::move(delegate); }

private:
    mutable std::mutex m_canvasLock;
    ZVKDrawingCanvasRenderableView* m_canvas = nullptr;
    mutable std::mutex m_colorLock;
    std::shared_ptr<ZVKColor> m_color;
    std::weak_ptr<ZVKDrawingInstrumentDelegate> m_delegate;
};
using ZVKDrawingInstrumentRef = std::shared_ptr<ZVKDrawingInstrument>;
