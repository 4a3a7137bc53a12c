#pragma once

#include "platform/core/PixelBuffer.h"

// A frame in a writer's size: the frame itself when it already has that size, else a smoothly
// scaled copy (null when the copy cannot be made, or without a frame).
platform::PixelBufferRef _ZVKFittedFrame(const platform::PixelBufferRef& frame, int width, int height);
