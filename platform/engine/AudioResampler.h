#pragma once

#include "AudioStreamBasicDescription.h"

#include <cstdint>
#include <memory>
#include <optional>

struct AVChannelLayout;
struct SwrContext;

namespace platform {

// The libswresample sample format (an AVSampleFormat) of 16/32-bit integer or 32-bit float linear
// PCM in native byte order, AV_SAMPLE_FMT_NONE (-1) for anything else.
int swrSampleFormat(const AudioStreamBasicDescription& format);

// Linear PCM format, channel-count and rate conversion on libswresample: the one resampler of
// the libraries and the program. It keeps its filter history between calls, so consecutive
// buffers convert as one stream; converting no input drains what it still holds.
class AudioResampler {
public:
    // How channel counts change between mono and more channels.
    enum class ChannelMixing {
        // Mono spreads to every channel at full level and channels fold to mono by their
        // average, as the media libraries' callers expect.
        equalLevel,
        // libswresample's standard matrix: mono at -3 dB on each side, channels summed at -3 dB.
        constantPower,
    };

    // Null when either description is not 16/32-bit integer or 32-bit float PCM.
    static std::unique_ptr<AudioResampler> create(const AudioStreamBasicDescription& input,
        const AudioStreamBasicDescription& output, ChannelMixing mixing = ChannelMixing::equalLevel);
    // From a decoder's frames: its channel layout, sample format (an AVSampleFormat) and rate.
    static std::unique_ptr<AudioResampler> createForDecoder(
        const AVChannelLayout& layout, int sampleFormat, int sampleRateHz, const AudioStreamBasicDescription& output);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // The description it was made from (none when made for a decoder) and the one it writes.
    const std::optional<AudioStreamBasicDescription>& inputFormat() const { return m_input; }
    const AudioStreamBasicDescription& outputFormat() const { return m_output; }

    // Upper bound of the frames the next convert() of `inputFrames` can give.
    int64_t estimateOutputFrames(int64_t inputFrames) const;
    // Converts from one pointer per input plane into one pointer per output plane; returns the
    // frames written (at most `outputCapacity`) or -1 on error. Null input drains the history.
    int64_t convert(const uint8_t* const* input, int64_t inputFrames, uint8_t* const* output, int64_t outputCapacity);
    // Drops the history: the next buffer starts a new stream.
    void reset();

    static bool isConvertible(const AudioStreamBasicDescription& format);

private:
    AudioResampler() = default;
    static std::unique_ptr<AudioResampler> make(const AVChannelLayout& inputLayout, int inputSampleFormat,
        int inputRateHz, const AudioStreamBasicDescription& output, ChannelMixing mixing);
    SwrContext* m_context = nullptr;
    std::optional<AudioStreamBasicDescription> m_input;
    AudioStreamBasicDescription m_output {};
};

// Byte for byte, as stream descriptions are compared.
bool sameStreamDescription(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);

} // namespace platform
