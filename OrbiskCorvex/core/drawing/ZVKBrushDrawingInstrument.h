#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrumentSegment.h"
#include "OrbiskCorvex/core/drawing/ZVKDrawingInstrument.h"

#include <atomic>

// The base of the brush kinds: a stroke width and the segments entry point (draws nothing).
class ZVK_EXPORT ZVKBrushDrawingInstrument : public ZVKDrawingInstrument {
public:
    float width() const { return m_width.load(); }
    void setWidth(float width) { m_width.store(width); }
    virtual void drawSegments(const ZVKBrushSegments& segments);

private:
    std::atomic<float> m_width { 10.0f };
};
