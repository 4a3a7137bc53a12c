/*
 * Ignores the segments it is given, so a drawing subclass overrides this.
 */
#include "OrbiskCorvex/core/drawing/ZVKBrushDrawingInstrument.h"

void ZVKBrushDrawingInstrument::drawSegments(const ZVKBrushSegments&) { }
