#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

class ZVKDrawingInstrument;
class ZVKDictionary;

// What an instrument tells its client; every message is optional (the defaults do nothing).
// Sent on the thread that made the drawing happen.
class ZVK_EXPORT ZVKDrawingInstrumentDelegate {
public:
    virtual ~ZVKDrawingInstrumentDelegate() = default;
    virtual void instrumentDidStartDrawing(ZVKDrawingInstrument*) { }
    virtual void instrumentDidStopDrawing(ZVKDrawingInstrument*) { }
    virtual void instrumentDidDrawAtPoint(ZVKDrawingInstrument*, platform::Point) { }
    // Content that `drawContent` replays.
    virtual void instrumentDidDrawContent(ZVKDrawingInstrument*, const ZVKDictionary&) { }
    // Text instrument only: where a new text begins (normalised).
    virtual void textDrawingInstrumentWillStartDrawingAtPoint(ZVKDrawingInstrument*, platform::Point) { }
};
