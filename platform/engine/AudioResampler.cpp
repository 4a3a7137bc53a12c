#include "AudioResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace platform {

int swrSampleFormat(const AudioStreamBasicDescription& f)
{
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
    return AV_SAMPLE_FMT_NONE;
}

bool AudioResampler::isConvertible(const AudioStreamBasicDescription& format)
{
    return swrSampleFormat(format) != AV_SAMPLE_FMT_NONE && format.mSampleRate >= 1;
}

std::unique_ptr<AudioResampler> AudioResampler::create(
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output)
{
    if (!isConvertible(input) || !isConvertible(output))
        return nullptr;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, int(input.mChannelsPerFrame));
    av_channel_layout_default(&outLayout, int(output.mChannelsPerFrame));
    SwrContext* context = nullptr;
    int result = swr_alloc_set_opts2(&context, &outLayout, AVSampleFormat(swrSampleFormat(output)),
        int(output.mSampleRate), &inLayout, AVSampleFormat(swrSampleFormat(input)), int(input.mSampleRate), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result < 0 || !context)
        return nullptr;
    // Mono spreads to every output channel at full level, and channels fold to mono by their
    // average, as Core Audio's converter does (libswresample's default pans mono at -3 dB).
    const int inChannels = int(input.mChannelsPerFrame);
    const int outChannels = int(output.mChannelsPerFrame);
    if (inChannels != outChannels && (inChannels == 1 || outChannels == 1)) {
        std::vector<double> matrix(size_t(inChannels * outChannels), outChannels == 1 ? 1.0 / inChannels : 1.0);
        swr_set_matrix(context, matrix.data(), inChannels);
    }
    if (swr_init(context) < 0) {
        swr_free(&context);
        return nullptr;
    }
    auto resampler = std::unique_ptr<AudioResampler>(new AudioResampler());
    resampler->m_context = context;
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
    const int produced = swr_convert(m_context, const_cast<uint8_t**>(output), int(outputCapacity),
        const_cast<const uint8_t**>(input), int(inputFrames));
    return produced < 0 ? -1 : produced;
}

} // namespace platform
