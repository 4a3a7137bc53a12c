#pragma once

#include "platform/engine/AudioStreamBasicDescription.h"

#include <QString>

namespace platform {

enum class SampleFormat { int16, float32 };

// A linear PCM layout: sample type, rate, channels, and whether channels share one plane.
struct PcmFormat {
    SampleFormat sampleFormat = SampleFormat::float32;
    double sampleRateHz = 48000;
    int channelCount = 1;
    bool interleaved = false;

    int bytesPerSample() const { return sampleFormat == SampleFormat::int16 ? 2 : 4; }
    // Bytes of one frame in one plane.
    int bytesPerFrame() const { return interleaved ? bytesPerSample() * channelCount : bytesPerSample(); }
    int planeCount() const { return interleaved ? 1 : channelCount; }
    bool isValid() const { return sampleRateHz > 0 && channelCount > 0; }
    QString description() const;
    // The same layout as a stream description; one channel reads as interleaved either way, so
    // formats that compare equal give equal descriptions.
    AudioStreamBasicDescription streamDescription() const;

    bool operator==(const PcmFormat& other) const;
};

} // namespace platform
