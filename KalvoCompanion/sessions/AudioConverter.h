#pragma once

#include "platform/engine/AudioResampler.h"
#include "platform/media/PcmBuffer.h"

#include <memory>
#include <optional>

namespace kalvo {

// Streams buffers into one output format. The resampler is kept between calls, so consecutive
// buffers of one input format are resampled as one signal; a buffer in another input format
// replaces it. Used on one queue.
class AudioConverter {
public:
    explicit AudioConverter(platform::PcmFormat outputFormat);

    const platform::PcmFormat& outputFormat() const { return m_outputFormat; }

    // The buffer itself when already in the output format; none when no converter can be made.
    std::optional<platform::PcmBuffer> convert(const platform::PcmBuffer& buffer);
    // What the resampler still holds (empty when nothing); it then starts afresh.
    platform::PcmBuffer flush();

    // The cached resampler, for tests: its input format, if any.
    std::optional<platform::PcmFormat> converterInputFormat() const;

private:
    platform::PcmFormat m_outputFormat;
    std::unique_ptr<platform::AudioResampler> _converter;
    platform::PcmFormat m_converterInputFormat;
};

} // namespace kalvo
