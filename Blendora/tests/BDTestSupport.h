/*
 * Shared helpers that make test formats, build float buffers from a function of frame and channel,
 * and read single samples back. The builder and the reader follow the same channel layout rule, so
 * tests can use frame and channel numbers without caring whether a format is interleaved.
 */
#pragma once

#include "BDAudioBuffer.h"
#include "BDAudioBufferBackingMemoryCache.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bdtest {

// Channels are separate by default here, while int16Format interleaves them by default.
inline AudioStreamBasicDescription floatFormat(uint32_t channels, bool interleaved = false, double rate = 48000)
{
    return platform::makeLinearPcmFormat(rate, channels, platform::PcmSampleType::float32, interleaved);
}

inline AudioStreamBasicDescription int16Format(uint32_t channels, bool interleaved = true, double rate = 48000)
{
    return platform::makeLinearPcmFormat(rate, channels, platform::PcmSampleType::int16, interleaved);
}

// Keeps the shared block pool alive for a test.
struct SharedPool {
    // Start and stop are paired through the object's lifetime, so the stop also runs when an
    // assertion leaves the test early.
    SharedPool() { BDAudioBufferBackingMemoryCache::startSharedCacheUsage(); }
    ~SharedPool() { BDAudioBufferBackingMemoryCache::stopSharedCacheUsage(); }
};

// Valid for float formats only; i selects a channel when channels are separate and stays 0 when
// interleaved.
inline float* plane(const BDAudioBuffer::Ref& b, uint64_t i = 0)
{
    return static_cast<float*>(b->bufferAtIndex(i));
}

// An owned buffer whose sample k of every channel holds value(k, channel).
template <class F>
BDAudioBuffer::Ref makeFloatBuffer(const AudioStreamBasicDescription& format, uint64_t frames, F value)
{
    auto buffer = BDAudioBuffer::create(format, frames);
    const bool interleaved = !platform::isNonInterleaved(format);
    const uint32_t ch = format.mChannelsPerFrame;
    for (uint64_t k = 0; k < frames; ++k) {
        for (uint32_t c = 0; c < ch; ++c) {
            // Interleaved stereo puts frame 3 of channel 1 at index 3 * 2 + 1 = 7; otherwise it is
            // index 3 of buffer 1.
            if (interleaved)
                plane(buffer)[k * ch + c] = value(k, c);
            else
                plane(buffer, c)[k] = value(k, c);
        }
    }
    return buffer;
}

inline float sampleAt(const BDAudioBuffer::Ref& b, uint64_t frame, uint32_t channel)
{
    const auto& f = b->format();
    if (platform::isNonInterleaved(f))
        return plane(b, channel)[frame];
    return plane(b)[frame * f.mChannelsPerFrame + channel];
}

} // namespace bdtest
