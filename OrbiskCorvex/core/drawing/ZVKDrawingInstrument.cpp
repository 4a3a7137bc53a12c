/*
 * Supplies the neutral defaults of an instrument: it reports nothing to render and its drawing
 * hooks do nothing, so a subclass overrides just the ones it uses. The canvas pointer and the
 * colour each have their own lock, held only for the short read or write.
 */
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrument.h"

#include "OrbiskCorvex/core/drawing/ZVKDrawingCanvasRenderableView.h"

ZVKDrawingInstrument::ZVKDrawingInstrument() = default;
ZVKDrawingInstrument::~ZVKDrawingInstrument() = default;

bool ZVKDrawingInstrument::hasContentToRenderIntoTarget(ZVKDrawingRenderTarget)
{
    return false;
}

void ZVKDrawingInstrument::renderContentIntoTargetWithMetalTexture(ZVKDrawingRenderTarget, const ZVKTextureRef&, bool)
{
}

void ZVKDrawingInstrument::renderContentIntoTargetWithContext(ZVKDrawingRenderTarget, QImage&) { }

bool ZVKDrawingInstrument::drawContent(const ZVKDictionary&)
{
    return false;
}

void ZVKDrawingInstrument::clear() { }

void ZVKDrawingInstrument::didAttachToCanvas(ZVKDrawingCanvasRenderableView* canvas)
{
    std::lock_guard lock(m_canvasLock);
    m_canvas = canvas;
}

void ZVKDrawingInstrument::didDetachFromCanvas()
{
    std::lock_guard lock(m_canvasLock);
    m_canvas = nullptr;
}

void ZVKDrawingInstrument::detachFromCanvas()
{
    // canvas() has released m_canvasLock by now, so didDetachFromCanvas can take that
    // non-recursive lock during the detach. shared_from_this needs the instrument to be owned by a
    // shared_ptr.
    if (auto* attached = canvas())
        attached->detachInstrument(shared_from_this());
}

ZVKDrawingCanvasRenderableView* ZVKDrawingInstrument::canvas() const
{
    std::lock_guard lock(m_canvasLock);
    return m_canvas;
}

std::shared_ptr<ZVKColor> ZVKDrawingInstrument::color() const
{
    std::lock_guard lock(m_colorLock);
    return m_color;
}

void ZVKDrawingInstrument::setColor(std::shared_ptr<ZVKColor> color)
{
    if (!color)
        color = ZVKColor::clearColor();
    std::lock_guard lock(m_colorLock);
    if (m_color && m_color->isEqualToColor(color.get()))
        return;
    m_color = std::move(color);
}
