#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/geometry/Geometry.h"

// One shape: normalised points when the mouse view builds it, canvas pixels once the instrument
// has taken it. A final shape (`permanent`) goes into the permanent buffer, a dragged one into
// the temporary buffer.
struct ZVK_EXPORT ZVKShapeDrawingInstrumentShapeInfo {
    bool permanent = true;
    platform::Point startPoint;
    platform::Point endPoint;
};
