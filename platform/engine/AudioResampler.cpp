/*
 * Converts PCM between sample formats, channel counts and rates by driving one libswresample
 * context per object. Both factories end in make(), which hands out an object only once its
 * context is initialised, so the other methods never check for that. Each convert() goes on from
 * the history the last one left, until reset() starts over. The format mapping and the byte
 * comparison are free functions, usable without a resampler.
 */
#include "AudioResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

// The fields fill all 40 bytes without padding, so no stray bytes take part. The comparison is
// stricter than one by value: the reserved field counts, and so does the sign of a zero rate.
bool sameStreamDescription(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int swrSampleFormat(const AudioStreamBasicDescription& f)
{
    // libswresample's sample formats have no byte-order variants, so big-endian data can't be
    // described to it.
    if (f.mFormatID != kAudioFormatLinearPCM || (f.mFormatFlags & kAudioFormatFlagIsBigEndian)
        || f.mChannelsPerFrame == 0)
        return AV_SAMPLE_FMT_NONE;
    const bool planar = isNonInterleaved(f);
    if ((f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32)
        return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    if (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
        if (f.mBitsPerChannel == 16)
            return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
        if (f.mBitsPerChannel == 32)
            return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    }
    // Other widths end here, such as 24-bit integers or 64-bit floats.
    return AV_SAMPLE_FMT_NONE;
}

// A rate from 1 up rounds to a positive int and the upper bound keeps it within one. NaN fails
// both comparisons and is refused.
bool AudioResampler::isConvertible(const AudioStreamBasicDescription& format)
{
    return swrSampleFormat(format) != AV_SAMPLE_FMT_NONE && format.mSampleRate >= 1
        && format.mSampleRate <= double(INT32_MAX);
}

std::unique_ptr<AudioResampler> AudioResampler::create(
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output, ChannelMixing mixing)
{
    if (!isConvertible(input))
        return nullptr;
    AVChannelLayout inputLayout;
    av_channel_layout_default(&inputLayout, int(input.mChannelsPerFrame));
    auto resampler = make(inputLayout, swrSampleFormat(input), int(std::lround(input.mSampleRate)), output, mixing);
    // The context keeps its own copy of the layout, so this one can go whether or not make()
    // succeeded.
    av_channel_layout_uninit(&inputLayout);
    if (resampler)
        resampler->m_input = input;
    return resampler;
}

std::unique_ptr<AudioResampler> AudioResampler::createForDecoder(
    const AVChannelLayout& layout, int sampleFormat, int sampleRateHz, const AudioStreamBasicDescription& output)
{
    return make(layout, sampleFormat, sampleRateHz, output, ChannelMixing::equalLevel);
}

std::unique_ptr<AudioResampler> AudioResampler::make(const AVChannelLayout& inputLayout, int inputSampleFormat,
    int inputRateHz, const AudioStreamBasicDescription& output, ChannelMixing mixing)
{
    if (!isConvertible(output) || inputRateHz <= 0)
        return nullptr;
    AVChannelLayout outputLayout;
    av_channel_layout_default(&outputLayout, int(output.mChannelsPerFrame));
    SwrContext* context = nullptr;
    const int result = swr_alloc_set_opts2(&context, &outputLayout, AVSampleFormat(swrSampleFormat(output)),
        int(std::lround(output.mSampleRate)), const_cast<AVChannelLayout*>(&inputLayout),
        AVSampleFormat(inputSampleFormat), inputRateHz, 0, nullptr);
    av_channel_layout_uninit(&outputLayout);
    if (result < 0 || !context) {
        swr_free(&context);
        return nullptr;
    }
    const int inChannels = inputLayout.nb_channels;
    const int outChannels = int(output.mChannelsPerFrame);
    if (mixing == ChannelMixing::equalLevel && inChannels != outChannels && (inChannels == 1 || outChannels == 1)) {
        // One row per output channel, one column per input channel. Stereo to mono gives { 0.5,
        // 0.5 }, the average; mono to stereo gives { 1, 1 }, full level on both sides. It must be
        // set before swr_init(), which otherwise builds the standard matrix, as it does for pairs
        // such as six channels to two.
        std::vector<double> matrix(size_t(inChannels * outChannels), outChannels == 1 ? 1.0 / inChannels : 1.0);
        swr_set_matrix(context, matrix.data(), inChannels);
    }
    if (swr_init(context) < 0) {
        swr_free(&context);
        return nullptr;
    }
    auto resampler = std::unique_ptr<AudioResampler>(new AudioResampler());
    resampler->m_context = context;
    resampler->m_output = output;
    return resampler;
}

AudioResampler::~AudioResampler()
{
    swr_free(&m_context);
}

int64_t AudioResampler::estimateOutputFrames(int64_t inputFrames) const
{
    const int estimate = swr_get_out_samples(m_context, int(inputFrames));
    return estimate < 0 ? 0 : estimate;
}

int64_t AudioResampler::convert(
    const uint8_t* const* input, int64_t inputFrames, uint8_t* const* output, int64_t outputCapacity)
{
    // Null input is passed on with a count of 0 whatever the caller gave, which asks for the
    // remaining history. Frames that don't fit the output stay in the context for the next call.
    const int produced = swr_convert(m_context, const_cast<uint8_t**>(output), int(outputCapacity),
        const_cast<const uint8_t**>(input), input ? int(inputFrames) : 0);
    return produced < 0 ? -1 : produced;
}

void AudioResampler::reset()
{
    // Closing keeps the options (the channel matrix among them); init starts a fresh stream.
    swr_close(m_context);
    swr_init(m_context);
}

} // namespace platform
