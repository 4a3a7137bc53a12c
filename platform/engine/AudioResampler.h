#pragma once

#include "AudioStreamBasicDescription.h"

#include <cstdint>
#include <memory>

struct SwrContext;

namespace platform {

// The libswresample sample format (an AVSampleFormat) of 16/32-bit integer or 32-bit float linear
// PCM in native byte order, AV_SAMPLE_FMT_NONE (-1) for anything else.
int swrSampleFormat(const AudioStreamBasicDescription& format);

// Linear PCM format, channel-count and rate conversion on libswresample. The resampler keeps its
// filter history between calls, so consecutive buffers convert as one stream.
class AudioResampler {
public:
    // Null when either description is not 16/32-bit integer or 32-bit float PCM.
    static std::unique_ptr<AudioResampler> create(
        const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Upper bound of the frames the next convert() of `inputFrames` can give.
    int64_t estimateOutputFrames(int64_t inputFrames) const;
    // Converts from one pointer per input plane into one pointer per output plane; returns the
    // frames written (at most `outputCapacity`) or -1 on error.
    int64_t convert(const uint8_t* const* input, int64_t inputFrames, uint8_t* const* output, int64_t outputCapacity);

    static bool isConvertible(const AudioStreamBasicDescription& format);

private:
    AudioResampler() = default;
    SwrContext* m_context = nullptr;
};

} // namespace platform
