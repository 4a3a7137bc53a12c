#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "platform/core/PixelBuffer.h"
#include "platform/core/geometry/Geometry.h"

// The smallest rectangle of a packed 32-bit buffer that holds every pixel which is not clear, in
// pixels, y down from the first row; a zero rect when every pixel is clear. A clear pixel has all
// four bytes zero: blended over anything, in any of the composer's modes, it leaves it as it was.
// Rows are read from both ends up to the ink, so opaque content costs a few reads a row and a
// mostly clear buffer about one read of its clear part. Other formats give the whole buffer.
ZVK_EXPORT platform::Rect ZVKInkedBoundsOfPixelBuffer(const platform::PixelBuffer& buffer);
