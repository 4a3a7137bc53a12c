#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

class QPainter;

// Bitmap drawing set up for speed: default (nearest) sampling, no antialiasing. Null is ignored.
ZVK_EXPORT void CGContextSetupForFastRendering(QPainter* context);
// Bitmap drawing set up for quality: smooth sampling and antialiasing. Null is ignored.
ZVK_EXPORT void CGContextSetupForHighQualityRendering(QPainter* context);
