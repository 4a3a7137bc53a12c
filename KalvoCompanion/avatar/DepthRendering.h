#pragma once

// What the avatar player uses of depth rendering: the 3D display's pipeline and the view's side
// of it, and the helper that turns the player's images into frames for the camera processing.

#include "KalvoCompanion/display3d/depth/DepthVideoRenderer.h"
#include "platform/core/PixelBuffer.h"

#include <QImage>

namespace kalvo {

// A pixel buffer of the image's size in `pixelFormat` (PixelFormat::bgra32, or
// PixelFormat::oneComponent8 for gray) holding the image; nothing on failure.
platform::PixelBufferRef makePixelBuffer(const QImage& image, uint32_t pixelFormat);

} // namespace kalvo
