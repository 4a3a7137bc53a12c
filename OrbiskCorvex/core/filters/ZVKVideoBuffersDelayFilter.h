#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/pixel/ZVKPixelBuffer.h"
#include "platform/engine/SampleBuffer.h"

#include <deque>
#include <memory>

// Delays a camera's frames by a number of seconds: each frame is copied into a pooled buffer,
// a window of frames is kept by presentation time and the oldest of the window is answered.
// All instances share one lock.
class ZVK_EXPORT ZVKVideoBuffersDelayFilter {
public:
    explicit ZVKVideoBuffersDelayFilter(float delay = 0);

    float delay() const;
    // A new delay empties the window.
    void setDelay(float delay);
    // The frame to show now (owned by the caller), or null.
    PixelBufferRef processVideoBuffer(const platform::SampleBuffer* sample);
    std::size_t heldFramesCount() const;

private:
    PixelBufferRef copyOf(const platform::PixelBuffer& source);

    ZVKPixelBufferAttributes m_pixelBufferAttributes;
    std::deque<PixelBufferRef> m_pixelBuffers;
    std::deque<platform::MediaTime> m_timestamps;
    float m_delay = 0;
    // The window holds delay x frame rate copies (10 s at 60 frames a second at most).
    ZVKPixelBufferPoolManager m_pixelBufferPoolManager { 600 };
};
