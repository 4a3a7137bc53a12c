#pragma once

#include "BDAudioBuffer.h"
#include "BDExport.h"

#include <memory>

namespace platform {
class AudioResampler;
}

// Converts buffers of any supported PCM format to one output format. The input format may change
// between buffers: the resampler is rebuilt on the first buffer whose description differs, and
// otherwise keeps its history, so consecutive buffers convert as one stream. Used by one thread
// at a time.
class BD_EXPORT BDAudioConverter {
public:
    explicit BDAudioConverter(const AudioStreamBasicDescription& outputFormat);
    ~BDAudioConverter();
    BDAudioConverter(const BDAudioConverter&) = delete;
    BDAudioConverter& operator=(const BDAudioConverter&) = delete;

    // Null for an unsupported output format.
    static std::unique_ptr<BDAudioConverter> create(const AudioStreamBasicDescription& outputFormat);

    // Rates further apart than this are not converted: 768 kHz to 8 kHz is 96, and the filter
    // (and what a source would pull) grows with the ratio.
    static constexpr double kMaximumRateRatio = 128;
    // Both formats supported, 16/32-bit integer or 32-bit float, rates within the ratio.
    static bool canConvert(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);

    // A new pooled buffer in the output format holding the samples produced (at most one pool
    // block per plane), the input itself when it is already in the output format, or null (also
    // for a pair of formats it cannot convert).
    BDAudioBuffer::Ref convertBufferToOutputFormat(const BDAudioBuffer::Ref& buffer);
    const AudioStreamBasicDescription& outputFormat() const { return outputAudioStreamDescription; }
    // How many resamplers were built so far (a new input format builds one).
    uint64_t platformConvertersCreated() const { return m_convertersCreated; }

private:
    bool createConverterWithStreamDescription(const AudioStreamBasicDescription& input);
    void cleanupConverter();

    AudioStreamBasicDescription converterInputStreamDescription {};
    AudioStreamBasicDescription outputAudioStreamDescription {};
    std::unique_ptr<platform::AudioResampler> audioConverter;
    uint64_t m_convertersCreated = 0;
};
